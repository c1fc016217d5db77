// Where a failure to write the trace file is reported before the trace
// exception is raised: the system's event log on Windows, nowhere on Linux.
// A reporter never raises and never writes the trace file itself.
#pragma once

#include <string>

class ITraceFailureReporter {
public:
    virtual ~ITraceFailureReporter() = default;
    // Reports the text that becomes the trace exception's message.
    virtual void report(const std::string& text) noexcept = 0;
};

// The reporter of this platform.
ITraceFailureReporter& systemTraceFailureReporter();

// The reporter in use: the platform's own unless another was installed.
ITraceFailureReporter& traceFailureReporter();
// Installs `reporter` for the whole process (nullptr restores the platform's
// own) and returns the one installed before. For tests; the caller keeps the
// reporter alive while it is installed.
ITraceFailureReporter* setTraceFailureReporter(ITraceFailureReporter* reporter);
