// One kept TCP or TLS connection of the stream transport, with its own I/O
// thread that owns the socket: it connects, writes queued request frames
// whole and one at a time, reads response frames strictly in turn (their
// checks and buffer in CStreamResponseReader), and runs the completions of
// asynchronous calls. Callers never touch the socket. The start, the
// establishment and the stop are in stream_dispatch_conn_lifetime.cpp, the
// calls, the write queue and the reading in stream_dispatch_conn.cpp.
#pragma once

#include "dispatch/encoded_call.h"
#include "dispatch/invoke_exception.h"
#include "mutex.h"
#include "stream/stream_connection_target.h"
#include "stream/stream_frame.h"
#include "stream/stream_response_reader.h"
#include "stream/stream_socket.h"
#include "stream/transport_settings.h"
#include "thread_annotations.h"
#include "tls/tls_settings.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/function.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace hessiancln {

class CSingleStreamDispatcherConnection : public std::enable_shared_from_this<CSingleStreamDispatcherConnection> {
public:
    // Reply handlers may take the reply's bytes over; error handlers get the
    // failure's text.
    typedef boost::function<void(std::string&)> reply_handler_t;
    typedef boost::function<void(const std::string&)> handler_t;

    // Asynchronous callers wait while more than this many frames are queued.
    static constexpr std::int32_t kMaxQueuedFrames = 15;

    // Builds the connection and starts its I/O thread, which connects in the
    // background; create does not wait for it. With a reply timeout, the TCP
    // connect and the TLS handshake may each take that long; then the
    // connection fails with "No answer from the KV-Relay to the TCP connect
    // in N seconds" (or "... to the TLS handshake ..."). Calls made meanwhile
    // wait; their reply clock starts once the connection is established.
    static std::shared_ptr<CSingleStreamDispatcherConnection> create(
        const CStreamConnectionTarget& target, std::uint64_t traceLevel, const std::string& traceFile,
        const CTlsSettings& tls = CTlsSettings(), const CTransportSettings& transport = CTransportSettings());
    virtual ~CSingleStreamDispatcherConnection();
    CSingleStreamDispatcherConnection(const CSingleStreamDispatcherConnection&) = delete;
    CSingleStreamDispatcherConnection& operator=(const CSingleStreamDispatcherConnection&) = delete;

    // Blocks until the reply arrives or the connection fails (then raises a
    // copy of the stored error). Must not be called from a completion handler.
    // The call is taken over; its frame, and with it the call's owner, is
    // dropped once written (or once the connection has failed).
    void SendRequest(const std::string& url, CEncodedCall call, std::string& reply)
        EXCLUDES(m_mtxState, m_mtxQueue);
    // Returns once the call is queued, after waiting while 16 frames are
    // queued for writing. Exactly one of the handlers is called later, on the
    // I/O thread, or the error handler at once on this thread when the
    // connection has already failed. A known CRC-32 of the body spares the
    // frame its own pass over it. The call is taken over: a caller that moves
    // it in has its body sent without a copy.
    void asyncSendRequest(const std::string& url, CEncodedCall call, const reply_handler_t& replyHandler,
                          const handler_t& errorHandler) EXCLUDES(m_mtxState, m_mtxQueue);
    // Stops the I/O thread (outstanding calls fail with "Stream connection
    // terminated"), joins it and releases the socket and buffers; a
    // connection still connecting or in its handshake ends at once (only a
    // name resolution in progress is waited for). Over TLS the peer gets a
    // close_notify where it can leave at once. Called from the I/O thread
    // itself it only asks the thread to stop.
    void WaitForStop() EXCLUDES(m_mtxState, m_mtxJoin);
    // False once connecting has failed (nothing was established) or the
    // connection was stopped; a connection that failed after it was
    // established stays "open" and keeps failing its calls.
    bool is_open() const { return m_bOpen.load(); }

private:
    // Guarded by m_mtxState (the analysis cannot name another object's
    // mutex on these fields).
    struct CSyncCall {
        bool bDone = false;
        std::string sReply;
    };

