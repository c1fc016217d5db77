// The stream client's response reading: a loopback peer answers a kept
// connection with the fuzzed bytes (then its end of file) while two calls
// are outstanding, one asynchronous (request id 1) and one blocking (id 2),
// so the response head, the data length, the CRC-32 check and the matching
// of answers to calls all read fuzzed input. An input whose responses
// announce a buffer between 16 MiB and the client's bound is skipped: the
// client sizes its buffer to the announced length before it reads the data,
// which under AddressSanitizer takes seconds per 100 MiB and would leave the
// fuzzer a handful of runs a minute for a path that small lengths cover.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "hessian_serialize.h"
#include "loopback_responder.h"
#include "stream_dispatch_conn.h"
#include "stream_frame.h"

using hessiancln::CSingleStreamDispatcherConnection;
using hessiancln::CStreamFrame;

namespace {

std::string keepAliveCall() {
    std::string body;
    hessianser::write_remote_call_start("keepAlive", body);
    hessianser::write_remote_call_end(body);
    return body;
}

constexpr std::int64_t kLargestBufferRun = std::int64_t(16) << 20;

// True when one of the responses the client would read from data announces
// more than kLargestBufferRun but no more than the client accepts.
bool announcesALargeBuffer(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    while (size - at >= CStreamFrame::kResponseHeaderSize && CStreamFrame::isResponseHeader(data + at)) {
        const std::int64_t length = CStreamFrame::responseLength(data + at);
        if (length > kLargestBufferRun && length <= CSingleStreamDispatcherConnection::kMaxResponseLength)
            return true;
        const std::size_t after = size - at - CStreamFrame::kResponseHeaderSize;
        if (length < 0 || after < CStreamFrame::kChecksumSize ||
            static_cast<std::uint64_t>(length) > after - CStreamFrame::kChecksumSize)
            return false;  // the client stops reading here
        at += CStreamFrame::kResponseHeaderSize + static_cast<std::size_t>(length) + CStreamFrame::kChecksumSize;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static CLoopbackResponder peer;
    static const std::string body = keepAliveCall();
    static const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/sbt/session/1";
    if (announcesALargeBuffer(data, size))
        return -1;  // not kept in the corpus either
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
