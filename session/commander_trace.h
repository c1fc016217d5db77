// The trace lines of a session: milestone lines at trace levels 1 and 2, and
// failure lines that are written at every level because nobody else hears of
// them. Shared by the commander and its transfer streams; callable from any
// thread. Never raises: a trace that cannot be written is not a failure of the
// session.
#pragma once

#include "mutex.h"
#include "thread_annotations.h"

#include <cstdint>
#include <string>

class CCommanderTrace {
public:
    // milestoneLines false: the milestone lines are not written at all (a
    // caller that traces the session under its own names); failure lines are.
    explicit CCommanderTrace(bool milestoneLines = true) : m_bMilestoneLines(milestoneLines) {}
    CCommanderTrace(const CCommanderTrace&) = delete;
    CCommanderTrace& operator=(const CCommanderTrace&) = delete;

    void setTarget(std::int64_t level, const std::string& file) EXCLUDES(m_mutex);
    std::int64_t level() const EXCLUDES(m_mutex);
    std::string file() const EXCLUDES(m_mutex);

    // One line at trace levels 1 and 2.
    void line(const std::string& text) const EXCLUDES(m_mutex);
    // One line whatever the trace level.
    void failure(const std::string& text) const EXCLUDES(m_mutex);

private:
    static void write(const std::string& file, const std::string& text);

    const bool m_bMilestoneLines;
    // Set between requests, read by completions on the connection's thread.
    mutable CMutex m_mutex;
    std::int64_t m_nLevel GUARDED_BY(m_mutex) = 0;
    std::string m_sFile GUARDED_BY(m_mutex);
};
