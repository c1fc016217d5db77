// One line per call the stand-in received, appended to a file that tests
// read. Lines are whole and flushed as written; it never logs a password.
#pragma once

#include <fstream>
#include <string>

#include "mutex.h"
#include "thread_annotations.h"

namespace kvrelay {

class CCallLog {
public:
    // An empty path disables the log. Throws std::runtime_error when the file
    // cannot be opened.
    explicit CCallLog(const std::string& path);

    bool enabled() const { return m_bEnabled; }
    // Appends the line and a line feed; safe from any thread.
    void write(const std::string& line) EXCLUDES(m_mtx);

private:
    bool m_bEnabled;  // fixed at construction
    CMutex m_mtx;
    std::ofstream m_out GUARDED_BY(m_mtx);
};

// Quotes text for a log line: printable ASCII as is, '"' and '\' escaped,
// anything else as \xNN.
std::string quoteForLog(const std::string& text);

}  // namespace kvrelay
