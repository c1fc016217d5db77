// The HTTP(S) transport: each Hessian call is one POST request on a new
// connection, closed after its response. Keeps no state between calls;
// asynchronous calls go through the worker pool of the base.
#pragma once

#include "dispatch/call_dispatcher.h"
#include "tls/tls_settings.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace hessiancln {

class CHttpCallDispatcher : public ICallDispatcher {
public:
    static constexpr std::uint64_t kMaxContentLength = std::uint64_t(1) << 30;
    static constexpr long kResponseTimeoutSeconds = 7200;

    // The TLS settings apply to "https://" URLs; the default verifies the
    // server against the system trust store.
    CHttpCallDispatcher(std::uint64_t traceLevel, const char* traceFile, const CTlsSettings& tls = CTlsSettings());
    // Stops the worker pool before this object becomes unusable.
    ~CHttpCallDispatcher() override;

    std::string sendRequest(const std::string& url, CEncodedCall call) override;

    // Time allowed for the whole response after the request was written
    // (7200 seconds unless changed; tests shorten it).
    void setResponseTimeout(std::chrono::seconds timeout) { m_nResponseTimeoutSeconds = timeout.count(); }

private:
    void traceLine(const std::string& line) const;
    void traceEntryExit(const char* line) const;

    const CTlsSettings m_tlsSettings;
    std::atomic<long long> m_nResponseTimeoutSeconds{kResponseTimeoutSeconds};
};

}  // namespace hessiancln
