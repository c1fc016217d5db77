// System-log reporting of the proxy program: identity "sbtexec" + process id,
// facility daemon, every message at error priority. Start-up failures are
// reported and left to the caller; a pipe failure ends the process at once.
#pragma once

// Opens the system log under the proxy's identity (kept valid while open).
void openProxyLog();
// Logs "Initialization error: <message>"; the process goes on.
void InitError(const char* message);
// Logs "ChildError: <source>" and ends the process with status 255 without
// destroying the commander or writing a reply.
[[noreturn]] void ChildError(const char* source);
