// For the keep-alive test only: the SBT library as libvqk_ora_sbt.so puts it
// together, but its sessions start the proxy built with the short idle
// interval (VQK_SHORTIDLE_PROXY) instead of the installed one.
#include "context_wrappers.h"
#include "proxy_operations.h"

#include <memory>

namespace {

std::unique_ptr<IKvRelaySession> makeShortIdleProxySession() {
    return std::make_unique<CProxyOperations>(VQK_SHORTIDLE_PROXY);
}

const CKvRelaySessionInstaller g_installer(&makeShortIdleProxySession);

}  // namespace
