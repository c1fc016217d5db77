#include "proxy_process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How long stop() waits for the proxy to leave after its pipes closed, and
// how often reap() looks.
const int kStopWaitMs = 5000;
const int kReapPollMs = 10;

// Pipe ends not yet handed to their owner; closed if the start stops early.
class CPipeEnds {
public:
    CPipeEnds() = default;
    ~CPipeEnds() {
        for (int& fd : m_fds)
            closeEnd(fd);
    }
    CPipeEnds(const CPipeEnds&) = delete;
    CPipeEnds& operator=(const CPipeEnds&) = delete;

    static void closeEnd(int& fd) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // Creates a close-on-exec pipe whose ends lie above the standard
    // descriptors.
    bool create(int& readEnd, int& writeEnd) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return false;
        readEnd = raise(ends[0]);
        writeEnd = raise(ends[1]);
        return readEnd >= 0 && writeEnd >= 0;
    }

    int m_fds[6] = {-1, -1, -1, -1, -1, -1};

private:
    static int raise(int fd) {
        if (fd < 0 || fd > STDERR_FILENO)
            return fd;
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(fd);
        return moved;
    }
};

// Closes every open descriptor from 3 up, except `keep`. Runs in the child
// between fork and exec, so it uses only async-signal-safe calls. The kernel's
// close_range does it in two calls, however high the descriptor limit; where
// the kernel lacks it, every descriptor up to the soft limit (1024 when it
// cannot be read) is tried in turn.
bool closeRangeAround(int keep) {
#ifdef SYS_close_range
    const unsigned first = STDERR_FILENO + 1;
    if (keep < static_cast<int>(first))
        return ::syscall(SYS_close_range, first, ~0U, 0) == 0;
    const unsigned kept = static_cast<unsigned>(keep);
    if (kept > first && ::syscall(SYS_close_range, first, kept - 1, 0) != 0)
        return false;
    return ::syscall(SYS_close_range, kept + 1, ~0U, 0) == 0;
#else
    (void)keep;
    return false;
#endif
}

void closeAllOpenFDs(int keep) {
    if (closeRangeAround(keep))
        return;
    struct rlimit limit {};
    rlim_t bound = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != 0 && limit.rlim_cur != RLIM_INFINITY)
        bound = limit.rlim_cur;
    if (bound > static_cast<rlim_t>(INT_MAX))
        bound = INT_MAX;
    for (int fd = 3; fd < static_cast<int>(bound); ++fd) {
        struct stat status;
        if (fd != keep && ::fstat(fd, &status) == 0)
            ::close(fd);
    }
}

// The child's side, between fork and exec: never returns.
[[noreturn]] void startChildApp(char* const* argv, int requestRead, int replyWrite, int execStatusWrite) {
    if (::dup2(requestRead, STDIN_FILENO) < 0 || ::dup2(replyWrite, STDOUT_FILENO) < 0)
        ::_exit(255);
    closeAllOpenFDs(execStatusWrite);
    ::execvp(argv[0], argv);
    const int error = errno;
    ssize_t ignored = ::write(execStatusWrite, &error, sizeof error);
    (void)ignored;
    ::_exit(255);
}

}  // namespace

CProxyProcess::~CProxyProcess() { stop(); }

CProxyProcess::Start CProxyProcess::start(const std::string& path) {
    CPipeEnds ends;
    int& requestRead = ends.m_fds[0];
    int& requestWrite = ends.m_fds[1];
    int& replyRead = ends.m_fds[2];
    int& replyWrite = ends.m_fds[3];
    int& execStatusRead = ends.m_fds[4];
    int& execStatusWrite = ends.m_fds[5];
    if (!ends.create(requestRead, requestWrite) || !ends.create(replyRead, replyWrite) ||
        !ends.create(execStatusRead, execStatusWrite))
        return Start::PipeFailed;

    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    const pid_t pid = ::fork();
    if (pid < 0)
        return Start::ForkFailed;
    if (pid == 0)
        startChildApp(argv, requestRead, replyWrite, execStatusWrite);

    m_nPid = pid;
    m_bReaped = false;
    m_bStatusKnown = false;
    CPipeEnds::closeEnd(execStatusWrite);
    CPipeEnds::closeEnd(requestRead);
    CPipeEnds::closeEnd(replyWrite);
    m_pipe.close();
    m_pipe.reset(replyRead, requestWrite);
    replyRead = -1;
    requestWrite = -1;
    m_bRequestsOpen = true;

    // The child reports a failed exec through the status pipe; a successful
    // exec closes it empty.
    int execError = 0;
    ssize_t got;
    while ((got = ::read(execStatusRead, &execError, sizeof execError)) < 0 && errno == EINTR) {
    }
    return got == static_cast<ssize_t>(sizeof execError) ? Start::ExecFailed : Start::Running;
}

void CProxyProcess::attach(int replyRead, int requestWrite) {
    m_pipe.close();
    m_pipe.reset(replyRead, requestWrite);
    m_bRequestsOpen = true;
}

bool CProxyProcess::reap(int timeoutMs) {
    if (m_nPid <= 0 || m_bReaped)
        return true;
    for (int waited = 0;; waited += kReapPollMs) {
        int status = 0;
        const pid_t done = ::waitpid(m_nPid, &status, WNOHANG);
        if (done == m_nPid) {
            m_bReaped = true;
            m_bStatusKnown = true;
            m_nStatus = status;
            return true;
        }
        if (done < 0 && errno != EINTR) {
            // No longer a child of ours: the host reaps its children itself.
            m_bReaped = true;
            return true;
        }
        if (waited >= timeoutMs)
            return false;
        ::usleep(kReapPollMs * 1000);
    }
}

bool CProxyProcess::stop() noexcept {
    // Closing both ends is what ends the proxy's request loop.
    m_pipe.close();
    m_bRequestsOpen = false;
    if (reap(kStopWaitMs))
        return false;
    // Still running: it hangs in a remote call and holds nothing the host
    // still needs. Its pid cannot have been reused, as it is not reaped.
    ::kill(m_nPid, SIGKILL);
    int status = 0;
    while (::waitpid(m_nPid, &status, 0) < 0 && errno == EINTR) {
    }
    m_bReaped = true;
    return true;
}

std::string CProxyProcess::lostText() {
    reap(1000);
    std::string text = "The proxy process (pid " + std::to_string(m_nPid) + ") ";
    if (m_bStatusKnown && WIFSIGNALED(m_nStatus))
        text += "was ended by signal " + std::to_string(WTERMSIG(m_nStatus)) + " (" + ::strsignal(WTERMSIG(m_nStatus)) +
                ")";
    else if (m_bStatusKnown && WIFEXITED(m_nStatus))
        text += "ended with exit status " + std::to_string(WEXITSTATUS(m_nStatus));
    else if (m_bReaped)
        text += "has ended";
    else
        text += "stopped answering on its pipes";
    return text;
}
