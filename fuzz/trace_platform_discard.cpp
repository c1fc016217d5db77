// The trace file's system services in the fuzz build: every entry is built as
// usual and then dropped, so that trace file paths taken from fuzzed input
// never create or change a file. Built into the fuzz tree only.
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

void appendLockedEntry(const std::string&, const std::string&) {}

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
