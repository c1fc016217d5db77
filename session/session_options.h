// What differs between the two builds that run a session: the proxy program
// holds it for the Linux library, and the Windows library holds it in the
// host's own process. Everything else about a session is the same in both.
#pragma once

#include <string>

struct CSessionOptions {
    // Whose names the session's trace lines carry. Commander: every
    // "sbtcommander::" line at trace levels 1 and 2, the log-on included
    // ("sbtcommander::SbtProxyinitialize", ...). Host: a host that traces the
    // session under its own names; the commander writes none of its lines,
    // and the log-on is traced as "CApiCallProcessor::sbt_connect: ...".
    // Failure lines that nobody else hears of are written either way.
    enum class TraceNames { Commander, Host };
    TraceNames traceNames = TraceNames::Commander;
    // Whether the entry object lives as long as the session, or is released
    // (its "Release" sent) as soon as the log-on returns or fails.
    bool keepEntryObject = true;
    // Put before the text of a refused log-on, which is kept as the error
    // text. Empty: the host sees the KV-Relay's own text.
    std::string refusedLogOnPrefix = "sbtcommander::sbt_connect exception: ";
    // Whether an idle session pings the KV-Relay so its objects stay alive.
    bool keepAlive = true;

    // The proxy program's session.
    static CSessionOptions proxy() { return CSessionOptions(); }
    // A session in the host's own process: no proxy, no idle pings.
    static CSessionOptions inProcess() {
        CSessionOptions options;
        options.traceNames = TraceNames::Host;
        options.keepEntryObject = false;
        options.refusedLogOnPrefix.clear();
        options.keepAlive = false;
        return options;
    }
};
