// libvqk_ora_sbt.so: the SBT library the database loads. Everything it does
// lives in the processor library linked in whole; only the SBT entry points
// (sbtinit and the version-1 calls) are exported. Its KV-Relay sessions run
// in the proxy program, through the pipe exchanges of CProxyOperations.
#include "context_wrappers.h"
#include "proxy_operations.h"

#include <memory>

namespace {

std::unique_ptr<IKvRelaySession> makeProxySession() {
    return std::make_unique<CProxyOperations>();
}

const CKvRelaySessionInstaller g_installer(&makeProxySession);

}  // namespace
