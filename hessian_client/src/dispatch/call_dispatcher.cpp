#include "dispatch/call_dispatcher.h"

#include <strings.h>

#include <cstdlib>
#include <exception>
#include <utility>

#include "dispatch/invoke_exception.h"

namespace hessiancln {

namespace {

const char kStoppedText[] = "Call dispatcher stopped";
const char kDestroyedText[] = "Call dispatcher destroyed";
// Given to the error handler when a transport raises something that is not a
// standard exception, so that the call still completes exactly once.
const char kUnknownFailureText[] = "Call failed with an exception of unknown type";

// Error handlers run on pool threads or in the destructor: whatever they raise
// has nowhere to go, since the call has already been reported as failed.
void callErrorHandler(const ICallDispatcher::error_handler_t& handler, const std::string& text) {
    try {
        if (handler) handler(text);
    } catch (...) {
    }
}

}  // namespace

ICallDispatcher::ICallDispatcher(std::uint64_t traceLevel, const char* traceFile)
    : m_nTraceLevel(traceLevel), m_strTraceFile(traceFile != nullptr ? traceFile : "") {}

ICallDispatcher::~ICallDispatcher() { stopAsyncProcessing(); }

void ICallDispatcher::closeConnection() {}

void ICallDispatcher::asyncSendRequest(const std::string& url, CEncodedCall call, reply_handler_t replyHandler,
                                       error_handler_t errorHandler) {
    CMutexLock lock(m_mtxQueue);
    if (m_bStopping) {
        // The handler may not call back into this dispatcher; it runs outside
        // the lock all the same.
        lock.unlock();
        if (errorHandler) errorHandler(kStoppedText);
        return;
    }
    if (!m_bThreadsStarted) startWorkersLocked();
    // The workers send whole strings; borrowed bytes are copied here, so the
    // caller's owner may go at once.
    _tag_async_req_info record{url, std::move(call.body).take(), std::move(replyHandler), std::move(errorHandler)};
    while (m_nAsyncRequestCount > kMaxQueuedBeforeWait && !m_bStopping)
        m_cvQueue.wait(m_mtxQueue);
    if (m_bStopping) {
        lock.unlock();
        if (record.errorHandler) record.errorHandler(kStoppedText);
        return;
    }
    m_lAsyncRequest.push_back(std::move(record));
    ++m_nAsyncRequestCount;
    m_cvQueue.notifyOne();
}

void ICallDispatcher::startWorkersLocked() {
    m_bThreadsStarted = true;
    m_workers.reserve(kWorkerCount);
    for (int i = 0; i < kWorkerCount; ++i) m_workers.emplace_back(&ICallDispatcher::AsyncProcessingThread, this);
}

void ICallDispatcher::AsyncProcessingThread() {
    for (;;) {
        _tag_async_req_info record;
        {
            CMutexLock lock(m_mtxQueue);
            while (!m_bStopping && m_lAsyncRequest.empty())
                m_cvQueue.wait(m_mtxQueue);
            if (m_bStopping) return;  // queued records are failed by stopAsyncProcessing
            record = std::move(m_lAsyncRequest.front());
            m_lAsyncRequest.pop_front();
            --m_nAsyncRequestCount;
            m_cvQueue.notifyOne();
        }
        try {
            std::string reply = sendRequest(record.url, std::move(record.body));
            if (record.replyHandler) record.replyHandler(reply);
        } catch (const std::exception& e) {
            callErrorHandler(record.errorHandler, e.what());
        } catch (...) {
            callErrorHandler(record.errorHandler, kUnknownFailureText);
        }
    }
}

void ICallDispatcher::stopAsyncProcessing() {
    if (m_bStopped) return;
    m_bStopped = true;
    // Once stopping is set no worker is started any more, so the ones taken
    // out here are all there will be.
    std::vector<std::thread> workers;
    {
        CMutexLock lock(m_mtxQueue);
        m_bStopping = true;
        workers.swap(m_workers);
        m_cvQueue.notifyAll();
    }
    for (std::thread& worker : workers)
        if (worker.joinable()) worker.join();
    std::list<_tag_async_req_info> orphans;
    {
        CMutexLock lock(m_mtxQueue);
        orphans.swap(m_lAsyncRequest);
        m_nAsyncRequestCount = 0;
    }
    for (const _tag_async_req_info& record : orphans) callErrorHandler(record.errorHandler, kDestroyedText);
}

bool ICallDispatcher::isStopping() const {
    CMutexLock lock(m_mtxQueue);
    return m_bStopping;
}

int ICallDispatcher::queuedAsyncCount() const {
    CMutexLock lock(m_mtxQueue);
    return m_nAsyncRequestCount;
}

void ICallDispatcher::parseURL(const char* url, bool& ssl, std::string& host, std::string& path, unsigned int& port) {
    ssl = false;
    const std::string text = url != nullptr ? url : "";
    std::string rest;
    if (strncasecmp(text.c_str(), "https://", 8) == 0) {
        ssl = true;
        port = 443;
        rest = text.substr(8);
    } else if (strncasecmp(text.c_str(), "http://", 7) == 0) {
        port = 80;
        rest = text.substr(7);
    } else {
        throw invoke_exception() << "Invalid URL (does not start with http/https): '" << text << "'";
    }
    const std::size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        path = rest.substr(slash);
        host = rest.substr(0, slash);
    } else {
        path = "/";
        host = rest;
    }
    const std::size_t colon = host.find(':');
    if (colon != std::string::npos) {
        // Leading digits as atoi reads them; a port that does not fit the
        // 16-bit field is refused rather than wrapped to another port.
        const long value = std::strtol(host.c_str() + colon + 1, nullptr, 10);
        if (value <= 0 || value > 65535) throw invoke_exception() << "Invalid port component in host '" << host << "'";
        port = static_cast<unsigned int>(value);
        host.erase(colon);
    }
}

}  // namespace hessiancln
