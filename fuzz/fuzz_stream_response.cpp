// The stream client's response reading: a loopback peer answers a kept
// connection with the fuzzed bytes (then its end of file) while two calls
// are outstanding, one asynchronous (request id 1) and one blocking (id 2),
// so the response head, the data length, the CRC-32 check and the matching
// of answers to calls all read fuzzed input.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "loopback_responder.h"
#include "stream/stream_dispatch_conn.h"

using hessiancln::CSingleStreamDispatcherConnection;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static CLoopbackResponder peer;
    static const std::string body = CLoopbackResponder::keepAliveCall();
    static const std::string url = peer.sessionUrl();
    peer.setAnswer(std::string(reinterpret_cast<const char*>(data), size));

    std::shared_ptr<CSingleStreamDispatcherConnection> connection = CSingleStreamDispatcherConnection::create(
        hessiancln::CStreamConnectionTarget(false, "127.0.0.1", peer.port()), 0, "");
    int answered = 0;
    connection->asyncSendRequest(
        url, hessiancln::CEncodedCall(body), [&answered](std::string&) { ++answered; },
        [&answered](const std::string&) { ++answered; });
    std::string reply;
    try {
        connection->SendRequest(url, body, reply);
    } catch (const std::exception&) {
    }
    connection->WaitForStop();
    // Stopping fails whatever is still outstanding: the asynchronous call has
    // had exactly one of its handlers by now.
    if (answered != 1)
        __builtin_trap();
    return 0;
}
