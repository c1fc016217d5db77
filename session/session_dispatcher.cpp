/*
 * Builds a raw stream dispatcher from the trace, TLS and transport settings and returns it owned
 * by a shared pointer.
 */
#include "session/session_dispatcher.h"

#include "stream/stream_dispatcher.h"

boost::shared_ptr<hessiancln::ICallDispatcher> makeSessionStreamDispatcher(const CDispatcherSettings& settings) {
    return boost::shared_ptr<hessiancln::ICallDispatcher>(new hessiancln::CRawStreamDispacher(
        true, static_cast<std::uint64_t>(settings.traceLevel), settings.traceFile.c_str(), settings.tls,
        settings.transport));
}
