/*
 * Writes the proxy's failures to the system log, opening it anew for each report, so no earlier
 * openProxyLog call is needed.
 */
#include "proxy_log.h"

#include <cstdio>
#include <cstdlib>

#include <syslog.h>
#include <unistd.h>

namespace {
// openlog keeps the pointer, not the text.
char g_sLogIdentity[32];
}  // namespace

void openProxyLog() {
    std::snprintf(g_sLogIdentity, sizeof g_sLogIdentity, "sbtexec%ld", static_cast<long>(::getpid()));
    ::openlog(g_sLogIdentity, LOG_CONS, LOG_DAEMON);
}

void InitError(const char* message) {
    openProxyLog();
    ::syslog(LOG_ERR, "Initialization error: %s", message);
}

void ChildError(const char* source) {
    openProxyLog();
    ::syslog(LOG_ERR, "ChildError: %s", source);
    // The parent sees the low eight bits of -1, 255.
    std::exit(-1);
}
