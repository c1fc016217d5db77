// The transport of every session with the KV-Relay: the framed stream with
// kept connections, made from the session's dispatcher settings. The proxy
// and a host that runs the session in its own process both use it, so both
// speak to the KV-Relay alike.
#pragma once

#include "session/sbtcommander.h"

boost::shared_ptr<hessiancln::ICallDispatcher> makeSessionStreamDispatcher(const CDispatcherSettings& settings);
