#include "tracing.h"

#include "hex.h"
#include "mutex.h"
#include "trace_failure_reporter.h"
#include "trace_platform.h"

#include <cstdio>
#include <ctime>

namespace {

// The file lock keeps other processes out but not other threads (a POSIX
// record lock belongs to the process, and closing any descriptor of the file
// drops it). Threads of one process therefore also take this mutex.
CMutex g_traceWriteMutex;

std::string entryHeader() {
    const std::tm local = localTimeOf(std::time(nullptr));
    char header[128];
    std::snprintf(header, sizeof header, "%lld (%lld) %d/%d/%d %02d:%02d:%02d ",
                  static_cast<long long>(PlatformProcessID()), static_cast<long long>(PlatformThreadID()),
                  local.tm_mon + 1, local.tm_mday, local.tm_year + 1900,
                  local.tm_hour, local.tm_min, local.tm_sec);
    return header;
}

// Prefixes the first line with the header and every further line with an
// indent as wide as the header.
std::string layoutEntry(const std::string& text) {
    const std::string header = entryHeader();
    const std::string indent(header.size(), ' ');
    std::string entry = header;
    entry.reserve(text.size() + header.size() * 2 + 1);
    std::size_t start = 0;
    for (;;) {
        std::size_t newline = text.find('\n', start);
        if (newline == std::string::npos) {
            entry.append(text, start, std::string::npos);
            break;
        }
        entry.append(text, start, newline - start + 1);
        entry += indent;
        start = newline + 1;
    }
    entry += '\n';
    return entry;
}

void appendLocked(const std::string& fileName, const std::string& entry) EXCLUDES(g_traceWriteMutex) {
    CMutexLock guard(g_traceWriteMutex);
    appendLockedEntry(fileName, entry);
}

// The failure is reported to the system before it is raised.
[[noreturn]] void raiseTraceFailure(const std::string& text) {
    traceFailureReporter().report(text);
    throw trace_exception() << text;
}

}  // namespace

file_trace::file_trace(const std::string& fileName, bool throwOnFailure)
    : m_sFileName(fileName), m_bThrowOnFailure(throwOnFailure) {}

file_trace::~file_trace() {
    if (!hasData())
        return;
    m_buffer << "\n" << " !!!WARNING!!! trace data not flushed correctly ";
    m_bThrowOnFailure = false;
    try {
        flush();
    } catch (...) {
        // A destructor never raises; the entry is lost.
    }
}

file_trace& file_trace::operator<<(const trace::binary& data) {
    std::string hex = "0x";
    appendHex(hex, data.buff(), data.len());
    m_buffer << hex;
    return *this;
}

file_trace& file_trace::operator<<(trace::_tag_e_flush) {
    if (hasData())
        flush();
    return *this;
}

bool file_trace::hasData() const {
    return const_cast<std::stringstream&>(m_buffer).tellp() > 0;
}

void file_trace::flush() {
    const std::string text = m_buffer.str();
    m_buffer.str(std::string());
    m_buffer.clear();
    if (m_sFileName.empty())
        return;
    try {
        appendLocked(m_sFileName, layoutEntry(text));
    } catch (const trace_os_error& e) {
        if (m_bThrowOnFailure)
            raiseTraceFailure("Failed to trace to '" + m_sFileName + "'. O/S error: " + e.what());
    } catch (const std::exception& e) {
        if (m_bThrowOnFailure)
            raiseTraceFailure("Failed to trace to '" + m_sFileName + "'. Exception: " + e.what());
    }
}
