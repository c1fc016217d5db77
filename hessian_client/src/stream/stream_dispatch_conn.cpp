// The calls of a stream connection, its write queue, the reading and
// handing on of responses, the reply timeout and the failure that ends every
// call. How the connection starts and stops is in
// stream_dispatch_conn_lifetime.cpp.
#include "stream/stream_dispatch_conn.h"

#include "tracing.h"

#include <boost/asio/post.hpp>

#include <memory>
#include <utility>

namespace hessiancln {

namespace {
const char kClass[] = "CSingleStreamDispatcherConnection::";
}

void CSingleStreamDispatcherConnection::traceLine(const std::string& line) const {
    writeTraceLine(TRACE_PARAM_VALUES(m_nTraceLevel), m_strTraceFile, false, line);
}

void CSingleStreamDispatcherConnection::traceEntryExit(const char* line) const {
    writeTraceLine(TRACE_ENTRY_EXIT(m_nTraceLevel), m_strTraceFile, false, kClass, line);
}

// ---- failing ----------------------------------------------------------------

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
        releaseQueueSlot();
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
        releaseQueueSlot();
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
        releaseQueueSlot();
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
        releaseQueueSlot();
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

void CSingleStreamDispatcherConnection::releaseQueueSlots(std::int32_t count) {
    m_nQueuedFrames -= count;
    m_cvQueue.notifyAll();
}

void CSingleStreamDispatcherConnection::releaseQueueSlot() {
    CMutexLock lock(m_mtxQueue);
    releaseQueueSlots(1);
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
        releaseQueueSlots(1);
    }
    if (m_bFailedFlag.load() && !m_lWriteQueue.empty()) {
        // Nothing will answer these frames any more.
        releaseQueueSlots(static_cast<std::int32_t>(m_lWriteQueue.size()));
        m_lWriteQueue.clear();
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
        m_responseReader.headBuffer(),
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
        m_responseReader.headReceived();
        readResponseStep();
    } catch (const invoke_exception& e) {
        failConnection(e.what());
    }
    traceEntryExit("readResponseHeaderComplete LEAVE");
}

void CSingleStreamDispatcherConnection::readResponseStep() {
    m_pConnection->asyncReadExactly(
        m_responseReader.nextStep(),
        [this](const boost::system::error_code& ec, std::size_t n) { readResponseDataComplete(ec, n); });
}

void CSingleStreamDispatcherConnection::readResponseDataComplete(const boost::system::error_code& ec,
                                                                 std::size_t bytes) {
    if (m_bFailedFlag.load())
        return;
    try {
        if (ec)
            throw invoke_exception() << "Receive failed (data): " << ec.message() << " (" << ec.value() << ")";
        restartReplyClock();
        if (!m_responseReader.stepReceived()) {
            readResponseStep();
            return;
        }
        std::string& data = m_responseReader.verifiedData();
        const std::int32_t id = m_responseReader.responseId();
        const auto found = m_mapReplyHandlers.find(id);
        if (found != m_mapReplyHandlers.end()) {  // an id nobody waits for is dropped
            const reply_handler_t handler = std::move(found->second);
            m_mapReplyHandlers.erase(found);
            if (handler)
                handler(data);
        }
        m_mapErrorHandlers.erase(id);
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


}  // namespace hessiancln
