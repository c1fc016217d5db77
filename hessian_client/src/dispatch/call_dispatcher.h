// The transport interface between a Hessian client object and the network:
// a synchronous send that every transport implements, and a default
// asynchronous send served by a lazily started pool of four workers over a
// queue of at most 16 calls. Never holds the queue lock while a transport call
// or a completion handler runs.
#pragma once

#include "dispatch/encoded_call.h"
#include "mutex.h"
#include "thread_annotations.h"

#include <boost/function.hpp>

#include <cstdint>
#include <list>
#include <string>
#include <thread>
#include <vector>

namespace hessiancln {

// One queued asynchronous call; everything is a copy of the caller's objects.
struct _tag_async_req_info {
    std::string url;
    std::string body;
    boost::function<void(std::string&)> replyHandler;        // gets the reply body
    boost::function<void(const std::string&)> errorHandler;  // gets the error text
};

class ICallDispatcher {
public:
    // Gets the reply body; it may take the bytes over (swap them out), as the
    // transport does not use the string after the handler returns.
    typedef boost::function<void(std::string&)> reply_handler_t;
    typedef boost::function<void(const std::string&)> error_handler_t;

    static const int kWorkerCount = 4;
    // A caller of asyncSendRequest waits while more calls than this are queued.
    static const int kMaxQueuedBeforeWait = 15;

    // Stores the trace settings; starts no thread.
    ICallDispatcher(std::uint64_t traceLevel, const char* traceFile);
    // Stops the pool and fails the calls still queued (see stopAsyncProcessing).
    virtual ~ICallDispatcher();
    ICallDispatcher(const ICallDispatcher&) = delete;
    ICallDispatcher& operator=(const ICallDispatcher&) = delete;

    // Carries the call's body to url and returns the reply body; blocks the
    // caller. Failures are raised as exceptions derived from std::exception.
    // The call is taken over as by asyncSendRequest: its owner is dropped
    // once nothing reads the body any more.
    virtual std::string sendRequest(const std::string& url, CEncodedCall call) = 0;

    // Queues the call (waiting for room while the queue is full) and returns.
    // Later, on a worker thread, the reply handler is called with the reply,
    // or the error handler with the failure's text (both, in that order, when
    // the reply handler raises). Once destruction has begun the error handler
    // gets "Call dispatcher stopped" at once, on this thread. The call is
    // taken over, so a transport that sends its body as it is need not copy
    // it; a transport that checksums what it sends may use the call's CRC.
    virtual void asyncSendRequest(const std::string& url, CEncodedCall call, reply_handler_t replyHandler,
                                  error_handler_t errorHandler) EXCLUDES(m_mtxQueue);

    // Drops whatever connections the transport keeps; nothing here.
    virtual void closeConnection();

    // Splits an "http://" or "https://" URL into TLS flag, host, path (from the
    // first "/" on, "/" when absent) and port (443 or 80 unless the host gives
    // one). Raises invoke_exception for another scheme or a bad port.
    static void parseURL(const char* url, bool& ssl, std::string& host, std::string& path, unsigned int& port);

protected:
    // Sets the stopping flag, joins the workers (each finishes the call it is
    // executing, handlers included) and then calls the error handler of every
    // still-queued call with "Call dispatcher destroyed", in queue order.
    // A transport that uses the pool must call this first in its own
    // destructor, so that no worker runs sendRequest on a half-destroyed
    // object. Calling it again does nothing.
    void stopAsyncProcessing() EXCLUDES(m_mtxQueue);

    // Worker loop: takes calls in queue order until stopping is set.
    void AsyncProcessingThread() EXCLUDES(m_mtxQueue);

    // For tests of transports: whether destruction has begun, and the number of
    // calls waiting in the queue.
    bool isStopping() const EXCLUDES(m_mtxQueue);
    int queuedAsyncCount() const EXCLUDES(m_mtxQueue);

    const std::uint64_t m_nTraceLevel;  // fixed at construction
    const std::string m_strTraceFile;   // fixed at construction

private:
    void startWorkersLocked() REQUIRES(m_mtxQueue);

    // m_mtxQueue guards the queue, its count, the two flags and the workers.
    // No other lock is taken while it is held. One condition variable serves
    // both callers waiting for room and workers waiting for work: the two
    // never wait at the same time.
    mutable CMutex m_mtxQueue;
    CCondVar m_cvQueue;
    std::list<_tag_async_req_info> m_lAsyncRequest GUARDED_BY(m_mtxQueue);
    int m_nAsyncRequestCount GUARDED_BY(m_mtxQueue) = 0;  // always m_lAsyncRequest.size()
    bool m_bThreadsStarted GUARDED_BY(m_mtxQueue) = false;
    bool m_bStopping GUARDED_BY(m_mtxQueue) = false;
    // Started by the first asynchronous call; taken out and joined by
    // stopAsyncProcessing on the destroying thread.
    std::vector<std::thread> m_workers GUARDED_BY(m_mtxQueue);
    bool m_bStopped = false;  // touched only by stopAsyncProcessing on the destroying thread, without the lock
};

}  // namespace hessiancln
