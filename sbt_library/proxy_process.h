// The proxy program's process for one session: starting it with the request
// pipe on its standard input and the reply pipe on its standard output, the
// library's ends of both pipes, reaping it and stopping it. It writes no
// trace and knows no operation of the pipe protocol.
//
// Descriptors: each has one owner at a time. While the proxy starts, the ends
// of the three pipes belong to start(); afterwards the library's two ends
// belong to the pipe accessor (pipe()), which alone closes them: at stop(),
// or with this object. Every end is made close-on-exec and above the
// standard descriptors, so no other child the host starts inherits one, and
// the child's dup2 onto 0 and 1 never clobbers one.
//
// Fork and exec: everything the child needs (the path and its argument
// vector) is prepared before fork. Between fork and exec the child makes
// only async-signal-safe calls (dup2, close_range or fstat and close,
// getrlimit, execvp, write, _exit), closes every descriptor from 3 up but the
// status pipe, and never returns into the host's code: a failed dup2 or exec
// ends it at once with status 255, after an exec failure is written to the
// close-on-exec status pipe, which a successful exec closes empty.
#pragma once

#include "data_pipe_accessor.h"

#include <string>

class CProxyProcess {
public:
    enum class Start {
        Running,     // the program runs and the pipes are open
        ExecFailed,  // the pipes are open, but the program could not be run
        PipeFailed,  // no pipe could be made; nothing was started
        ForkFailed,  // no process could be made; nothing was started
    };

    CProxyProcess() = default;
    // Stops the proxy (stop()).
    ~CProxyProcess();
    CProxyProcess(const CProxyProcess&) = delete;
    CProxyProcess& operator=(const CProxyProcess&) = delete;

    // Starts the program at `path` (searched for as execvp does) with an
    // argument vector holding only the path.
    Start start(const std::string& path);
    // Takes over the pipe ends of a proxy that runs already, in place of
    // starting one (tests and fuzzing drive the pipe themselves): the reply
    // pipe's read end and the request pipe's write end.
    void attach(int replyRead, int requestWrite);

    // The reply pipe (read) and the request pipe (write); both -1 before a
    // start and after stop().
    CDataPipeAccessor& pipe() { return m_pipe; }
    // True from a start (or attach) until the requests are closed.
    bool requestsOpen() const { return m_bRequestsOpen; }
    // No request may follow (the terminate code was the last); the pipes
    // stay open for the reaping.
    void closeRequests() { m_bRequestsOpen = false; }
    int pid() const { return m_nPid; }

    // Reaps the proxy once it has ended, waiting up to timeoutMs; true when
    // it is reaped (or the host reaped it). A pid is never waited for twice.
    bool reap(int timeoutMs);
    // At the end of the session: closes the pipes, which ends the proxy's
    // request loop, and reaps it; one that does not end within a few seconds
    // is killed, so no session leaves a process behind. True when it had to
    // be killed.
    bool stop() noexcept;
    // How a proxy that can no longer explain a failure ended: its exit
    // status or signal, or that it stopped answering on its pipes.
    std::string lostText();

private:
    int m_nPid = 0;
    bool m_bRequestsOpen = false;
    bool m_bReaped = false;
    bool m_bStatusKnown = false;  // m_nStatus is the reaped proxy's wait status
    int m_nStatus = 0;
    CDataPipeAccessor m_pipe{-1, -1};
};
