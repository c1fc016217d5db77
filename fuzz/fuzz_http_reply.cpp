// The HTTP transport's response handling: a loopback peer answers the POST
// with the fuzzed bytes and then its end of file; status line, header
// fields, the declared length against its bound and the body are read as
// the transport reads them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "http/http_dispatcher.h"
#include "loopback_responder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static CLoopbackResponder peer;
    static const std::string body = CLoopbackResponder::keepAliveCall();
    static const std::string url = peer.sessionUrl();
    peer.setAnswer(std::string(reinterpret_cast<const char*>(data), size));

    hessiancln::CHttpCallDispatcher dispatcher(0, "");
    dispatcher.setResponseTimeout(std::chrono::seconds(10));
    try {
        const std::string reply = dispatcher.sendRequest(url, body);
        (void)reply;
    } catch (const std::exception&) {
    }
    return 0;
}
