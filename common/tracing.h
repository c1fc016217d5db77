// Trace file writer shared by the library and the proxy.
//
// One `file_trace` is built per entry, filled with operator<<, ended with the
// flush marker and destroyed. Each entry is appended under a whole-file lock so
// that the library and the proxy can share one file. A writer created with
// throw-on-failure false never raises; destructors never raise.
#pragma once

#include "composed_exception.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace trace {

// Selects the hex-dump form of operator<<.
class binary {
public:
    binary(const void* buff, std::size_t len) : m_pBuff(static_cast<const unsigned char*>(buff)), m_nLen(len) {}
    const unsigned char* buff() const { return m_pBuff; }
    std::size_t len() const { return m_nLen; }

private:
    const unsigned char* m_pBuff;
    std::size_t m_nLen;
};

// Streaming the flush marker ends the entry being built.
enum _tag_e_flush { flush };

}  // namespace trace

// Failure to write the trace file.
class trace_exception : public composed_exception<trace_exception> {
public:
    using composed_exception::composed_exception;
};

class file_trace {
public:
    file_trace(const std::string& fileName, bool throwOnFailure);
    ~file_trace();
    file_trace(const file_trace&) = delete;
    file_trace& operator=(const file_trace&) = delete;

    template <typename T>
    file_trace& operator<<(const T& value) {
        m_buffer << value;
        return *this;
    }
    file_trace& operator<<(const trace::binary& data);
    file_trace& operator<<(trace::_tag_e_flush);

    bool hasData() const;
    // Writes the buffered text as one entry and empties the buffer.
    void flush();

private:
    std::string m_sFileName;
    std::stringstream m_buffer;
    bool m_bThrowOnFailure;
};

inline bool TRACE_ENTRY_EXIT(std::uint64_t level) { return level == 1 || level == 2; }
inline bool TRACE_PARAM_VALUES(std::uint64_t level) { return level == 2; }

// Writes one trace entry of the parts, streamed in order, when levelAllows
// (the caller's test of its level, TRACE_ENTRY_EXIT or TRACE_PARAM_VALUES);
// otherwise nothing is formatted, so a line the level leaves out costs no
// allocation. With throwOnFailure a failed write raises trace_exception.
template <typename... Parts>
void writeTraceLine(bool levelAllows, const std::string& fileName, bool throwOnFailure, const Parts&... parts) {
    if (!levelAllows)
        return;
    file_trace entry(fileName, throwOnFailure);
    (entry << ... << parts) << trace::flush;
}

std::int64_t PlatformProcessID();
std::int64_t PlatformThreadID();
std::string PlatformGetEnv(const std::string& name);
