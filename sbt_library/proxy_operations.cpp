// The session's operations through the proxy program: starting it, the pipe
// exchange of each operation, and fetching the proxy's error texts. Every
// primitive's result goes through CHECK; a failed pipe leaves the result at
// its starting value and a trace entry.
#include "proxy_operations.h"

#include "apicallprocessor.h"

#include "pipe_message.h"
#include "pipe_protocol.h"
#include "tracing.h"

#include <cstdlib>
#include <utility>

namespace {

const char* const kProxyName = "vqk_ora_sbt_proxy";

}  // namespace

std::string where_am_i_libvqk_ora_sbt() {
    return VQK_INSTALL_DIR;
}

std::string CProxyOperations::installedProxyPath() {
    return where_am_i_libvqk_ora_sbt() + "/" + kProxyName;
}

CProxyOperations::CProxyOperations(std::string proxyPath)
    : m_sProxyPath(std::move(proxyPath)), m_pipe(m_process.pipe()) {}

CProxyOperations::~CProxyOperations() {
    // Written whatever the trace level is, unlike the entries that go through LogTrace.
    if (m_process.stop())
        file_trace(m_sTraceFile, false) << "CApiCallProcessor: the proxy (pid " << m_process.pid()
                                        << ") did not end with its pipes and is stopped" << trace::flush;
}

// Uses pipe ends that already exist in place of starting the program. The flag must be set too, or
// GetErrorMessage would return its fixed text without asking the other side.
void CProxyOperations::attachPipe(int replyRead, int requestWrite) {
    m_process.attach(replyRead, requestWrite);
    m_bProxyStarted = true;
}

void CProxyOperations::LogTrace(const std::string& text) {
    writeTraceLine(TRACE_ENTRY_EXIT(m_nTraceLevel), m_sTraceFile, true, text);
}

void CProxyOperations::logOn(const CSessionLogon& logon) {
    // File and level are stored first because LogTrace reads both.
    m_sTraceFile = logon.traceFile;
    m_nTraceLevel = logon.traceLevel;
    LogTrace("CApiCallProcessor::SbtProxyinitialize");
    // The text is passed as an argument, not as the format, so a percent sign in it does no harm.
    if (!SbtProxyinitialize(logon))
        throw CApiCallProcessor::Error("%s", GetErrorMessage().c_str());
}

std::string CProxyOperations::selectSet(const char* setName, const std::string& configPath) {
    // A null set name is sent as an empty string. The name returned comes from a second exchange,
    // after the proxy has accepted the set.
    if (!SbtListEraseAndCheckErrors(setName ? setName : "", configPath))
        throw CApiCallProcessor::Error("%s", GetErrorMessage().c_str());
    return SbtGetSetName();
}

// Only a negative result is a failure. Zero passes, so callers for which it matters test for it
// themselves, as SbtReadbuff, readNames and GetErrorMessage do. Many callers ignore the answer and
// carry on with the exchange, ending with the starting value of their result.
bool CProxyOperations::CHECK(int result) {
    if (result >= 0)
        return true;
    LogTrace("CApiCallProcessor::CHECK ERR_CHILD_ERROR");
    return false;
}

// Gives -1 without writing when the request pipe is closed. GetErrorMessage uses it because it may
// be called after the pipe is gone.
int CProxyOperations::SendOper(unsigned char code) {
    return m_process.requestsOpen() ? m_pipe.SendOper(code) : -1;
}

bool CProxyOperations::InitializeProxy() {
    LogTrace("CApiCallProcessor::InitializeProxy ENTER");
    const CProxyProcess::Start started = m_process.start(m_sProxyPath);
    if (started == CProxyProcess::Start::PipeFailed) {
        LogTrace("CApiCallProcessor::InitializeProxy PATTERN_FAIL_CRT_PIPE");
        return false;
    }
    if (started == CProxyProcess::Start::ForkFailed) {
        LogTrace("CApiCallProcessor::InitializeProxy PATTERN_FAIL_FORK");
        return false;
    }
    LogTrace("CApiCallProcessor::InitializeProxy Creating PIPE");
    LogTrace("CApiCallProcessor::InitializeProxy Opening PIPE");
    LogTrace("CApiCallProcessor::InitializeProxy PIPE Ready");
    // An exec failure does not return here. It is traced, and the revision query below decides: a
    // proxy that never answers leaves the revision at 0.
    if (started == CProxyProcess::Start::ExecFailed)
        LogTrace("CApiCallProcessor::startChildApp ERR_EXEC_PROXY");

    // Nothing else is sent until the revisions agree, since both sides must share the same codes
    // and field order.
    const std::int32_t revision = GetExecutorVersion();
    if (revision == pipe_protocol::kProxyRevision)
        return true;
    LogTrace("CApiCallProcessor::InitializeProxy SBT COMMANDER VERSION MISSMATCH expected:" +
             std::to_string(pipe_protocol::kProxyRevision) + " got:" + std::to_string(revision));
    // Returning false also leaves m_bProxyStarted false, so the caller gets the fixed start-up
    // text and the ended proxy is not asked for one.
    End();
    return false;
}