    CSingleStreamDispatcherConnection(const CStreamConnectionTarget& target, std::uint64_t traceLevel,
                                      const std::string& traceFile, const CTlsSettings& tls,
                                      const CTransportSettings& transport);

    // The steps of establishing a connection that a timer bounds.
    enum class EEstablishStep { none, connect, handshake };

    void IOProcessingThread();
    // Creates the socket and starts connecting; false (the connection has
    // failed) when the TLS context or the socket cannot be made. The connect
    // and the handshake then run on the I/O context, each bounded by the
    // reply timeout, so stopping the context ends them at once.
    bool startConnecting();
    void connectComplete(const boost::system::error_code& ec);
    void handshakeComplete(const boost::system::error_code& ec);
    // Starts reading and writes the frames queued while connecting.
    void connectionEstablished() EXCLUDES(m_mtxQueue);
    void startEstablishTimer(EEstablishStep step);
    void establishTimedOut(EEstablishStep step);
    void runUntilStopped() EXCLUDES(m_mtxState, m_mtxQueue);
    void drainAfterStop();
    bool onIoThread() const { return std::this_thread::get_id() == m_ioThreadId.load(); }

    void enqueueSendRequest(CStreamFrame::CPendingRequest& request, const std::shared_ptr<CSyncCall>& call)
        EXCLUDES(m_mtxQueue);
    void enqueueAsyncSendRequest(CStreamFrame::CPendingRequest& request, const reply_handler_t& replyHandler,
                                 const handler_t& errorHandler) EXCLUDES(m_mtxState, m_mtxQueue);
    std::int32_t prepareRequest(CStreamFrame::CPendingRequest& request);
    // Gives back `count` write queue slots taken by callers (frames written,
    // dropped, or never queued) and wakes the callers waiting for room.
    void releaseQueueSlots(std::int32_t count) REQUIRES(m_mtxQueue);
    void releaseQueueSlot() EXCLUDES(m_mtxQueue);
    void appendToWriteQueue(CStreamFrame::CPendingRequest&& request) EXCLUDES(m_mtxQueue);
    void startWriting(bool writeCompleted) EXCLUDES(m_mtxQueue);
    // Fails the connection with the write's error and closes the socket.
    void writeFailed(const boost::system::error_code& ec) EXCLUDES(m_mtxState, m_mtxQueue);

    void startHeaderRead();
    void readResponseHeaderComplete(const boost::system::error_code& ec, std::size_t bytes);
    void readResponseDataComplete(const boost::system::error_code& ec, std::size_t bytes);
    // Reads the next step of the current response's data and checksum.
    void readResponseStep();
    void dataReceived(const std::shared_ptr<CSyncCall>& call, std::string& data) EXCLUDES(m_mtxState);

    // The reply timeout. When a call is registered and nothing was waiting
    // before, the clock starts; every read that receives something starts it
    // again. The timer fails the connection once the clock has run the whole
    // timeout with calls still waiting. The clock is a time stamp, so a
    // reply costs no timer operation.
    void callRegistered(bool firstWaiting);
    void restartReplyClock() { m_tReplyClock = std::chrono::steady_clock::now(); }
    void armReplyTimer();
    void replyTimerExpired(const boost::system::error_code& ec);

    // Marks the connection failed with the text (only the first failure
    // counts), wakes every waiter and calls every registered error handler in
    // ascending id order. Runs on the I/O thread; takes no lock while a
    // handler runs.
    void failConnection(const std::string& text) EXCLUDES(m_mtxState, m_mtxQueue);
    void callHandlerSafely(const handler_t& handler, const std::string& text, const char* what);
    void traceLine(const std::string& line) const;
    void traceEntryExit(const char* line) const;

