// The framed stream transport: Hessian calls in "@REQ" frames over one TCP or
// TLS connection per target (TLS flag, host, port), many calls in flight,
// replies matched by request id. Never starts the worker pool of the base;
// its completions run on the connections' I/O threads.
#pragma once

#include "dispatch/call_dispatcher.h"
#include "mutex.h"
#include "stream/stream_connection_target.h"
#include "stream/stream_dispatch_conn.h"
#include "stream/transport_settings.h"
#include "thread_annotations.h"
#include "tls/tls_settings.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace hessiancln {

class CRawStreamDispacher : public ICallDispatcher {
public:
    // keepConnections true: synchronous calls reuse one kept connection per
    // target until closeConnection; false: each synchronous call opens its own
    // connection, stopped after the call. Asynchronous calls always use the
    // kept connections. The TLS settings apply to every "https://" target;
    // the default verifies the server against the system trust store. The
    // transport settings (the reply timeout) apply to every connection; the
    // default waits for ever.
    CRawStreamDispacher(bool keepConnections, std::uint64_t traceLevel, const char* traceFile,
                        const CTlsSettings& tls = CTlsSettings(),
                        const CTransportSettings& transport = CTransportSettings());
    // Stops and drops every connection (outstanding calls fail with "Stream
    // connection terminated").
    ~CRawStreamDispacher() override;

    std::string sendRequest(const std::string& url, CEncodedCall call) override;
    void asyncSendRequest(const std::string& url, CEncodedCall call, reply_handler_t replyHandler,
                          error_handler_t errorHandler) override;
    void closeConnection() override EXCLUDES(m_mtxTable);

private:
    typedef std::shared_ptr<CSingleStreamDispatcherConnection> connection_ptr;

    static CStreamConnectionTarget targetOf(const std::string& url);
    // The kept connection of the target, created when there is none; with
    // replaceClosed, one that never got established is replaced as well.
    connection_ptr keptConnection(const CStreamConnectionTarget& target, bool replaceClosed,
                                  std::uint64_t traceLevel, const std::string& traceFile) EXCLUDES(m_mtxTable);
    void traceEntryExit(const char* line) const;

    const bool m_bKeepConnections;
    const CTlsSettings m_tlsSettings;
    const CTransportSettings m_transportSettings;
    // m_mtxTable guards the table only; it is never held during a call.
    CMutex m_mtxTable;
    std::map<CStreamConnectionTarget, connection_ptr> m_mapConnections GUARDED_BY(m_mtxTable);
};

}  // namespace hessiancln
