// vqk_ora_sbt_Windows_64.dll: the SBT library the database loads on Windows.
// Everything it does lives in the processor library linked in whole; the
// module definition file exports only the SBT entry points (sbtinit and the
// version-1 calls). Its KV-Relay sessions run in the host's own process: the
// session core with the in-process options, over the framed stream.
#include "context_wrappers.h"
#include "session/commander_operations.h"
#include "session/session_dispatcher.h"

#include <memory>

namespace {

std::unique_ptr<IKvRelaySession> makeInProcessSession() {
    return std::make_unique<CCommanderOperations>(&makeSessionStreamDispatcher, CSessionOptions::inProcess());
}

const CKvRelaySessionInstaller g_installer(&makeInProcessSession);

}  // namespace
