// Reader of the session configuration file: key/value lines with comments and
// escapes, read into a case-insensitive map. It knows nothing about what the
// keys mean and never raises for a file that cannot be opened.
#pragma once

#include "composed_exception.h"

#include <map>
#include <string>

// Failure to read a configuration file, or a key that is not there.
class file_read_exception : public composed_exception<file_read_exception> {
public:
    using composed_exception::composed_exception;
};

// Orders keys by a case-insensitive byte comparison.
struct NoCaseLess {
    bool operator()(const std::string& left, const std::string& right) const;
};

class CIniFileReader {
public:
    // Adds the pairs of the file to the map; a later pair replaces an earlier
    // one. A file that cannot be opened adds nothing.
    void read(const std::string& path);
    bool has_key(const char* key) const;
    // The value of the key; valid while the reader lives and the key is not
    // re-added. Throws file_read_exception when the key is missing.
    const char* get(const char* key) const;

private:
    void parse(const char* data, std::size_t size);
    void storePair();

    std::map<std::string, std::string, NoCaseLess> m_lValues;
    // Parser state between chunks of the file.
    enum class State { Key, KeyEscape, Value, ValueEscape, Comment };
    State m_state = State::Key;
    std::string m_sKey;
    std::string m_sValue;
};
