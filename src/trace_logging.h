// The proxy's set-up of log4cplus: whatever the libraries it uses log
// through log4cplus lands in the session's trace file. Only the proxy does
// this; a host that runs the session in its own process never does.
#pragma once

#include <string>

// Attaches one rolling file appender on the trace file to the root logger,
// in place of every other appender; with no trace file, none.
void init_log4cplus(const std::string& traceFile);
