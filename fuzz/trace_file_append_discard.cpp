// Appending a trace entry in the fuzz build: every entry is built as usual and
// then dropped, so that trace file paths taken from fuzzed input never create
// or change a file. Built into the fuzz tree only.
#include "trace_platform.h"

void appendLockedEntry(const std::string&, const std::string&) {}
