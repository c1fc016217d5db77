// The HTTP transport's response handling: a loopback peer answers the POST
// with the fuzzed bytes and then its end of file; status line, header
// fields, the declared length against its bound and the body are read as
// the transport reads them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "hessian_serialize.h"
#include "http_dispatcher.h"
#include "loopback_responder.h"

namespace {

std::string keepAliveCall() {
    std::string body;
    hessianser::write_remote_call_start("keepAlive", body);
    hessianser::write_remote_call_end(body);
    return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static CLoopbackResponder peer;
    static const std::string body = keepAliveCall();
    static const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/sbt/session/1";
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
