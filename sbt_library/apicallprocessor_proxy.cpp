// The processor's operations through the proxy program: starting it, the pipe
// exchange of each operation, and fetching the proxy's error texts. Every
// primitive's result goes through CHECK; a failed pipe leaves the result at
// its starting value and a trace entry.
#include "apicallprocessor_proxy.h"

#include "apicallprocessor.h"

#include "pipe_message.h"
#include "pipe_protocol.h"
#include "tracing.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* const kProxyName = "vqk_ora_sbt_proxy";
const char* const kClientVersion = "1.0";
// How long the end of a session waits for the proxy to leave after its pipes
// closed, and how often it looks.
const int kProxyEndWaitMs = 5000;
const int kReapPollMs = 10;

// Pipe ends not yet handed to their owner; closed if set-up stops early.
class PipeEnds {
public:
    ~PipeEnds() {
        for (int& fd : m_fds)
            closeEnd(fd);
    }
    static void closeEnd(int& fd) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // Creates a close-on-exec pipe whose ends lie above the standard
    // descriptors, so the child's dup2 onto 0 and 1 never clobbers one.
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

}  // namespace

std::string where_am_i_libvqk_ora_sbt() {
    return VQK_INSTALL_DIR;
}

std::string CApiCallProcessor::proxyPath() const {
    return where_am_i_libvqk_ora_sbt() + "/" + kProxyName;
}

// The Linux library's processor hands every KV-Relay step to the proxy.
std::unique_ptr<IKvRelaySession> CApiCallProcessor::makeSessionOperations() {
    return std::make_unique<CProxyOperations>(m_sTraceFile, m_nTraceLevel, [this] { return proxyPath(); });
}

bool CApiCallProcessor::isProxyInitialized() const {
    return static_cast<const CProxyOperations&>(*m_pSession).isProxyInitialized();
}

int CApiCallProcessor::getPID() const {
    return static_cast<const CProxyOperations&>(*m_pSession).getPID();
}

void CApiCallProcessor::setPID(int pid) {
    static_cast<CProxyOperations&>(*m_pSession).setPID(pid);
}

void CApiCallProcessor::attachProxyPipe(int replyRead, int requestWrite) {
    static_cast<CProxyOperations&>(*m_pSession).attachPipe(replyRead, requestWrite);
}

CProxyOperations::CProxyOperations(const std::string& traceFile, const std::uint64_t& traceLevel,
                                   std::function<std::string()> proxyPath)
    : m_sTraceFile(traceFile), m_nTraceLevel(traceLevel), m_proxyPath(std::move(proxyPath)) {}

void CProxyOperations::attachPipe(int replyRead, int requestWrite) {
    m_pipe.reset(replyRead, requestWrite);
    m_bPipeOpen = true;
    m_bProxyStarted = true;
}

CProxyOperations::~CProxyOperations() { stopProxy(); }

void CProxyOperations::LogTrace(const std::string& text) {
    if (TRACE_ENTRY_EXIT(m_nTraceLevel))
        file_trace(m_sTraceFile, true) << text << trace::flush;
}

void CProxyOperations::logOn(const CSessionLogon& logon) {
    LogTrace("CApiCallProcessor::SbtProxyinitialize");
    m_sCaFile = logon.caFile;
    m_bVerifyCertificate = logon.verifyCertificate;
    m_nReplyTimeoutSeconds = logon.replyTimeoutSeconds;
    if (!SbtProxyinitialize(logon.privateAddress, logon.baseAddress, logon.user, logon.password))
        throw CApiCallProcessor::Error("%s", GetErrorMessage().c_str());
}

std::string CProxyOperations::selectSet(const char* setName, const std::string& configPath) {
    if (!SbtListEraseAndCheckErrors(setName ? setName : "", configPath))
        throw CApiCallProcessor::Error("%s", GetErrorMessage().c_str());
    return SbtGetSetName();
}

bool CProxyOperations::CHECK(int result) {
    if (result >= 0)
        return true;
    LogTrace("CApiCallProcessor::CHECK ERR_CHILD_ERROR");
    return false;
}

int CProxyOperations::SendOper(unsigned char code) {
    return m_bPipeOpen ? m_pipe.SendOper(code) : -1;
}

