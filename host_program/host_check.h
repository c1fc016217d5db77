// The host program's installation self-test (vqk_host check): one session
// through the library and its proxy, every step reported on a line of its own
// as passed, FAILED (with the library's error code and text) or skipped, and
// a last line saying whether this installation can be used. It never leaves
// its test piece behind once a session is open.
#pragma once

#include "host_commands.h"

#include <ostream>

// Runs the self-test and writes its report to out; true when every step
// passed.
bool runCheck(const HostOptions& options, std::ostream& out);
