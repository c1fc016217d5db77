/*
 * Sends encoded Hessian calls over stream connections picked by the target parsed from the URL.
 * Both send paths work out the target first, so a malformed URL fails before the table or a
 * connection is touched. Synchronous calls take a connection from the shared table or make a
 * private one, depending on the keep flag, while asynchronous calls go through the table in either
 * mode. The lock covers lookup and creation; sending and stopping happen after it is released.
 */
#include "stream/stream_dispatcher.h"

#include "tracing.h"

#include <thread>
#include <utility>

namespace hessiancln {

CRawStreamDispacher::CRawStreamDispacher(bool keepConnections, std::uint64_t traceLevel, const char* traceFile,
                                         const CTlsSettings& tls, const CTransportSettings& transport)
    : ICallDispatcher(traceLevel, traceFile),
      m_bKeepConnections(keepConnections),
      m_tlsSettings(tls),
      m_transportSettings(transport) {}

CRawStreamDispacher::~CRawStreamDispacher() {
    closeConnection();
    stopAsyncProcessing();  // nothing is ever queued there; kept for the order of teardown
}

void CRawStreamDispacher::traceEntryExit(const char* line) const {
    writeTraceLine(TRACE_ENTRY_EXIT(m_nTraceLevel), m_strTraceFile, false, "CRawStreamDispacher::", line);
}

CStreamConnectionTarget CRawStreamDispacher::targetOf(const std::string& url) {
    bool useSsl = false;
    std::string host;
    std::string path;
    unsigned int port = 0;
    parseURL(url.c_str(), useSsl, host, path, port);
    // The path is left out of the key, so URLs that differ just in their path share a connection.
    return CStreamConnectionTarget(useSsl, host, port);
}

// The trace arguments matter only on creation: an entry first made by asyncSendRequest with level
// 0 keeps that level when a traced synchronous call reuses it later.
CRawStreamDispacher::connection_ptr CRawStreamDispacher::keptConnection(const CStreamConnectionTarget& target,
                                                                        bool replaceClosed,
                                                                        std::uint64_t traceLevel,
                                                                        const std::string& traceFile) {
    connection_ptr dropped;  // released outside the lock
    CMutexLock lock(m_mtxTable);
    // For an unknown target operator[] inserts a null pointer, which the creation below fills in.
    // If creation throws, the null entry stays and the next call tries again.
    connection_ptr& entry = m_mapConnections[target];
    // Moving out of the entry leaves it null, so the creation step below also serves replacement.
    if (entry && replaceClosed && !entry->is_open())
        dropped = std::move(entry);
    if (!entry)
        entry = CSingleStreamDispatcherConnection::create(target, traceLevel, traceFile, m_tlsSettings,
                                                          m_transportSettings);
    // The copy is made while the lock is still held and keeps the connection alive for the caller,
    // even if closeConnection empties the table meanwhile.
    return entry;
}

std::string CRawStreamDispacher::sendRequest(const std::string& url, CEncodedCall call) {
    traceEntryExit("sendRequest ENTER");
    const CStreamConnectionTarget target = targetOf(url);
    connection_ptr connection =
        m_bKeepConnections
            ? keptConnection(target, true, m_nTraceLevel, m_strTraceFile)
            : CSingleStreamDispatcherConnection::create(target, m_nTraceLevel, m_strTraceFile, m_tlsSettings,
                                                        m_transportSettings);
    std::string reply;
    try {
        connection->SendRequest(url, std::move(call), reply);
    } catch (...) {
        // A private connection must be stopped after a failed call too. The lambda's copy of the
        // pointer keeps it alive until WaitForStop returns.
        if (!m_bKeepConnections)
            std::thread([connection] { connection->WaitForStop(); }).detach();
        throw;
    }
    if (!m_bKeepConnections)  // the caller does not wait for the stop
        std::thread([connection] { connection->WaitForStop(); }).detach();
    traceEntryExit("sendRequest LEAVE");
    return reply;
}

void CRawStreamDispacher::asyncSendRequest(const std::string& url, CEncodedCall call, reply_handler_t replyHandler,
                                           error_handler_t errorHandler) {
    traceEntryExit("asyncSendRequest ENTER");
    // Connections first made here write no trace lines.
    connection_ptr connection = keptConnection(targetOf(url), false, 0, std::string());
    connection->asyncSendRequest(url, std::move(call), replyHandler, errorHandler);
    traceEntryExit("asyncSendRequest LEAVE");
}

void CRawStreamDispacher::closeConnection() {
    std::map<CStreamConnectionTarget, connection_ptr> connections;
    {
        // Swapping empties the table at once, so the waits below run unlocked and a concurrent
        // call finds no entry and makes a new connection.
        CMutexLock lock(m_mtxTable);
        connections.swap(m_mapConnections);
    }
    for (auto& entry : connections)
        if (entry.second)
            entry.second->WaitForStop();
}

}  // namespace hessiancln