bool CProxyOperations::InitializeProxy() {
    LogTrace("CApiCallProcessor::InitializeProxy ENTER");
    PipeEnds ends;
    int& requestRead = ends.m_fds[0];
    int& requestWrite = ends.m_fds[1];
    int& replyRead = ends.m_fds[2];
    int& replyWrite = ends.m_fds[3];
    int& execStatusRead = ends.m_fds[4];
    int& execStatusWrite = ends.m_fds[5];
    if (!ends.create(requestRead, requestWrite) || !ends.create(replyRead, replyWrite) ||
        !ends.create(execStatusRead, execStatusWrite)) {
        LogTrace("CApiCallProcessor::InitializeProxy PATTERN_FAIL_CRT_PIPE");
        return false;
    }

    // Everything the child needs is prepared before the fork: between fork
    // and exec only async-signal-safe calls are made, and the child never
    // returns into the host.
    const std::string path = m_proxyPath();
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) {
        LogTrace("CApiCallProcessor::InitializeProxy PATTERN_FAIL_FORK");
        return false;
    }
    if (pid == 0)
        startChildApp(argv, requestRead, replyWrite, execStatusWrite);

    setPID(pid);
    PipeEnds::closeEnd(execStatusWrite);
    LogTrace("CApiCallProcessor::InitializeProxy Creating PIPE");
    PipeEnds::closeEnd(requestRead);
    PipeEnds::closeEnd(replyWrite);
    LogTrace("CApiCallProcessor::InitializeProxy Opening PIPE");
    m_pipe.reset(replyRead, requestWrite);
    replyRead = -1;
    requestWrite = -1;
    m_bPipeOpen = true;
    LogTrace("CApiCallProcessor::InitializeProxy PIPE Ready");

    // The child reports a failed exec through the status pipe; a successful
    // exec closes it empty.
    int execError = 0;
    ssize_t got;
    while ((got = ::read(execStatusRead, &execError, sizeof execError)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof execError))
        LogTrace("CApiCallProcessor::startChildApp ERR_EXEC_PROXY");

    const std::int32_t revision = GetExecutorVersion();
    if (revision == pipe_protocol::kProxyRevision)
        return true;
    LogTrace("CApiCallProcessor::InitializeProxy SBT COMMANDER VERSION MISSMATCH expected:" +
             std::to_string(pipe_protocol::kProxyRevision) + " got:" + std::to_string(revision));
    End();
    return false;
}

void CProxyOperations::startChildApp(char* const* argv, int requestRead, int replyWrite, int execStatusWrite) {
    if (::dup2(requestRead, STDIN_FILENO) < 0 || ::dup2(replyWrite, STDOUT_FILENO) < 0)
        ::_exit(255);
    closeAllOpenFDs(execStatusWrite);
    ::execvp(argv[0], argv);
    const int error = errno;
    ssize_t ignored = ::write(execStatusWrite, &error, sizeof error);
    (void)ignored;
    ::_exit(255);
}

void CProxyOperations::End() {
    if (!m_bPipeOpen)
        return;
    m_bPipeOpen = false;
    CHECK(m_pipe.SendOper(pipe_protocol::kTerminate));
    // Reap the proxy if it ends soon; the processor's end deals with one
    // that does not.
    reapProxy(1000);
}

bool CProxyOperations::reapProxy(int timeoutMs) {
    if (m_nProxyPid <= 0 || m_bProxyReaped)
        return true;
    for (int waited = 0;; waited += kReapPollMs) {
        int status = 0;
        const pid_t done = ::waitpid(m_nProxyPid, &status, WNOHANG);
        if (done == m_nProxyPid) {
            m_bProxyReaped = true;
            m_bProxyStatusKnown = true;
            m_nProxyStatus = status;
            return true;
        }
        if (done < 0 && errno != EINTR) {
            // No longer a child of ours: the host reaps its children itself.
            m_bProxyReaped = true;
            return true;
        }
        if (waited >= timeoutMs)
            return false;
        ::usleep(kReapPollMs * 1000);
    }
}

void CProxyOperations::stopProxy() noexcept {
    // Closing both ends is what ends the proxy's request loop.
    for (int fd : {m_pipe.writeDescriptor(), m_pipe.readDescriptor()})
        if (fd >= 0)
            ::close(fd);
    m_pipe.reset(-1, -1);
    m_bPipeOpen = false;
    if (reapProxy(kProxyEndWaitMs))
        return;
    // Still running: it hangs in a remote call and holds nothing the host
    // still needs. Its pid cannot have been reused, as it is not reaped.
    file_trace(m_sTraceFile, false) << "CApiCallProcessor: the proxy (pid " << m_nProxyPid
                                    << ") did not end with its pipes and is stopped" << trace::flush;
    ::kill(m_nProxyPid, SIGKILL);
    int status = 0;
    while (::waitpid(m_nProxyPid, &status, 0) < 0 && errno == EINTR) {
    }
    m_bProxyReaped = true;
}

