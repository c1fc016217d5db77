#include "stream/stream_dispatch_conn.h"

#include "tracing.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <new>
#include <utility>

namespace hessiancln {

namespace {
const char kClass[] = "CSingleStreamDispatcherConnection::";
}

std::shared_ptr<CSingleStreamDispatcherConnection> CSingleStreamDispatcherConnection::create(
    const CStreamConnectionTarget& target, std::uint64_t traceLevel, const std::string& traceFile,
    const CTlsSettings& tls, const CTransportSettings& transport) {
    std::shared_ptr<CSingleStreamDispatcherConnection> connection(
        new CSingleStreamDispatcherConnection(target, traceLevel, traceFile, tls, transport));
    CMutexLock lock(connection->m_mtxJoin);
    connection->m_ioThread = std::thread([self = connection]() mutable {
        self->IOProcessingThread();
        self.reset();  // may destroy the object: nothing touches it afterwards
    });
    return connection;
}

CSingleStreamDispatcherConnection::CSingleStreamDispatcherConnection(const CStreamConnectionTarget& target,
                                                                     std::uint64_t traceLevel,
                                                                     const std::string& traceFile,
                                                                     const CTlsSettings& tls,
                                                                     const CTransportSettings& transport)
    : m_target(target),
      m_nTraceLevel(traceLevel),
      m_strTraceFile(traceFile),
      m_tlsSettings(tls),
      m_transportSettings(transport) {}

CSingleStreamDispatcherConnection::~CSingleStreamDispatcherConnection() {
    WaitForStop();
    // Only when the last reference went away on the I/O thread itself, which
    // then ends right after this destructor.
    CMutexLock lock(m_mtxJoin);
    if (m_ioThread.joinable())
        m_ioThread.detach();
}

void CSingleStreamDispatcherConnection::traceLine(const std::string& line) const {
    if (!TRACE_PARAM_VALUES(m_nTraceLevel))
        return;
    file_trace trace(m_strTraceFile, false);
    trace << line << trace::flush;
}

void CSingleStreamDispatcherConnection::traceEntryExit(const char* line) const {
    if (!TRACE_ENTRY_EXIT(m_nTraceLevel))
        return;
    file_trace trace(m_strTraceFile, false);
    trace << kClass << line << trace::flush;
}

// ---- I/O thread -------------------------------------------------------------

void CSingleStreamDispatcherConnection::IOProcessingThread() {
    m_ioThreadId.store(std::this_thread::get_id());
    traceEntryExit("IOProcessingThread ENTER");
    if (startConnecting())
        runUntilStopped();
    drainAfterStop();
    if (m_bEstablished)
        traceEntryExit("IOProcessingThread LEAVE");
}

bool CSingleStreamDispatcherConnection::startConnecting() {
    const bool useTls = m_target.isUsingSSL();
    try {
        m_pTlsContext = useTls ? createClientTlsContext(m_tlsSettings)
                               : std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
        traceLine("boost::asio::ssl::context created");
        m_pConnection = std::make_unique<CStreamSocket>(m_ioContext, *m_pTlsContext, useTls);
    } catch (const std::exception& e) {
        traceLine(std::string("pion::tcp::connection::create EXCEPTION: ") + e.what());
        m_bOpen = false;
        failConnection(e.what());
        return false;
    }
    traceLine("connecting: " + m_target.host() + " port: " + std::to_string(m_target.port()));
    startEstablishTimer(EEstablishStep::connect);
    m_pConnection->asyncConnect(m_target.host(), m_target.port(),
                                [this](const boost::system::error_code& ec) { connectComplete(ec); });
    return true;
}

void CSingleStreamDispatcherConnection::connectComplete(const boost::system::error_code& ec) {
    if (m_bFailedFlag.load())
        return;  // stopped or timed out meanwhile
    if (ec) {
        traceLine("connect: " + std::to_string(ec.value()) + " msg: " + ec.message());
        m_bOpen = false;
        failConnection((invoke_exception() << "Failed to connect to '" << m_target.host() << "' on port "
                                           << m_target.port() << ". O/S error " << ec.value() << " ("
                                           << ec.message() << ")")
                           .what());
        return;
    }
    if (!m_target.isUsingSSL())
        return connectionEstablished();
    startEstablishTimer(EEstablishStep::handshake);
    try {
        m_pConnection->asyncHandshake(m_target.host(), m_tlsSettings,
                                      [this](const boost::system::error_code& hsEc) { handshakeComplete(hsEc); });
    } catch (const std::exception& e) {
        failConnection(e.what());
    }
}

void CSingleStreamDispatcherConnection::handshakeComplete(const boost::system::error_code& ec) {
    if (m_bFailedFlag.load())
        return;
    if (ec) {
        traceLine("SSL Handshake: " + std::to_string(ec.value()) + " msg: " + ec.message());
        failConnection(
            (invoke_exception() << "SSL Handshake failed. Error " << ec.value() << " (" << ec.message() << ")")
                .what());
        return;
    }
    connectionEstablished();
}

void CSingleStreamDispatcherConnection::connectionEstablished() {
    m_eEstablishStep = EEstablishStep::none;
    m_establishTimer.cancel();
    m_bEstablished = true;
    traceLine("issue async_read");
    startHeaderRead();
    // Calls made while connecting waited for this: their frames go out now,
    // and their reply clock starts now.
    if (!m_mapReplyHandlers.empty())
        callRegistered(true);
    bool queued = false;
    {
        CMutexLock lock(m_mtxQueue);
        queued = !m_lWriteQueue.empty();
    }
    if (queued)
        startWriting(false);
}

void CSingleStreamDispatcherConnection::startEstablishTimer(EEstablishStep step) {
    m_eEstablishStep = step;
    if (m_transportSettings.m_nReplyTimeoutSeconds == 0)
        return;
    m_establishTimer.expires_after(std::chrono::seconds(m_transportSettings.m_nReplyTimeoutSeconds));
    m_establishTimer.async_wait([this, step](const boost::system::error_code& ec) {
        // Cancelled, or the step it timed is over.
        if (ec || m_bFailedFlag.load() || m_eEstablishStep != step)
            return;
        establishTimedOut(step);
    });
}

void CSingleStreamDispatcherConnection::establishTimedOut(EEstablishStep step) {
    const char* what = step == EEstablishStep::connect ? "TCP connect" : "TLS handshake";
    const std::string text = (invoke_exception() << "No answer from the KV-Relay to the " << what << " in "
                                                  << m_transportSettings.m_nReplyTimeoutSeconds << " seconds")
                                 .what();
    traceLine(text);
    if (step == EEstablishStep::connect)
        m_bOpen = false;  // nothing was established, as after a refused connect
    failConnection(text);
    // Closing ends the connect or the handshake, so the I/O thread runs out
    // of work and ends.
    m_pConnection->close();
}

void CSingleStreamDispatcherConnection::runUntilStopped() {
    bool run = false;
    {
        CMutexLock lock(m_mtxState);
        run = !m_bStopRequested;
        m_bRunning = run;
    }
    if (run)
        m_ioContext.run();
    {
        CMutexLock lock(m_mtxState);
        m_bRunning = false;
    }
    failConnection("Stream connection terminated");
}

void CSingleStreamDispatcherConnection::drainAfterStop() {
    // The connection has failed, so nothing new is posted. Closing the socket
    // completes outstanding reads and writes; polling then runs them and every
    // call handed over before the failure, whose error handlers get the
    // stored text. Nobody stops the context any more (m_bRunning is false).
    // A TLS peer is told of the end by close_notify where it can be.
    if (m_pConnection)
        m_pConnection->closeOrderly();
    for (;;) {
        m_ioContext.restart();
        if (m_ioContext.poll() == 0)
            break;
    }
}

void CSingleStreamDispatcherConnection::failConnection(const std::string& text) {
    std::string stored;
    {
        CMutexLock lock(m_mtxState);
        if (m_bFailed)
            return;
        m_errStored << text;
        m_bFailed = true;
        m_bFailedFlag = true;
        stored = m_errStored.what();
        m_cvState.notifyAll();
    }
    m_replyTimer.cancel();  // nothing is waited for any more
    m_establishTimer.cancel();
    {
        CMutexLock lock(m_mtxQueue);  // no waiter can miss the flag
    }
    m_cvQueue.notifyAll();
    std::map<std::int32_t, handler_t> handlers;
    handlers.swap(m_mapErrorHandlers);
    for (const auto& entry : handlers)  // ascending request id
        callHandlerSafely(entry.second, stored, "error");
}

void CSingleStreamDispatcherConnection::callHandlerSafely(const handler_t& handler, const std::string& text,
                                                          const char* what) {
    if (!handler)
        return;
    try {
        handler(text);
    } catch (const std::exception& e) {
        // Completions must not raise into the transport; the failure of one
        // must not keep the others from running.
        file_trace trace(m_strTraceFile, false);
        trace << kClass << what << " handler EXCEPTION: " << e.what() << trace::flush;
    }
}

// ---- calls ------------------------------------------------------------------

void CSingleStreamDispatcherConnection::SendRequest(const std::string& url, CEncodedCall body,
                                                    std::string& reply) {
    traceEntryExit("SendRequest ENTER");
    auto call = std::make_shared<CSyncCall>();
    auto request =
        std::make_shared<CStreamFrame::CPendingRequest>(CStreamFrame::buildRequest(url, std::move(body)));
    {
        CMutexLock lock(m_mtxQueue);
        ++m_nQueuedFrames;  // synchronous calls take a slot without waiting for one
    }
    CMutexLock state(m_mtxState);
    if (!m_bFailed) {
        boost::asio::post(m_ioContext, [this, request, call]() { enqueueSendRequest(*request, call); });
    } else {
        CMutexLock lock(m_mtxQueue);
        --m_nQueuedFrames;
        m_cvQueue.notifyAll();
    }
    while (!call->bDone) {  // a reply that arrived wins over a later failure
        if (m_bFailed) {
            invoke_exception failure(m_errStored);
            state.unlock();
            traceEntryExit("SendRequest EXCEPTION");
            throw failure;
        }
        m_cvState.wait(m_mtxState);
    }
    reply = std::move(call->sReply);
    state.unlock();
    traceEntryExit("SendRequest LEAVE");
}

void CSingleStreamDispatcherConnection::asyncSendRequest(const std::string& url, CEncodedCall call,
                                                         const reply_handler_t& replyHandler,
                                                         const handler_t& errorHandler) {
    traceEntryExit("asyncSendRequest ENTER");
    const bool onThread = onIoThread();
    bool reserved = false;
    {
        CMutexLock lock(m_mtxQueue);
        // Only the I/O thread drains the queue, so it never waits for room.
        if (!onThread) {
            while (!m_bFailedFlag.load() && m_nQueuedFrames > kMaxQueuedFrames)
                m_cvQueue.wait(m_mtxQueue);
        }
        if (!m_bFailedFlag.load()) {
            ++m_nQueuedFrames;
            reserved = true;
        }
    }
    if (reserved) {
        auto request =
            std::make_shared<CStreamFrame::CPendingRequest>(CStreamFrame::buildRequest(url, std::move(call)));
        if (onThread) {
            enqueueAsyncSendRequest(*request, replyHandler, errorHandler);
            traceEntryExit("asyncSendRequest LEAVE");
            return;
        }
        CMutexLock state(m_mtxState);
        if (!m_bFailed) {
            boost::asio::post(m_ioContext, [this, request, replyHandler, errorHandler]() {
                enqueueAsyncSendRequest(*request, replyHandler, errorHandler);
            });
            state.unlock();
            traceEntryExit("asyncSendRequest LEAVE");
            return;
        }
        CMutexLock lock(m_mtxQueue);
        --m_nQueuedFrames;
        m_cvQueue.notifyAll();
    }
    std::string failure;
    {
        CMutexLock state(m_mtxState);
        failure = m_errStored.what();
    }
    callHandlerSafely(errorHandler, failure, "error");
    traceEntryExit("asyncSendRequest LEAVE");
}

void CSingleStreamDispatcherConnection::enqueueSendRequest(CStreamFrame::CPendingRequest& request,
                                                           const std::shared_ptr<CSyncCall>& call) {
    if (m_bFailedFlag.load()) {  // the caller sees the failure through the flag
        CMutexLock lock(m_mtxQueue);
        --m_nQueuedFrames;
        m_cvQueue.notifyAll();
        return;
    }
    const std::int32_t id = prepareRequest(request);
    const bool firstWaiting = m_mapReplyHandlers.empty();
    m_mapReplyHandlers[id] = [this, call](std::string& data) { dataReceived(call, data); };
    callRegistered(firstWaiting);
    appendToWriteQueue(std::move(request));
}

void CSingleStreamDispatcherConnection::enqueueAsyncSendRequest(CStreamFrame::CPendingRequest& request,
                                                                const reply_handler_t& replyHandler,
                                                                const handler_t& errorHandler) {
    traceEntryExit("enqueueAsyncSendRequest ENTER");
    if (m_bFailedFlag.load()) {
        std::string failure;
        {
            CMutexLock state(m_mtxState);
            failure = m_errStored.what();
        }
        {
            CMutexLock lock(m_mtxQueue);
            --m_nQueuedFrames;
            m_cvQueue.notifyAll();
        }
        callHandlerSafely(errorHandler, failure, "error");
        return;
    }
    const std::int32_t id = prepareRequest(request);
    const bool firstWaiting = m_mapReplyHandlers.empty();
    m_mapReplyHandlers[id] = replyHandler;
    m_mapErrorHandlers[id] = errorHandler;
    callRegistered(firstWaiting);
    appendToWriteQueue(std::move(request));
    traceEntryExit("enqueueAsyncSendRequest LEAVE");
}

std::int32_t CSingleStreamDispatcherConnection::prepareRequest(CStreamFrame::CPendingRequest& request) {
    traceEntryExit("prepareRequest ENTER");
    m_nRequestId = static_cast<std::int32_t>(static_cast<std::uint32_t>(m_nRequestId) + 1u);
    CStreamFrame::stamp(request, m_nRequestId);
    traceEntryExit("prepareRequest LEAVE");
    return m_nRequestId;
}

// ---- writing ----------------------------------------------------------------

void CSingleStreamDispatcherConnection::appendToWriteQueue(CStreamFrame::CPendingRequest&& request) {
    bool idle = false;
    {
        CMutexLock lock(m_mtxQueue);
        m_lWriteQueue.push_back(std::move(request));
        idle = !m_bWriting;
    }
    // While connecting, frames wait until the connection is established.
    if (idle && m_bEstablished)
        startWriting(false);
}

void CSingleStreamDispatcherConnection::startWriting(bool writeCompleted) {
    traceEntryExit("startWriting ENTER");
    CMutexLock lock(m_mtxQueue);
    if (writeCompleted) {
        m_lWriteQueue.pop_front();
        --m_nQueuedFrames;
        m_cvQueue.notifyAll();
    }
    if (m_bFailedFlag.load() && !m_lWriteQueue.empty()) {
        // Nothing will answer these frames any more.
        m_nQueuedFrames -= static_cast<std::int32_t>(m_lWriteQueue.size());
        m_lWriteQueue.clear();
        m_cvQueue.notifyAll();
    }
    m_bWriting = !m_lWriteQueue.empty();
    if (m_bWriting) {
        m_vWriteParts.clear();
        m_lWriteQueue.front().appendParts<boost::asio::const_buffer>(m_vWriteParts);
        m_pConnection->asyncWriteAll(m_vWriteParts, [this](const boost::system::error_code& ec, std::size_t) {
            if (ec)
                writeFailed(ec);
            startWriting(true);
        });
    }
    traceEntryExit("startWriting LEAVE");
}

void CSingleStreamDispatcherConnection::writeFailed(const boost::system::error_code& ec) {
    // A frame that did not leave is never answered: every call on the
    // connection fails now instead of waiting for its reply. Closing ends
    // the read too. After another failure (a close) nothing is added.
    failConnection((invoke_exception() << "Send failed: " << ec.message() << " (" << ec.value() << ")").what());
    m_pConnection->close();
}

// ---- reading ----------------------------------------------------------------

void CSingleStreamDispatcherConnection::startHeaderRead() {
    m_pConnection->asyncReadExactly(
        boost::asio::buffer(m_aResponseHeader, sizeof m_aResponseHeader),
        [this](const boost::system::error_code& ec, std::size_t bytes) { readResponseHeaderComplete(ec, bytes); });
}

void CSingleStreamDispatcherConnection::readResponseHeaderComplete(const boost::system::error_code& ec,
                                                                   std::size_t bytes) {
    traceEntryExit("readResponseHeaderComplete ENTER");
    if (m_bFailedFlag.load())
        return;  // completed by the close after a failure
    try {
        if (ec)
            throw invoke_exception() << "Receive failed (header): " << ec.message() << " (" << ec.value() << ")";
        restartReplyClock();
        if (!CStreamFrame::isResponseHeader(m_aResponseHeader))
            throw invoke_exception() << "Remote side did not send a response back. ("
                                     << CStreamFrame::headerHex(m_aResponseHeader) << ")";
        m_nCurrentResponseId = CStreamFrame::responseId(m_aResponseHeader);
        m_nCurrentResponseLength = CStreamFrame::responseLength(m_aResponseHeader);
        checkResponseLength(m_nCurrentResponseLength);
        m_nResponseTotal = static_cast<std::size_t>(m_nCurrentResponseLength) + frame_format::kCrcSize;
        m_nResponseReceived = 0;
        readResponseStep();
    } catch (const invoke_exception& e) {
        failConnection(e.what());
    }
    traceEntryExit("readResponseHeaderComplete LEAVE");
}

void CSingleStreamDispatcherConnection::checkResponseLength(std::int64_t dataLength) {
    // Checked before any arithmetic, so a hostile length allocates nothing.
    if (dataLength < 0)
        throw invoke_exception() << "Failed to allocate " << dataLength + 4 << " bytes for data receiving";
    if (dataLength > kMaxResponseLength) {
        const std::uint64_t size = static_cast<std::uint64_t>(dataLength) + frame_format::kCrcSize;
        throw invoke_exception() << "Failed to allocate " << (size + 1023) / 1024 * 1024
                                 << " bytes for data receiving";
    }
}

void CSingleStreamDispatcherConnection::readResponseStep() {
    const std::size_t received = m_nResponseReceived;
    ensureResponseBuffAllocated(std::min(m_nResponseTotal, received + kResponseReadStep));
    // One read fills what the buffer holds (at least one step), so a buffer
    // set up for the whole response takes it in one read.
    const std::size_t end = std::min(m_nResponseTotal, m_sResponseBuff.capacity());
    // Within the capacity: only bytes beyond the previous size are filled.
    m_sResponseBuff.resize(end);
    m_pConnection->asyncReadExactly(boost::asio::buffer(&m_sResponseBuff[received], end - received),
                                    [this, end](const boost::system::error_code& ec, std::size_t n) {
                                        m_nResponseReceived = end;
                                        readResponseDataComplete(ec, n);
                                    });
}

void CSingleStreamDispatcherConnection::ensureResponseBuffAllocated(std::size_t size) {
    if (m_sResponseBuff.capacity() >= size)
        return;
    // Before any data: up to the largest response received whole. Later: at
    // most twice what has arrived, so regrowing copies less than the response
    // itself. Never more than the response needs.
    const std::size_t received = m_nResponseReceived;
    const std::size_t trusted = received == 0 ? m_nLargestResponse : 2 * received;
    const std::size_t capacity = (std::min(m_nResponseTotal, std::max(size, trusted)) + 1023) / 1024 * 1024;
    try {
        if (received == 0)
            std::string().swap(m_sResponseBuff);  // nothing to keep, so nothing is copied
        else
            m_sResponseBuff.resize(received);  // only received bytes are carried over
        m_sResponseBuff.reserve(capacity);
    } catch (const std::exception&) {
        throw invoke_exception() << "Failed to allocate " << capacity << " bytes for data receiving";
    }
}

void CSingleStreamDispatcherConnection::readResponseDataComplete(const boost::system::error_code& ec,
                                                                 std::size_t bytes) {
    if (m_bFailedFlag.load())
        return;
    try {
        if (ec)
            throw invoke_exception() << "Receive failed (data): " << ec.message() << " (" << ec.value() << ")";
        restartReplyClock();
        if (m_nResponseReceived < m_nResponseTotal) {
            readResponseStep();
            return;
        }
        m_nLargestResponse = std::max(m_nLargestResponse, m_nResponseTotal);
        const std::size_t length = static_cast<std::size_t>(m_nCurrentResponseLength);
        const unsigned char* data = reinterpret_cast<const unsigned char*>(m_sResponseBuff.data());
        const std::uint32_t computed = CStreamFrame::responseChecksum(m_aResponseHeader, data, length);
        const std::uint32_t received = CStreamFrame::storedChecksum(data + length);
        if (computed != received)
            throw invoke_exception() << "Response checksums mismatch: " << static_cast<std::int32_t>(computed)
                                     << " != " << static_cast<std::int32_t>(received);
        m_sResponseBuff.resize(length);
        const auto found = m_mapReplyHandlers.find(m_nCurrentResponseId);
        if (found != m_mapReplyHandlers.end()) {  // an id nobody waits for is dropped
            const reply_handler_t handler = std::move(found->second);
            m_mapReplyHandlers.erase(found);
            if (handler)
                handler(m_sResponseBuff);
        }
        m_mapErrorHandlers.erase(m_nCurrentResponseId);
        startHeaderRead();
    } catch (const std::exception& e) {
        // Includes a reply handler that raised: its call then also sees its
        // error handler, like every other outstanding call.
        failConnection(e.what());
    }
}

void CSingleStreamDispatcherConnection::dataReceived(const std::shared_ptr<CSyncCall>& call, std::string& data) {
    CMutexLock lock(m_mtxState);
    call->bDone = true;
    call->sReply.swap(data);  // the caller gets the reply's bytes, not a copy
    m_cvState.notifyAll();
}

// ---- reply timeout ----------------------------------------------------------

void CSingleStreamDispatcherConnection::callRegistered(bool firstWaiting) {
    // While connecting, the connect and handshake bounds apply instead.
    if (m_transportSettings.m_nReplyTimeoutSeconds == 0 || !m_bEstablished)
        return;
    if (firstWaiting)
        restartReplyClock();
    if (!m_bReplyTimerArmed)
        armReplyTimer();
}

void CSingleStreamDispatcherConnection::armReplyTimer() {
    m_bReplyTimerArmed = true;
    m_replyTimer.expires_at(m_tReplyClock + std::chrono::seconds(m_transportSettings.m_nReplyTimeoutSeconds));
    m_replyTimer.async_wait([this](const boost::system::error_code& ec) { replyTimerExpired(ec); });
}

void CSingleStreamDispatcherConnection::replyTimerExpired(const boost::system::error_code& ec) {
    m_bReplyTimerArmed = false;
    // Cancelled by a failure, or nothing waits: the next call arms it again.
    if (ec || m_bFailedFlag.load() || m_mapReplyHandlers.empty())
        return;
    const auto deadline = m_tReplyClock + std::chrono::seconds(m_transportSettings.m_nReplyTimeoutSeconds);
    if (std::chrono::steady_clock::now() < deadline) {  // something arrived meanwhile
        armReplyTimer();
        return;
    }
    const std::string text = (invoke_exception() << "No reply from the KV-Relay in "
                                                  << m_transportSettings.m_nReplyTimeoutSeconds << " seconds")
                                 .what();
    traceLine(text);
    failConnection(text);
    // A silent peer may also hold a write up; closing completes it, so the
    // I/O thread runs out of work and ends.
    m_pConnection->close();
}

// ---- stopping ---------------------------------------------------------------

void CSingleStreamDispatcherConnection::WaitForStop() {
    traceEntryExit("WaitForStop ENTER");
    {
        CMutexLock lock(m_mtxState);
        m_bStopRequested = true;
        if (m_bRunning)
            m_ioContext.stop();
    }
    if (onIoThread()) {
        // The thread cannot join itself; it finishes once the running handler
        // returns and keeps this object alive until then.
        traceEntryExit("WaitForStop LEAVE");
        return;
    }
    {
        CMutexLock lock(m_mtxJoin);
        if (m_ioThread.joinable())
            m_ioThread.join();
        std::string().swap(m_sResponseBuff);
        m_pConnection.reset();
        m_bOpen = false;
    }
    traceEntryExit("WaitForStop LEAVE");
}

}  // namespace hessiancln
