// For tests: a call processor whose KV-Relay session starts the proxy program
// at a path of the test's choosing (a stand-in, or one that is not there),
// with that session's facts at hand. For tests only; never linked into a
// deliverable.
#pragma once

#include "apicallprocessor.h"
#include "proxy_operations.h"

#include <memory>
#include <string>

namespace sbt_test {

class CProxyTestProcessor : public CApiCallProcessor {
public:
    CProxyTestProcessor(const std::string& traceFile, const std::string& proxyPath)
        : CProxyTestProcessor(traceFile, new CProxyOperations(proxyPath)) {}

    // The proxy session's own facts (see CProxyOperations).
    bool isProxyInitialized() const { return m_pProxy->isProxyInitialized(); }
    int getPID() const { return m_pProxy->getPID(); }
    // Runs the session on pipe ends the caller holds the other ends of, in
    // place of starting a proxy.
    void attachProxyPipe(int replyRead, int requestWrite) { m_pProxy->attachPipe(replyRead, requestWrite); }

private:
    CProxyTestProcessor(const std::string& traceFile, CProxyOperations* proxy)
        : CApiCallProcessor(traceFile.c_str(), std::unique_ptr<IKvRelaySession>(proxy)), m_pProxy(proxy) {}

    CProxyOperations* m_pProxy;  // the processor's KV-Relay session, which it owns
};

}  // namespace sbt_test
