// The trace file's system services on Windows other than the locked append
// (trace_file_append_windows.cpp). Trace failures are reported to the event
// log under the source "RedevarAvevorUVO".
#include "trace_failure_reporter.h"
#include "trace_platform.h"
#include "tracing.h"

#include <windows.h>

#include <vector>

namespace {

const wchar_t* const kEventSource = L"RedevarAvevorUVO";
const DWORD kEventId = 0xFFFFFFFF;

// One error event per report; a source that cannot be registered reports nothing.
class CEventLogReporter : public ITraceFailureReporter {
public:
    void report(const std::string& text) noexcept override {
        HANDLE source = ::RegisterEventSourceW(nullptr, kEventSource);
        if (!source)
            return;
        const char* strings[] = {text.c_str()};
        ::ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, kEventId, nullptr, 1, 0, strings, nullptr);
        ::DeregisterEventSource(source);
    }
};

}  // namespace

std::tm localTimeOf(std::time_t time) {
    std::tm local{};
    localtime_s(&local, &time);
    return local;
}

ITraceFailureReporter& systemTraceFailureReporter() {
    static CEventLogReporter reporter;
    return reporter;
}

std::int64_t PlatformProcessID() {
    return static_cast<std::int64_t>(::GetCurrentProcessId());
}

std::int64_t PlatformThreadID() {
    return static_cast<std::int64_t>(::GetCurrentThreadId());
}

std::string PlatformGetEnv(const std::string& name) {
    std::vector<char> value(256);
    for (;;) {
        const DWORD length = ::GetEnvironmentVariableA(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0)
            return std::string();
        if (length < value.size())
            return std::string(value.data(), length);
        value.resize(length);
    }
}
