// Throughput of the raw stream dispatcher: 1 GiB sent as pipelined
// asynchronous calls of 262144-byte bodies to a loopback frame server that
// answers each with an empty reply, beside a baseline that writes the same
// bytes over a plain loopback socket to a reader that discards them. The
// calls go as the proxy sends its blocks: the body is borrowed, not copied,
// and its CRC-32 is taken by the caller, once per call.
#include "crc32.h"
#include "dispatch/encoded_call.h"
#include "gathered_bytes.h"
#include "stream/stream_dispatcher.h"
#include "testing/frame_test_server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace {

const std::size_t kBodySize = 262144;
const std::size_t kTotal = std::size_t(1) << 30;
const std::size_t kCalls = kTotal / kBodySize;

using Clock = std::chrono::steady_clock;
std::atomic<unsigned long> g_sink{0};  // keeps the checksum from being optimised away

// Processor time (user + system) of the whole process so far, in seconds.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double mibPerSecond(std::size_t bytes, Clock::duration elapsed) {
    return bytes / (1024.0 * 1024.0) / std::chrono::duration<double>(elapsed).count();
}

// Plain socket: the writer sends kTotal bytes in body-sized writes; the time
// runs until the reader has them all. With withChecksum the writer also runs
// the CRC-32 over every block, the one cost the frame format adds that no
// transport can avoid.
double baseline(const std::string& body, bool withChecksum) {
    using tcp = boost::asio::ip::tcp;
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket server(io);
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    client.set_option(tcp::no_delay(true));

    const Clock::time_point start = Clock::now();
    std::thread reader([&] {
        std::vector<char> buffer(kBodySize);
        std::size_t received = 0;
        boost::system::error_code ec;
        while (received < kTotal && !ec)
            received += server.read_some(boost::asio::buffer(buffer), ec);
    });
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < kCalls; ++i) {
        if (withChecksum)
            crc = CCrc32::update(crc, body.data(), body.size());
        boost::asio::write(client, boost::asio::buffer(body));
    }
    reader.join();
    g_sink += crc;
    return mibPerSecond(kTotal, Clock::now() - start);
}

double streamDispatcher(const std::string& body) {
    transport_testing::CFrameServerOptions options;
    options.keepBodies = false;
    options.verifyChecksums = false;
    transport_testing::CFrameTestServer server(
        [](transport_testing::CFrameServerConnection& connection, const transport_testing::CReceivedRequest& request) {
            connection.reply(request.id, "");
        },
        options);
    hessiancln::CRawStreamDispacher dispatcher(true, 0, "");
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/private/channel";
    dispatcher.sendRequest(url, "warm-up");  // connection established before timing

    std::mutex mtx;
    std::condition_variable cv;
    std::size_t completed = 0;
    std::size_t failed = 0;
    auto onReply = [&](const std::string&) {
        std::lock_guard<std::mutex> lock(mtx);
        if (++completed == kCalls)
            cv.notify_all();
    };
    auto onError = [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(mtx);
        ++failed;
        if (++completed == kCalls)
            cv.notify_all();
        std::fprintf(stderr, "call failed: %s\n", text.c_str());
    };

    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < kCalls; ++i) {
        hessianser::CGatheredBytes borrowed;
        borrowed.borrow(body.data(), body.size());  // body outlives every call
        const std::uint32_t crc = CCrc32::update(0, body.data(), body.size());
        dispatcher.asyncSendRequest(url, hessiancln::CEncodedCall(std::move(borrowed), crc, nullptr), onReply,
                                    onError);
    }
    std::unique_lock<std::mutex> lock(mtx);
    cv.wait(lock, [&] { return completed == kCalls; });
    const Clock::duration elapsed = Clock::now() - start;
    return failed ? 0.0 : mibPerSecond(kTotal, elapsed);
}

}  // namespace

int main() {
    const std::string body(kBodySize, '\x5A');
    std::printf("1 GiB as %zu calls of %zu bytes over loopback (CRC-32 on %s)\n", kCalls, kBodySize,
                CCrc32::engine());
    double bestBaseline = 0;
    double bestChecksummed = 0;
    double bestStream = 0;
    for (int round = 1; round <= 3; ++round) {
        double cpu = cpuSeconds();
        const double plain = baseline(body, false);
        const double plainCpu = cpuSeconds() - cpu;
        cpu = cpuSeconds();
        const double checksummed = baseline(body, true);
        const double checksummedCpu = cpuSeconds() - cpu;
        cpu = cpuSeconds();
        const double stream = streamDispatcher(body);
        const double streamCpu = cpuSeconds() - cpu;
        std::printf("round %d: plain socket %.0f MiB/s (%.2f cpu s), plain socket + CRC-32 %.0f MiB/s (%.2f cpu s),"
                    " stream dispatcher %.0f MiB/s (%.2f cpu s), ratio %.2f\n",
                    round, plain, plainCpu, checksummed, checksummedCpu, stream, streamCpu, stream / plain);
        bestBaseline = std::max(bestBaseline, plain);
        bestChecksummed = std::max(bestChecksummed, checksummed);
        bestStream = std::max(bestStream, stream);
    }
    std::printf("best: plain socket %.0f MiB/s, plain socket + CRC-32 %.0f MiB/s, stream dispatcher %.0f MiB/s\n",
                bestBaseline, bestChecksummed, bestStream);
    std::printf("ratio to plain socket %.2f (goal >= 0.80), ratio to plain socket + CRC-32 %.2f (sink %lu)\n",
                bestStream / bestBaseline, bestStream / bestChecksummed, g_sink.load() & 1);
    return 0;
}