void CProxyOperations::End() {
    if (!m_process.requestsOpen())
        return;
    m_process.closeRequests();
    CHECK(m_pipe.SendOper(pipe_protocol::kTerminate));
    // Reap the proxy if it ends soon; the end of the session deals with one
    // that does not.
    m_process.reap(1000);
}

std::int32_t CProxyOperations::GetExecutorVersion() {
    std::int32_t revision = 0;
    CHECK(m_pipe.SendOper(pipe_protocol::kSbtExecRevision));
    CHECK(m_pipe.read_int(revision));
    return revision;
}

bool CProxyOperations::SbtProxyinitialize(const CSessionLogon& logon) {
    m_bProxyStarted = InitializeProxy();
    if (!m_bProxyStarted)
        return false;
    // The proxy must know how to check the KV-Relay's certificate and how long
    // to wait for its replies before it connects; a refusal fails the set-up
    // like a refused log-on.
    if (!SbtTlsSettings(logon.caFile, logon.verifyCertificate))
        return false;
    if (!SbtTransportSettings(logon.replyTimeoutSeconds))
        return false;
    bool connected = false;
    CHECK(m_pipe.SendOper(pipe_protocol::kSbtProxyInitialize));
    // The fields are sent without names, so their order and types must match what the proxy reads.
    CHECK(m_pipe.write_long(static_cast<std::int64_t>(logon.traceLevel)));
    CHECK(m_pipe.write_string(logon.traceFile));
    CHECK(m_pipe.write_string(logon.privateAddress));
    CHECK(m_pipe.write_string(logon.baseAddress));
    CHECK(m_pipe.write_string(logon.clientVersion));
    CHECK(m_pipe.write_string(logon.user));
    // Goes straight from the log-on's own buffer with its size, so no string copy of the password
    // is made here.
    CHECK(m_pipe.write_buffer(logon.password.data(), static_cast<std::int32_t>(logon.password.size())));
    if (TRACE_PARAM_VALUES(m_nTraceLevel))
        file_trace(m_sTraceFile, true) << "CApiCallProcessor::SbtProxyinitialize send all, waiting" << trace::flush;
    // Waits for the proxy's answer. If the read fails, connected stays false and a lost proxy
    // counts as a refused log-on.
    CHECK(m_pipe.read_bool(connected));
    if (TRACE_PARAM_VALUES(m_nTraceLevel))
        file_trace(m_sTraceFile, true) << "CApiCallProcessor::SbtProxyinitialize received bool result" << trace::flush;
    return connected;
}

bool CProxyOperations::SbtTlsSettings(const std::string& caFile, bool verifyCertificate) {
    // Starting at false makes a broken pipe read as a refusal; the other operations with a yes or
    // no answer rely on the same rule.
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
    // False means either the proxy's own no or a failed pipe; selectSet then gets the reason from
    // GetErrorMessage.
    return found;
}

std::string CProxyOperations::SbtGetSetName() {
    // Stays empty when the pipe fails; no exception is thrown here.
    std::string name;
    CHECK(m_pipe.SendOper(pipe_protocol::kSbtGetSetName));
    CHECK(m_pipe.read_string(name));
    return name;
}

// Only an exchange with the proxy: the pipes and the process are left to End and the destructor.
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

// Reads the count first and a block only if the count is positive. A result of 0 is the end of the
// data, -1 a failure.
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
    // The block must stay unchanged until send() returns, because the message is written straight
    // from it. For a count of 0 only the code and the count are sent.
    request.oper(pipe_protocol::kSbtWriteBuffer).longLong(count);
    if (count > 0)
        request.buffer(block, static_cast<std::int32_t>(count));
    // A request that never left gets no answer to wait for.
    if (CHECK(request.send(m_pipe)))
        CHECK(m_pipe.read_bool(accepted));
    return accepted;
}

// The count goes first and tells the reader how many strings follow.
bool CProxyOperations::writeNames(const std::set<std::string>& fileNames) {
    bool sent = CHECK(m_pipe.write_int(static_cast<std::int32_t>(fileNames.size())));
    for (const std::string& name : fileNames)
        sent = CHECK(m_pipe.write_string(name)) && sent;
    return sent;
}

// Returns true only when all the announced names arrived. Names read before a failure stay in the
// list, so the caller must not use it after false.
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
        // read_buffer_alloc hands over the storage, so it is freed before either way out; free
        // accepts null.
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
    // The two lists are read only after a yes, first the names found and then the missing ones.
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

// Asks the proxy for its last error text and always returns something printable: a fixed text if
// no proxy was started, the process's own account if the proxy is lost, and "<UNKNOWN>" if it
// answers with an empty text.
std::string CProxyOperations::GetErrorMessage() {
    if (!m_bProxyStarted)
        return "Failed to Initialize the Proxy.";
    CHECK(SendOper(pipe_protocol::kGetErrStr));
    char* text = nullptr;
    std::int32_t length = 0;
    const int result = m_pipe.read_buffer_alloc(text, length);
    CHECK(result);
    std::string message;
    // A zero result with a positive length means the pipe closed after the length had arrived, so
    // the text is incomplete and is not used.
    if (!text || (result == 0 && length > 0))
        message = m_process.lostText();  // the proxy can no longer say what failed
    else if (length > 0)
        message = text;
    else
        message = "<UNKNOWN>";
    std::free(text);
    return message;
}
