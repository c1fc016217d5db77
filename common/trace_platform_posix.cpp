// The trace file's system services on Linux: POSIX record locks through
// Boost.Interprocess, the kernel thread id, and no system report of trace
// failures (the failure reaches the host as the call's error).
#include "trace_failure_reporter.h"
#include "trace_platform.h"
#include "tracing.h"

#include <boost/interprocess/sync/file_lock.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

class CNoTraceFailureReporter : public ITraceFailureReporter {
public:
    void report(const std::string&) noexcept override {}
};

}  // namespace

std::tm localTimeOf(std::time_t time) {
    std::tm local{};
    localtime_r(&time, &local);
    return local;
}

void appendLockedEntry(const std::string& fileName, const std::string& entry) {
    try {
        std::ofstream out;
        out.exceptions(std::ios::badbit | std::ios::failbit);
        out.open(fileName, std::ios::out | std::ios::app | std::ios::binary);
        boost::interprocess::file_lock lock(fileName.c_str());
        lock.lock();
        out.write(entry.data(), static_cast<std::streamsize>(entry.size()));
        out.flush();
        lock.unlock();
        out.close();
    } catch (const std::ios_base::failure&) {
        const int error = errno;
        throw trace_os_error(std::strerror(error));
    }
}

ITraceFailureReporter& systemTraceFailureReporter() {
    static CNoTraceFailureReporter reporter;
    return reporter;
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
