// The trace file's system services on Linux other than the locked append
// (trace_file_append_posix.cpp): local time, the kernel thread id, and no
// system report of trace failures (the failure reaches the host as the
// call's error).
#include "trace_failure_reporter.h"
#include "trace_platform.h"
#include "tracing.h"

#include <cstdlib>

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