    const CStreamConnectionTarget m_target;
    const std::uint64_t m_nTraceLevel;
    const std::string m_strTraceFile;
    const CTlsSettings m_tlsSettings;
    const CTransportSettings m_transportSettings;

    // Everything below the I/O context, unless said otherwise, is used only by
    // the I/O thread (or by WaitForStop after it has joined that thread).
    boost::asio::io_context m_ioContext;
    std::unique_ptr<boost::asio::ssl::context> m_pTlsContext;
    std::unique_ptr<CStreamSocket> m_pConnection;
    std::atomic<bool> m_bOpen{true};

    // The I/O thread holds a reference to this object while it runs, so the
    // object outlives every handler it runs.
    CMutex m_mtxJoin;
    std::thread m_ioThread GUARDED_BY(m_mtxJoin);
    std::atomic<std::thread::id> m_ioThreadId{};

    // Lock order: m_mtxState before m_mtxQueue.
    // m_mtxState guards the fields below it and every CSyncCall; m_cvState
    // wakes synchronous callers. Work is posted to the I/O context only under
    // m_mtxState and only while not failed, so the thread's final drain sees
    // all of it.
    mutable CMutex m_mtxState ACQUIRED_BEFORE(m_mtxQueue);
    CCondVar m_cvState;
    bool m_bFailed GUARDED_BY(m_mtxState) = false;
    std::atomic<bool> m_bFailedFlag{false};  // copy of m_bFailed readable under m_mtxQueue
    invoke_exception m_errStored GUARDED_BY(m_mtxState);
    bool m_bRunning GUARDED_BY(m_mtxState) = false;
    bool m_bStopRequested GUARDED_BY(m_mtxState) = false;

    std::int32_t m_nRequestId = 0;  // I/O thread only

    // m_mtxQueue guards the write queue and its count; m_cvQueue wakes
    // asynchronous callers waiting for room. The first frame is the one being
    // written; it stays in the queue until its write completes.
    CMutex m_mtxQueue;
    CCondVar m_cvQueue;
    // m_nQueuedFrames counts frames from the moment a caller takes a slot
    // until their write completes (or they are dropped after a failure), so
    // the bound on waiting frames is exact. m_bWriting: a write is outstanding.
    std::int32_t m_nQueuedFrames GUARDED_BY(m_mtxQueue) = 0;
    std::list<CStreamFrame::CPendingRequest> m_lWriteQueue GUARDED_BY(m_mtxQueue);
    bool m_bWriting GUARDED_BY(m_mtxQueue) = false;
    // The parts of the frame being written (I/O thread only).
    std::vector<boost::asio::const_buffer> m_vWriteParts;

    // I/O thread only, like everything below.
    // One reply handler per call waiting for its reply, from the moment its
    // frame is queued.
    std::map<std::int32_t, reply_handler_t> m_mapReplyHandlers;
    std::map<std::int32_t, handler_t> m_mapErrorHandlers;

    // Established: the connect (and the handshake) succeeded. Until then
    // frames wait in the write queue and no reply clock runs; the
    // establish timer bounds the step in m_eEstablishStep by the reply
    // timeout instead (not armed when it is 0).
    bool m_bEstablished = false;
    EEstablishStep m_eEstablishStep = EEstablishStep::none;
    boost::asio::steady_timer m_establishTimer{m_ioContext};

    // The reply timer runs while calls wait on an established connection
    // and the timeout is not 0; m_tReplyClock is when the clock last
    // started.
    boost::asio::steady_timer m_replyTimer{m_ioContext};
    bool m_bReplyTimerArmed = false;
    std::chrono::steady_clock::time_point m_tReplyClock;

    // The response being read: its head, its buffer and their checks. A
    // reply handler may take the buffer's string over; otherwise its capacity
    // stays for the next response.
    CStreamResponseReader m_responseReader;

    friend class CStreamConnectionProbe;  // tests look at the buffer and shut the socket down
};

}  // namespace hessiancln