std::string CProxyOperations::lostProxyText() {
    reapProxy(1000);
    std::string text = "The proxy process (pid " + std::to_string(m_nProxyPid) + ") ";
    if (m_bProxyStatusKnown && WIFSIGNALED(m_nProxyStatus))
        text += "was ended by signal " + std::to_string(WTERMSIG(m_nProxyStatus)) + " (" +
                ::strsignal(WTERMSIG(m_nProxyStatus)) + ")";
    else if (m_bProxyStatusKnown && WIFEXITED(m_nProxyStatus))
        text += "ended with exit status " + std::to_string(WEXITSTATUS(m_nProxyStatus));
    else if (m_bProxyReaped)
        text += "has ended";
    else
        text += "stopped answering on its pipes";
    return text;
}

std::int32_t CProxyOperations::GetExecutorVersion() {
    std::int32_t revision = 0;
    CHECK(m_pipe.SendOper(pipe_protocol::kSbtExecRevision));
    CHECK(m_pipe.read_int(revision));
    return revision;
}

bool CProxyOperations::SbtProxyinitialize(const std::string& privateAddress, const std::string& baseAddress,
                                           const std::string& user, const SecretBytes& password) {
    m_bProxyStarted = InitializeProxy();
    if (!m_bProxyStarted)
        return false;
    // The proxy must know how to check the KV-Relay's certificate and how long
    // to wait for its replies before it connects; a refusal fails the set-up
    // like a refused log-on.
    if (!SbtTlsSettings(m_sCaFile, m_bVerifyCertificate))
        return false;
    if (!SbtTransportSettings(m_nReplyTimeoutSeconds))
        return false;
    bool connected = false;
    CHECK(m_pipe.SendOper(pipe_protocol::kSbtProxyInitialize));
    CHECK(m_pipe.write_long(static_cast<std::int64_t>(m_nTraceLevel)));
    CHECK(m_pipe.write_string(m_sTraceFile));
    CHECK(m_pipe.write_string(privateAddress));
    CHECK(m_pipe.write_string(baseAddress));
    CHECK(m_pipe.write_string(kClientVersion));
    CHECK(m_pipe.write_string(user));
    CHECK(m_pipe.write_buffer(password.data(), static_cast<std::int32_t>(password.size())));
    if (TRACE_PARAM_VALUES(m_nTraceLevel))
        file_trace(m_sTraceFile, true) << "CApiCallProcessor::SbtProxyinitialize send all, waiting" << trace::flush;
    CHECK(m_pipe.read_bool(connected));
    if (TRACE_PARAM_VALUES(m_nTraceLevel))
        file_trace(m_sTraceFile, true) << "CApiCallProcessor::SbtProxyinitialize received bool result" << trace::flush;
    return connected;
}

bool CProxyOperations::SbtTlsSettings(const std::string& caFile, bool verifyCertificate) {
    bool accepted = false;
    CHECK(m_pipe.SendOper(pipe_protocol::kSbtTlsSettings));
    CHECK(m_pipe.write_string(caFile));
    CHECK(m_pipe.write_bool(verifyCertificate));
    CHECK(m_pipe.read_bool(accepted));
    return accepted;
}

bool CProxyOperations::SbtTransportSettings(std::int64_t replyTimeoutSeconds) {
    bool accepted = false;
    CHECK(m_pipe.SendOper(pipe_protocol::kSbtTransportSettings));
    CHECK(m_pipe.write_long_long(replyTimeoutSeconds));
    CHECK(m_pipe.read_bool(accepted));
    return accepted;
}

bool CProxyOperations::SbtListEraseAndCheckErrors(const std::string& setName, const std::string& configPath) {
    bool found = false;
    CHECK(m_pipe.SendOper(pipe_protocol::kSbtListEraseCheck));
    CHECK(m_pipe.write_string(setName));
    CHECK(m_pipe.write_string(configPath));
    CHECK(m_pipe.read_bool(found));
    return found;
}

std::string CProxyOperations::SbtGetSetName() {
    std::string name;
    CHECK(m_pipe.SendOper(pipe_protocol::kSbtGetSetName));
    CHECK(m_pipe.read_string(name));
    return name;
}

bool CProxyOperations::sbtEnd() {
    bool ended = false;
    CHECK(m_pipe.SendOper(pipe_protocol::kSbtEnd));
    CHECK(m_pipe.read_bool(ended));
    return ended;
}

bool CProxyOperations::SbtClose(bool abort) {
    bool closed = false;
    CHECK(m_pipe.SendOper(pipe_protocol::kSbtClose));
    CHECK(m_pipe.write_bool(abort));
    CHECK(m_pipe.read_bool(closed));
    return closed;
}

