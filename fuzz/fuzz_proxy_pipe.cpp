// The proxy's pipe request reader: the input is what the library writes on
// the request pipe (operation codes and their fields), read from memory by
// the proxy's own request handlers, one request after another as its request
// loop serves them; replies go nowhere. The session behind the handlers
// talks to a KV-Relay kept in memory, so well-formed requests run whole
// sessions: log-on, backup, restore, catalogue, removal.
//
// This program links the handlers without the proxy's start-up and logging
// units and provides two of their functions itself: a pipe failure, which
// ends the proxy, ends the run instead, and no log4cplus appender is made
// for the trace file a request names (the fuzz build writes no trace file
// either).
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/make_shared.hpp>

#include "canned_relay.h"
#include "memory_dispatcher.h"
#include "memory_pipe.h"
#include "oper_handlers.h"
#include "pipe_protocol.h"
#include "proxy_log.h"
#include "session/commander_operations.h"
#include "trace_logging.h"

namespace {

struct CPipeFailure {};

}  // namespace

void ChildError(const char*) { throw CPipeFailure(); }

void init_log4cplus(const std::string&) {}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CCannedRelay relay;
    delete sbt;
    sbt = new CCommanderOperations(
        [&relay](const CDispatcherSettings&) -> boost::shared_ptr<hessiancln::ICallDispatcher> {
            return boost::make_shared<CMemoryDispatcher>(
                [&relay](const std::string& url, const std::string& body) { return relay.answer(url, body); });
        },
        CSessionOptions::proxy());
    CMemoryPipeEnds ends(data, size);
    {
        CDataPipeAccessor pipe(ends.takeReadEnd(), ends.takeWriteEnd());
        try {
            // As the request loop: the terminate code and an unknown code end
            // the proxy, the end of the input is the library going away.
            for (;;) {
                char code = 0;
                if (pipe.read_char(code) <= 0)
                    break;
                const unsigned char operation = static_cast<unsigned char>(code);
                OperationHandler handler = operation == pipe_protocol::kTerminate ? nullptr : findOperation(operation);
                if (handler == nullptr)
                    break;
                handler(pipe);
            }
        } catch (const CPipeFailure&) {
        }
    }
    // The session's objects are released while the relay still answers.
    delete sbt;
    sbt = nullptr;
    return 0;
}
