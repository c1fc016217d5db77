/*
 * Keeps one process-wide atomic pointer to an installed reporter; while it is null, lookups fall
 * through to the platform's own reporter.
 */
#include "trace_failure_reporter.h"

#include <atomic>

namespace {

std::atomic<ITraceFailureReporter*> g_installedReporter{nullptr};

}  // namespace

ITraceFailureReporter& traceFailureReporter() {
    ITraceFailureReporter* installed = g_installedReporter.load();
    return installed ? *installed : systemTraceFailureReporter();
}

ITraceFailureReporter* setTraceFailureReporter(ITraceFailureReporter* reporter) {
    return g_installedReporter.exchange(reporter);
}
