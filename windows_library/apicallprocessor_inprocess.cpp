#include "apicallprocessor.h"

#include "session/commander_operations.h"
#include "session/session_dispatcher.h"

#include <memory>

// The in-process library's processor performs every KV-Relay step itself.
std::unique_ptr<IKvRelaySession> CApiCallProcessor::makeSessionOperations() {
    return std::make_unique<CCommanderOperations>(&makeSessionStreamDispatcher, CSessionOptions::inProcess());
}
