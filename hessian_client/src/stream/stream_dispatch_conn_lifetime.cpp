// How a stream connection starts, is established, runs and stops: its I/O
// thread, the connect and the TLS handshake with the timer that bounds each,
// the run of the I/O context and the drain after it, and WaitForStop. The
// calls, the write queue and the reading are in stream_dispatch_conn.cpp.
#include "stream/stream_dispatch_conn.h"

#include <chrono>
#include <memory>
#include <string>

namespace hessiancln {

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
        m_responseReader.release();
        m_pConnection.reset();
        m_bOpen = false;
    }
    traceEntryExit("WaitForStop LEAVE");
}

}  // namespace hessiancln