std::int64_t CProxyOperations::SbtReadbuff(void* block, std::int64_t capacity) {
    std::int64_t count = 0;
    CHECK(m_pipe.SendOper(pipe_protocol::kSbtReadBuffer));
    // A count that cannot be read means the proxy is gone: that is a failure,
    // never the end of the data.
    const int result = m_pipe.read_long_long(count);
    if (!CHECK(result) || result == 0)
        return -1;
    if (count > 0) {
        std::int32_t length = 0;
        const int blockResult = m_pipe.read_buffer(block, static_cast<std::int32_t>(capacity), length);
        if (!CHECK(blockResult) || (blockResult == 0 && length > 0))
            return -1;
        // A block longer than the host's buffer was dropped unread; its size
        // makes the caller fail.
        if (length != count)
            return length > 0 ? length : -1;
    }
    return count;
}

bool CProxyOperations::SbtWriteBuff(const void* block, std::int64_t count) {
    bool accepted = false;
    // The request goes as one gathered write, straight from the host's block.
    CPipeMessage request;
    request.oper(pipe_protocol::kSbtWriteBuffer).longLong(count);
    if (count > 0)
        request.buffer(block, static_cast<std::int32_t>(count));
    // A request that never left gets no answer to wait for.
    if (CHECK(request.send(m_pipe)))
        CHECK(m_pipe.read_bool(accepted));
    return accepted;
}

bool CProxyOperations::writeNames(const std::set<std::string>& fileNames) {
    bool sent = CHECK(m_pipe.write_int(static_cast<std::int32_t>(fileNames.size())));
    for (const std::string& name : fileNames)
        sent = CHECK(m_pipe.write_string(name)) && sent;
    return sent;
}

bool CProxyOperations::readNames(std::list<std::string>& names) {
    std::int32_t count = 0;
    if (!CHECK(m_pipe.read_int(count)))
        return false;
    for (std::int32_t i = 0; i < count; ++i) {
        char* text = nullptr;
        std::int32_t length = 0;
        const int result = m_pipe.read_buffer_alloc(text, length);
        // A name cut off by a closed pipe must not pass for a shorter one.
        const bool whole = CHECK(result) && text && (result > 0 || length == 0);
        if (whole)
            names.push_back(text);
        std::free(text);
        if (!whole)
            return false;
    }
    return true;
}

bool CProxyOperations::SbtGetFilesInfo(const std::set<std::string>& fileNames, std::list<std::string>& found,
                                       std::list<std::string>& missing) {
    bool success = false;
    CHECK(m_pipe.SendOper(pipe_protocol::kSbtGetFilesInfo));
    writeNames(fileNames);
    CHECK(m_pipe.read_bool(success));
    if (!success)
        return false;
    // An answer cut short must not pass for a complete catalogue.
    return readNames(found) && readNames(missing);
}

bool CProxyOperations::SbtRemoveFiles(const std::set<std::string>& fileNames) {
    bool removed = false;
    CHECK(m_pipe.SendOper(pipe_protocol::kSbtRemoveFiles));
    writeNames(fileNames);
    CHECK(m_pipe.read_bool(removed));
    return removed;
}

bool CProxyOperations::SbtStartRestore(const std::string& fileName, std::int64_t blockSize) {
    bool started = false;
    CHECK(m_pipe.SendOper(pipe_protocol::kSbtStartRestore));
    CHECK(m_pipe.write_string(fileName));
    CHECK(m_pipe.write_long_long(blockSize));
    CHECK(m_pipe.read_bool(started));
    return started;
}

bool CProxyOperations::SbtStartBackup(const std::string& fileName, std::int64_t blockSize, std::int64_t maxSize) {
    bool started = false;
    CHECK(m_pipe.SendOper(pipe_protocol::kSbtStartBackup));
    CHECK(m_pipe.write_string(fileName));
    CHECK(m_pipe.write_long_long(blockSize));
    CHECK(m_pipe.write_long_long(maxSize));
    CHECK(m_pipe.read_bool(started));
    return started;
}

std::string CProxyOperations::GetErrorMessage() {
    if (!m_bProxyStarted)
        return "Failed to Initialize the Proxy.";
    CHECK(SendOper(pipe_protocol::kGetErrStr));
    char* text = nullptr;
    std::int32_t length = 0;
    const int result = m_pipe.read_buffer_alloc(text, length);
    CHECK(result);
    std::string message;
    if (!text || (result == 0 && length > 0))
        message = lostProxyText();  // the proxy can no longer say what failed
    else if (length > 0)
        message = text;
    else
        message = "<UNKNOWN>";
    std::free(text);
    return message;
}
