#include "tracing.h"

#include "mutex.h"

#include <boost/interprocess/sync/file_lock.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The file lock is a POSIX record lock, which belongs to the process: it keeps
// other processes out but not other threads, and closing any descriptor of the
// file drops it. Threads of one process therefore also take this mutex.
CMutex g_traceWriteMutex;

std::string entryHeader() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char header[128];
    std::snprintf(header, sizeof header, "%ld (%ld) %d/%d/%d %02d:%02d:%02d ",
                  static_cast<long>(PlatformProcessID()), static_cast<long>(PlatformThreadID()),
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
    std::ofstream out;
    out.exceptions(std::ios::badbit | std::ios::failbit);
    out.open(fileName, std::ios::out | std::ios::app | std::ios::binary);
    boost::interprocess::file_lock lock(fileName.c_str());
    lock.lock();
    out.write(entry.data(), static_cast<std::streamsize>(entry.size()));
    out.flush();
    lock.unlock();
    out.close();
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
    static const char digits[] = "0123456789ABCDEF";
    std::string hex = "0x";
    hex.reserve(2 + data.len() * 2);
    for (std::size_t i = 0; i < data.len(); ++i) {
        hex += digits[data.buff()[i] >> 4];
        hex += digits[data.buff()[i] & 0x0F];
    }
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
    } catch (const std::ios_base::failure&) {
        if (m_bThrowOnFailure) {
            const int error = errno;
            throw trace_exception() << "Failed to trace to '" << m_sFileName << "'. O/S error: " << std::strerror(error);
        }
    } catch (const std::exception& e) {
        if (m_bThrowOnFailure)
            throw trace_exception() << "Failed to trace to '" << m_sFileName << "'. Exception: " << e.what();
    }
}

std::int64_t PlatformProcessID() {
    return static_cast<std::int64_t>(::getpid());
}

std::int64_t PlatformThreadID() {
    return static_cast<std::int64_t>(::syscall(SYS_gettid));
}

std::string PlatformGetEnv(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::string(value) : std::string();
}
