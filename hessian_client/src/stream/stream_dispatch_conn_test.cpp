/*
 * Runs a stream connection over real loopback sockets, against a scripted frame server or a
 * listener nobody accepts from. A test creates the connection, makes synchronous calls, which
 * return a reply or raise, or asynchronous ones, whose handlers record into a completion list, and
 * then compares order, texts and timing. The server's callback sees a received request and decides
 * on the answer, and a gate can hold it there while the client is observed. Locals are destroyed
 * in reverse order, so what a late handler or a held callback still uses has to be declared before
 * the connection or server using it.
 */
#include "stream/stream_dispatch_conn.h"

#include "crc32.h"
#include "free_port.h"
#include "temp_dir.h"
#include "testing/frame_test_server.h"
#include "testing/stream_connection_probe.h"
#include "testing/stream_test_helpers.h"
#include "testing/test_certificates.h"
#include "testing/test_pki_suite.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using hessiancln::CSingleStreamDispatcherConnection;
using hessiancln::CStreamConnectionProbe;
using hessiancln::CStreamConnectionTarget;
using hessiancln::CStreamResponseReader;
using hessiancln::CTlsSettings;
using stream_testing::CCompletion;
using stream_testing::CCompletions;
using stream_testing::CGate;
using stream_testing::eventually;
using transport_testing::CFrameServerConnection;
using transport_testing::CFrameServerOptions;
using transport_testing::CFrameTestServer;
using transport_testing::CReceivedRequest;
using transport_testing::makeResponseFrame;

namespace {

// Carries no port: the connection goes where its target says, and the URL only travels inside the
// request.
const std::string kUrl = "http://127.0.0.1/private";

// Returns while the connect is still under way, because create only starts the I/O thread. Calls
// made at once are kept until the connection is established, or fail with its error, so tests need
// not wait before sending.
std::shared_ptr<CSingleStreamDispatcherConnection> connectTo(unsigned short port, bool tls = false,
                                                             const std::string& host = "127.0.0.1",
                                                             const CTlsSettings& settings = CTlsSettings()) {
    return CSingleStreamDispatcherConnection::create(CStreamConnectionTarget(tls, host, port), 0, "", settings);
}

// The one value bounds the TCP connect, the TLS handshake and the wait for replies. The timer is
// set anew for the handshake, so each of the two steps gets the full period; 0 sets no timer.
std::shared_ptr<CSingleStreamDispatcherConnection> connectWithReplyTimeout(unsigned short port,
                                                                           std::uint32_t seconds,
                                                                           bool tls = false) {
    hessiancln::CTransportSettings transport;
    transport.m_nReplyTimeoutSeconds = seconds;
    return CSingleStreamDispatcherConnection::create(CStreamConnectionTarget(tls, "127.0.0.1", port), 0, "",
                                                     CTlsSettings(), transport);
}

// Tests compare this text whole, so it has to match the connection's wording exactly, including "1
// seconds" for a timeout of 1.
std::string noReplyText(std::uint32_t seconds) {
    return "No reply from the KV-Relay in " + std::to_string(seconds) + " seconds";
}

// The step has to be "TCP connect" or "TLS handshake", the two names the connection puts into its
// text when establishing times out.
std::string noAnswerText(const char* step, std::uint32_t seconds) {
    return std::string("No answer from the KV-Relay to the ") + step + " in " + std::to_string(seconds) +
           " seconds";
}

// A loopback listener nobody accepts from: the kernel completes TCP
// connects into its backlog, and nothing ever answers what a client sends,
// as with a KV-Relay that was stopped.
class CUnansweredListener {
public:
    // Port 0 lets the kernel pick a free port, which port() reads back. The backlog selects the
    // scenario: 16 leaves room for a client's TCP connect to complete, while 0 lets a few connects
    // fill the queue so that a later one hangs.
    explicit CUnansweredListener(int backlog) {
        const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
        m_acceptor.open(endpoint.protocol());
        m_acceptor.bind(endpoint);
        m_acceptor.listen(backlog);
    }
    // The fillers are plain descriptors that nothing else closes; the acceptor closes itself when
    // the members are destroyed.
    ~CUnansweredListener() {
        for (int fd : m_fillers)
            ::close(fd);
    }
    // A copy would hold the same descriptors and close them a second time.
    CUnansweredListener(const CUnansweredListener&) = delete;
    CUnansweredListener& operator=(const CUnansweredListener&) = delete;

    unsigned short port() const { return m_acceptor.local_endpoint().port(); }

    // Connects until the backlog is full and the kernel drops a connect's
    // SYN, so that any further connect never completes. False, with the
    // reason, when no connect was seen to hang.
    bool fillBacklog(std::string& why) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The attempts are bounded because some kernels never let a connect hang. Linux queues one
        // connection more than the backlog says, so with a backlog of 0 the first connect usually
        // completes and one of the next is left pending.
        for (int i = 0; i < 16; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) {
                why = "no socket";
                return false;
            }
            // Stored before the connect, so that the destructor closes it whichever way the loop
            // is left.
            m_fillers.push_back(fd);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            // The socket is non-blocking, so 0 means the connect was completed on the spot and
            // took a place in the backlog.
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
                continue;
            // EINPROGRESS is the normal answer of a non-blocking connect. Any other error is an
            // outright failure and tells nothing about a full backlog.
            if (errno != EINPROGRESS) {
                why = "a connect failed at once";
                return false;
            }
            pollfd ready{fd, POLLOUT, 0};
            // A connecting socket becomes writable once its connect has ended. Nothing within 500
            // ms, where loopback normally takes far less, means the SYN was dropped; the pending
            // descriptor stays open in m_fillers.
            if (::poll(&ready, 1, 500) == 0)
                return true;  // this one hangs: the backlog is full
        }
        why = "the kernel completed every connect beyond the listener's backlog";
        return false;
    }

private:
    // Never run, since the acceptor is only used synchronously. It is declared before the
    // acceptor, which is built on it and has to be destroyed first.
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor{m_io};
    std::vector<int> m_fillers;
};

// The steady clock keeps the measured time right when the system's wall clock is adjusted during a
// test.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Opens a gate that holds a test server's thread whatever the test's outcome.
struct COpenOnExit {
    // Declare the guard after the gate and after the server whose callback waits on it. It is then
    // destroyed first, and the server's thread is released before the server is torn down.
    CGate& gate;
    ~COpenOnExit() { gate.open(); }
};

// Stops the connection whatever the test's outcome.
struct CStopper {
    // The I/O thread holds a reference of its own, so dropping this pointer would not end the
    // connection. WaitForStop ends the I/O context and joins the thread; calling it again after a
    // test has already done so is harmless.
    std::shared_ptr<CSingleStreamDispatcherConnection> connection;
    ~CStopper() {
        if (connection)
            connection->WaitForStop();
    }
};

// Answering under the request's own id is what lets the connection hand the body back to the call
// that sent it.
void echo(CFrameServerConnection& connection, const CReceivedRequest& request) {
    connection.reply(request.id, request.body);
}

// Builds the 16 bytes in front of a response's data: the tag, the id in 4 bytes and the length in
// 8, both with the highest byte first. Id 3 and length 100 give "@RSP", 00 00 00 03, then seven
// zero bytes and 64 in hex. Nothing ties the length to data that follows, so a test can announce
// whatever it likes.
std::string responseHeader(std::int32_t id, std::int64_t length) {
    std::string header = "@RSP";
    for (int shift = 24; shift >= 0; shift -= 8)
        header += static_cast<char>((static_cast<std::uint32_t>(id) >> shift) & 0xFF);
    // The unsigned cast sends a negative length as its two's-complement bytes: -5 becomes seven
    // bytes FF and then FB.
    for (int shift = 56; shift >= 0; shift -= 8)
        header += static_cast<char>((static_cast<std::uint64_t>(length) >> shift) & 0xFF);
    return header;
}

// Turns the exception of a failed synchronous call into its text, so that tests can compare it
// with what asynchronous calls got. Any other exception type passes through to the caller.
std::string sendExpectingFailure(CSingleStreamDispatcherConnection& connection, const std::string& body) {
    std::string reply;
    try {
        connection.SendRequest(kUrl, body, reply);
    } catch (const hessiancln::invoke_exception& e) {
        return e.what();
    }
    // A non-fatal failure, because the fatal macros return without a value and cannot be used in a
    // function that returns a string.
    ADD_FAILURE() << "call succeeded with reply '" << reply << "'";
    return "";
}

}  // namespace

// Ids are counted per connection and not per thread, URL or kind of call. Each call is finished
// before the next one starts, which fixes the order in which the server records the requests.
TEST(StreamConnection, RequestIdsStartAtOnePerConnectionWhicheverThreadSends) {
    CFrameTestServer server(echo);
    CStopper first{connectTo(server.port())};
    std::string reply;
    first.connection->SendRequest(kUrl, "one", reply);
    EXPECT_EQ(reply, "one");
    std::thread other([&] {
        std::string r;
        first.connection->SendRequest("http://127.0.0.1/other/path", "two", r);
        EXPECT_EQ(r, "two");
    });
    // Joined before the third call, or ids 2 and 3 could be given out in either order.
    other.join();
    CCompletions done;
    first.connection->asyncSendRequest(kUrl, "three", done.reply(0), done.error(0));
    done.waitFor(1);

    CStopper second{connectTo(server.port())};
    second.connection->SendRequest(kUrl, "four", reply);

    const std::vector<CReceivedRequest> requests = server.requests();
    // Fatal, because the loop and the URL check below index the requests.
    ASSERT_EQ(requests.size(), 4u);
    // Pairs of the server's connection index and the request id. {0, 3} is the asynchronous call,
    // and {1, 1} shows the second connection counting from 1 again.
    const std::vector<std::pair<int, std::int32_t>> expected = {{0, 1}, {0, 2}, {0, 3}, {1, 1}};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].connection, expected[i].first) << i;
        EXPECT_EQ(requests[i].id, expected[i].second) << i;
        EXPECT_TRUE(requests[i].checksumOk) << i;
    }
    EXPECT_EQ(requests[1].url, "http://127.0.0.1/other/path");
}

TEST(StreamConnection, RepliesInAnyOrderReachTheirOwnCalls) {
    const int kCalls = 8;
    // Declared before the server, whose callback keeps using it.
    std::vector<CReceivedRequest> held;
    CFrameTestServer server([&](CFrameServerConnection& connection, const CReceivedRequest& request) {
        held.push_back(request);
        // No reply leaves until all eight requests are in, so all eight calls are outstanding
        // together and only the id can tell their replies apart.
        if (static_cast<int>(held.size()) < kCalls)
            return;
        for (auto it = held.rbegin(); it != held.rend(); ++it)  // last asked, first answered
            connection.reply(it->id, "reply:" + it->body);
    });
    CStopper stopper{connectTo(server.port())};
    CCompletions done;
    for (int i = 0; i < kCalls; ++i)
        stopper.connection->asyncSendRequest(kUrl, "call " + std::to_string(i), done.reply(i), done.error(i));
    const std::vector<CCompletion> events = done.waitFor(kCalls);
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) {
        // Events stand in the order of completion. The server answers backwards, so event 0
        // belongs to call 8 - 1 - 0 = 7 and event 7 to call 0.
        EXPECT_EQ(events[i].call, kCalls - 1 - i);
        EXPECT_TRUE(events[i].ok);
        EXPECT_EQ(events[i].text, "reply:call " + std::to_string(events[i].call));
        // Reply handlers run on the connection's own thread, not on the thread that made the call.
        EXPECT_NE(events[i].thread, std::this_thread::get_id());
    }
}

TEST(StreamConnection, EmptyBodyAndEmptyReplyTravelAsZeroLengths) {
    CFrameTestServer server(echo);
    CStopper stopper{connectTo(server.port())};
    // A non-empty start value shows that an empty reply clears the caller's string instead of
    // leaving it as it was.
    std::string reply = "stale";
    stopper.connection->SendRequest(kUrl, "", reply);
    EXPECT_EQ(reply, "");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].bodyLength, 0u);
    EXPECT_TRUE(server.requests()[0].checksumOk);
}

TEST(StreamConnection, LargeRepliesAfterSmallOnesArriveWhole) {
    // 3145745 bytes, far more than one socket read delivers, and no round size. The pattern below
    // repeats only after 256 bytes, so lost or shifted pieces show up in the comparison.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + 3);
    CFrameTestServer server(echo);
    CStopper stopper{connectTo(server.port())};
    // The order matters: long after short and short after long would expose a receive buffer that
    // is not grown or still shows old bytes. The prefix of 1001 bytes follows one of 1000 to
    // change the length by just one.
    for (const std::string& body : {std::string("small"), big, std::string(), std::string(1000, 'x'), big.substr(0, 1001),
                                    big}) {
        std::string reply;
        stopper.connection->SendRequest(kUrl, body, reply);
        // Compared as a boolean so that a mismatch does not print megabytes of both strings.
        EXPECT_TRUE(reply == body) << "reply of " << body.size() << " bytes differs";
    }
}

TEST(StreamConnection, AReplyForAnUnknownIdIsDroppedAndTheConnectionStaysUsable) {
    // The stray reply goes out first, under ids 1001 and 1002 that no call here has. The right
    // reply behind it can be read only if the stray frame's data and checksum were consumed in
    // full.
    CFrameTestServer server([](CFrameServerConnection& connection, const CReceivedRequest& request) {
        connection.reply(request.id + 1000, "stray");
        connection.reply(request.id, request.body);
    });
    CStopper stopper{connectTo(server.port())};
    for (const char* body : {"first", "second"}) {
        std::string reply;
        stopper.connection->SendRequest(kUrl, body, reply);
        EXPECT_EQ(reply, body);
    }
}

// Covers responses that cannot be accepted and streams that end early. In each case the first
// error fails all three outstanding calls with one text, and the connection keeps that text for
// later calls.
TEST(StreamConnection, BadResponsesFailEveryOutstandingCallInIdOrder) {
    // The checksum runs over the id and the length, 12 bytes from behind the 4-byte tag, and then
    // over the data, continuing from the first result.
    const std::uint32_t goodCrc = CCrc32::update(CCrc32::update(0, responseHeader(3, 3).data() + 4, 12), "abc", 3);
    std::string flipped = makeResponseFrame(3, "abc");
    // The frame ends with the checksum, lowest byte last, so flipping the lowest bit of the last
    // byte changes the transmitted value to goodCrc ^ 1 and leaves the data intact.
    flipped.back() = static_cast<char>(flipped.back() ^ 0x01);
    // The reported size is the length plus 4 checksum bytes, rounded up to a multiple of 1024. For
    // the largest length that is 2^63 + 1024 = 9223372036854776832, beyond the signed range, hence
    // the unsigned type. In the same way 2^30 + 1 gives 1073742848 in the case over the limit.
    const std::uint64_t hugeRounded = (std::uint64_t(0x7FFFFFFFFFFFFFFF) + 4 + 1023) / 1024 * 1024;

    struct Case {
        const char* name;
        std::string answer;  // sent once the third request has arrived
        bool closeAfter;
        std::string expected;
    };
    // The hex digits in the status line case are the 16 bytes read as a header, "HTTP/1.1 404
    // Not". The texts of the last three cases tell whether the stream ended in the data or in the
    // header; an end between two frames counts as the header, because a header read is always
    // waiting there.
    const std::vector<Case> cases = {
        {"checksum off by one bit", flipped, false,
         "Response checksums mismatch: " + std::to_string(static_cast<std::int32_t>(goodCrc)) + " != " +
             std::to_string(static_cast<std::int32_t>(goodCrc ^ 1))},
        {"HTTP status line", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false,
         "Remote side did not send a response back. (485454502F312E3120343034204E6F74)"},
        {"negative length", responseHeader(3, -5), false, "Failed to allocate -1 bytes for data receiving"},
        {"length over the limit", responseHeader(3, (std::int64_t(1) << 30) + 1), false,
         "Failed to allocate 1073742848 bytes for data receiving"},
        {"largest length", responseHeader(3, 0x7FFFFFFFFFFFFFFF), false,
         "Failed to allocate " + std::to_string(hugeRounded) + " bytes for data receiving"},
        {"closed inside the data", responseHeader(3, 100) + "0123456789", true,
         "Receive failed (data): End of file (2)"},
        {"closed inside the header", "@RSP\x00\x00", true, "Receive failed (header): End of file (2)"},
        {"closed between frames", "", true, "Receive failed (header): End of file (2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a server and a connection of its own, since a failed connection never
        // recovers.
        CFrameTestServer server([&c](CFrameServerConnection& connection, const CReceivedRequest& request) {
            // Requests 1 and 2 stay unanswered, so that all three calls are outstanding when the
            // bad answer arrives.
            if (request.id != 3)
                return;
            connection.sendRaw(c.answer);
            if (c.closeAfter)
                connection.shutdown();
        });
        CStopper stopper{connectTo(server.port())};
        CCompletions done;
        for (int i = 0; i < 3; ++i)
            stopper.connection->asyncSendRequest(kUrl, "call", done.reply(i), done.error(i));
        const std::vector<CCompletion> events = done.waitFor(3);
        ASSERT_EQ(events.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            // Calls 0, 1 and 2 have the ids 1, 2 and 3, so failing in id order means completing in
            // the order of the calls.
            EXPECT_EQ(events[i].call, i);
            EXPECT_FALSE(events[i].ok);
            EXPECT_EQ(events[i].text, c.expected);
        }
        // Failure is final: later calls fail at once with the same text.
        EXPECT_EQ(sendExpectingFailure(*stopper.connection, "later"), c.expected);
        CCompletions later;
        stopper.connection->asyncSendRequest(kUrl, "later", later.reply(9), later.error(9));
        const std::vector<CCompletion> late = later.waitFor(1);
        ASSERT_EQ(late.size(), 1u);
        EXPECT_FALSE(late[0].ok);
        EXPECT_EQ(late[0].text, c.expected);
        // A stream that breaks after it was established leaves the open flag set; a failed connect
        // or a stop clears it.
        EXPECT_TRUE(stopper.connection->is_open());
    }
}

TEST(StreamConnection, AsynchronousCallersWaitWhileSixteenFramesAreQueued) {
    // The server reads one request and then stops reading, so frames pile up
    // in the write queue; a 4 MiB frame fills the socket buffers at once.
    CGate release;
    // Bodies are neither kept nor checked, because thirty requests of 4 MiB would cost the server
    // 120 MiB and the time to checksum them.
    CFrameTestServer server([&](CFrameServerConnection& connection, const CReceivedRequest& request) {
        release.wait();
        connection.reply(request.id, "");
    }, [] { CFrameServerOptions o; o.keepBodies = false; o.verifyChecksums = false; return o; }());
    CStopper stopper{connectTo(server.port())};
    const std::string body(4 * 1024 * 1024, 'b');
    const int kCalls = 30;
    std::atomic<int> returned{0};
    CCompletions done;
    std::thread producer([&] {
        for (int i = 0; i < kCalls; ++i) {
            stopper.connection->asyncSendRequest(kUrl, body, done.reply(i), done.error(i));
            ++returned;
        }
    });
    ASSERT_TRUE(eventually([&] { return returned.load() >= 16; }));
    // At most the frames the socket took may have left the queue; everything
    // else holds the producer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Sixteen calls may return because their frames fit the queue. The 3 allows for frames that
    // have already left it for the socket while the server is not reading.
    EXPECT_LE(returned.load(), 16 + 3);
    // The server's callback is still held at the gate, so no call can have been answered.
    EXPECT_EQ(done.count(), 0u);
    // Opened before the join: the producer waits for room in the queue, which appears only once
    // the server reads again.
    release.open();
    producer.join();
    const std::vector<CCompletion> events = done.waitFor(kCalls);
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kCalls));
    for (const CCompletion& event : events)
        EXPECT_TRUE(event.ok) << event.text;
}

TEST(StreamConnection, StoppingFailsOutstandingCallsWithTerminated) {
    CFrameTestServer server(nullptr);  // reads and never answers
    // Held without a stopper because stopping is what is tested here.
    auto connection = connectTo(server.port());
    CCompletions done;
    for (int i = 0; i < 3; ++i)
        connection->asyncSendRequest(kUrl, "wait", done.reply(i), done.error(i));
    // Carries the text out of the waiting thread, so that it is compared on the test's own thread.
    std::promise<std::string> syncFailure;
    std::thread waiter([&] { syncFailure.set_value(sendExpectingFailure(*connection, "sync")); });
    // Three asynchronous calls and one synchronous one. Once the server has seen all four they are
    // truly outstanding, and the stop cannot overtake one that is still being sent.
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 4; }));
    connection->WaitForStop();
    // Returns only because the stop failed the synchronous call; no reply would ever have released
    // it.
    waiter.join();
    EXPECT_EQ(syncFailure.get_future().get(), "Stream connection terminated");
    const std::vector<CCompletion> events = done.waitFor(3);
    ASSERT_EQ(events.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].call, i);
        EXPECT_EQ(events[i].text, "Stream connection terminated");
    }
    EXPECT_FALSE(connection->is_open());
    connection->WaitForStop();  // a second stop does nothing further
}

TEST(StreamConnection, RefusedConnectReportsTheSystemError) {
    // Nothing listens on this port, so the kernel refuses the connect at once.
    const unsigned short port = vqktest_support::freeLoopbackPort();
    auto connection = connectTo(port);
    // 111 is ECONNREFUSED on Linux, and number and message are the system's, which ties this text
    // to that platform.
    const std::string expected =
        "Failed to connect to '127.0.0.1' on port " + std::to_string(port) + ". O/S error 111 (Connection refused)";
    EXPECT_EQ(sendExpectingFailure(*connection, "x"), expected);
    EXPECT_TRUE(eventually([&] { return !connection->is_open(); }));
    CCompletions done;
    // The connect error is stored, so a call made long after it gets the same text through its
    // error handler.
    connection->asyncSendRequest(kUrl, "x", done.reply(0), done.error(0));
    ASSERT_EQ(done.waitFor(1).size(), 1u);
    EXPECT_EQ(done.waitFor(1)[0].text, expected);
    connection->WaitForStop();
}

TEST(StreamConnection, HandlersMayCallBackIntoTheConnectionFromItsThread) {
    // A reply handler keeps a chain of calls going (as a restore does), and
    // an error handler may still call after the failure without hanging.
    std::atomic<int> answered{0};
    // Requests 1 to 20 are echoed. The 21st gets bytes that do not start with the response tag,
    // which fails the connection and starts the error handler.
    CFrameTestServer server([&](CFrameServerConnection& connection, const CReceivedRequest& request) {
        if (++answered <= 20)
            connection.reply(request.id, request.body);
        else
            connection.sendRaw("garbage garbage garbage");
    });
    CStopper stopper{connectTo(server.port())};
    auto connection = stopper.connection;
    CCompletions done;
    // Captures itself by reference in order to chain calls, so it has to stay alive until the last
    // handler has run. The wait for all events below takes care of that.
    std::function<void(int)> next = [&](int i) {
        connection->asyncSendRequest(
            kUrl, std::to_string(i),
            [&, i](const std::string& data) {
                done.add(i, true, data);
                // Runs on the I/O thread inside the reply handler. If sending from there waited
                // for that same thread, the chain would hang at its first step.
                next(i + 1);
            },
            [&, i](const std::string& text) {
                done.add(i, false, text);
                // Made while the connection is being failed. It has to be refused with the stored
                // text instead of waiting for a reply or for room in the queue.
                connection->asyncSendRequest(kUrl, "after", done.reply(100), done.error(100));
            });
    };
    next(0);
    // Twenty replies, the failure of call 20, and the failure of the call its error handler made:
    // 22 events.
    const std::vector<CCompletion> events = done.waitFor(22);
    ASSERT_EQ(events.size(), 22u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(events[i].ok);
        EXPECT_EQ(events[i].text, std::to_string(i));
    }
    EXPECT_FALSE(events[20].ok);
    // The handler records its own failure before it calls again, so event 100 can only be the
    // last.
    EXPECT_EQ(events[21].call, 100);
    EXPECT_EQ(events[21].text, events[20].text);
    // Only the start is compared; the bytes received follow in hex.
    EXPECT_EQ(events[20].text.rfind("Remote side did not send a response back. (", 0), 0u);
}

TEST(StreamConnection, AReplyHandlerThatRaisesFailsTheConnection) {
    CFrameTestServer server(echo);
    CStopper stopper{connectTo(server.port())};
    CCompletions done;
    // The exception must not escape the I/O thread, where it would end the process. It becomes the
    // connection's failure, and the same call's error handler receives its text.
    stopper.connection->asyncSendRequest(
        kUrl, "x", [](const std::string&) { throw hessiancln::invoke_exception("reply could not be decoded"); },
        done.error(0));
    const std::vector<CCompletion> events = done.waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "reply could not be decoded");
    // The connection itself has failed, not just the one call, so a new call gets the handler's
    // text as well.
    EXPECT_EQ(sendExpectingFailure(*stopper.connection, "y"), "reply could not be decoded");
}

TEST(StreamConnection, RepliesTakenOverByTheirHandlersArriveWholeAcrossReadSteps) {
    // Every handler takes its reply's string over, so each response starts
    // with an empty buffer; sizes around and beyond the read step.
    const std::size_t step = CStreamResponseReader::kResponseReadStep;
    // Four checksum bytes follow the data, so step - 4 ends exactly on a read step and step - 3
    // one byte beyond it. The short and empty replies stand between long ones to show that no size
    // carries over to the next response.
    const std::vector<std::size_t> sizes = {2 * step + 5, 100, 2 * step + 5, 0, step - 4, step - 3, 3 * step};
    CFrameTestServer server(echo);
    CStopper stopper{connectTo(server.port())};
    std::mutex mtx;
    std::vector<std::string> replies;
    CCompletions done;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string body(sizes[i], '\0');
        // The pattern depends on the call as well, so a reply delivered to the wrong call differs
        // even where the sizes are equal, as for calls 0 and 2.
        for (std::size_t j = 0; j < body.size(); ++j)
            body[j] = static_cast<char>(j * 13 + i);
        // This handler takes a non-const string and may keep its content, which spares a copy of a
        // large reply.
        stopper.connection->asyncSendRequest(
            kUrl, body,
            [&, i](std::string& reply) {
                std::lock_guard<std::mutex> lock(mtx);
                // Has an effect only in the first handler; later ones find the vector at its full
                // size.
                replies.resize(sizes.size());
                // The swap leaves an empty string behind, so the connection has to provide new
                // memory for the next response.
                replies[i].swap(reply);
                done.add(static_cast<int>(i), true, "");
            },
            done.error(static_cast<int>(i)));
    }
    const std::vector<CCompletion> events = done.waitFor(sizes.size());
    ASSERT_EQ(events.size(), sizes.size());
    // Still needed after the wait: the last handler records its event while it holds the lock and
    // may not have released it yet.
    std::lock_guard<std::mutex> lock(mtx);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_TRUE(events[i].ok) << events[i].text;
        std::string expected(sizes[i], '\0');
        for (std::size_t j = 0; j < expected.size(); ++j)
            expected[j] = static_cast<char>(j * 13 + i);
        EXPECT_TRUE(replies[i] == expected) << "reply " << i << " of " << sizes[i] << " bytes differs";
    }
}

TEST(StreamConnection, AnAnnouncedLengthCommitsMemoryOnlyAsItsDataArrives) {
    // The server announces the largest response accepted, sends a little of
    // it, stalls, and finally closes.
    const std::size_t step = CStreamResponseReader::kResponseReadStep;
    // Two full read steps and a rest that does not fill a third, so the reader is left waiting in
    // the middle of a step.
    const std::size_t sent = 2 * step + 12345;
    CGate close;
    CFrameTestServer server([&](CFrameServerConnection& connection, const CReceivedRequest& request) {
        connection.sendRaw(responseHeader(request.id, CStreamResponseReader::kMaxResponseLength) +
                           std::string(sent, 'd'));
        // Holds the connection open without sending. Closing now would fail the call before its
        // buffer could be looked at.
        close.wait();
        connection.shutdown();
    });
    CStopper stopper{connectTo(server.port())};
    // If an assertion below ends the test early, this opens the gate before the connection is
    // stopped and the server is destroyed.
    COpenOnExit closeAnyway{close};
    CCompletions done;
    stopper.connection->asyncSendRequest(kUrl, "call", done.reply(0), done.error(0));

    // Whole steps are read as they arrive; the rest waits for more data.
    CStreamConnectionProbe::CResponseBuffer buffer;
    ASSERT_TRUE(eventually([&] {
        return CStreamConnectionProbe::responseBuffer(*stopper.connection, buffer) && buffer.received >= 2 * step;
    })) << "received " << buffer.received;
    EXPECT_LE(buffer.received, sent);
    // The bound allows a buffer that doubles as it grows, but not one sized by the announced
    // length. With two steps received it may hold at most five.
    EXPECT_LE(buffer.capacity, 2 * buffer.received + step) << "the buffer outgrew the data";
    // Gives a reader that grows its buffer without new data the time to show it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(CStreamConnectionProbe::responseBuffer(*stopper.connection, buffer));
    EXPECT_LE(buffer.capacity, 2 * buffer.received + step) << "the stalled response grew the buffer";

    close.open();
    const std::vector<CCompletion> events = done.waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].ok);
    EXPECT_EQ(events[0].text, "Receive failed (data): End of file (2)");
}

TEST(StreamConnection, ABufferSetUpForTheLargestResponseSoFarTakesTheNextInOneRead) {
    // After a whole response of three steps, the next of that size is read
    // into a buffer of its full size at once, even though the previous one
    // was taken over by its handler; a longer one still grows step by step.
    const std::size_t step = CStreamResponseReader::kResponseReadStep;
    // The first response sets the size the connection remembers. The second announces seven steps,
    // so a buffer of about three comes from that memory and not from the announced length.
    const std::size_t large = 3 * step;
    // Outlives the connection: stopping it fails the call still waiting.
    CCompletions done;
    CGate second;
    CFrameTestServer server([&](CFrameServerConnection& connection, const CReceivedRequest& request) {
        if (request.id == 1) {
            connection.reply(request.id, std::string(large, 'a'));
            return;
        }
        second.wait();
        const std::string frame = makeResponseFrame(request.id, std::string(large + 4 * step, 'b'));
        // 16 bytes of header and 1000 of data: enough to start the read of the data, far too
        // little to complete it.
        connection.sendRaw(frame.substr(0, 16 + 1000));  // head and the first bytes only
    });
    CStopper stopper{connectTo(server.port())};
    std::string first;
    stopper.connection->SendRequest(kUrl, "one", first);
    // The first reply has to be complete before the second call, because only a whole response may
    // set the remembered size.
    EXPECT_EQ(first.size(), large);
    stopper.connection->asyncSendRequest(kUrl, "two", done.reply(1), done.error(1));
    second.open();
    CStreamConnectionProbe::CResponseBuffer buffer;
    ASSERT_TRUE(eventually([&] {
        return CStreamConnectionProbe::responseBuffer(*stopper.connection, buffer) && buffer.capacity >= large;
    })) << "capacity " << buffer.capacity;
    // A read counts only once it has filled its buffer. The 1000 bytes that were sent are
    // therefore not in this number yet.
    EXPECT_EQ(buffer.received, 0u) << "the first read takes what the buffer holds";
    // Less than four steps, although seven were announced.
    EXPECT_LT(buffer.capacity, large + step);
}

TEST(StreamConnection, CallsWithoutAReplyFailTheConnectionOnceTheReplyTimeoutHasPassed) {
    struct Case {
        const char* name;
        bool synchronous;
    };
    // One waiting call and several are timed alike: the clock belongs to the connection, and when
    // it runs out all waiting calls fail together.
    for (const Case& c : {Case{"one synchronous call", true}, Case{"three asynchronous calls", false}}) {
        SCOPED_TRACE(c.name);
        CFrameTestServer server(nullptr);  // reads and never answers
        CStopper stopper{connectWithReplyTimeout(server.port(), 1)};
        CCompletions done;
        const auto start = std::chrono::steady_clock::now();
        if (c.synchronous) {
            EXPECT_EQ(sendExpectingFailure(*stopper.connection, "sync"), noReplyText(1));
        } else {
            for (int i = 0; i < 3; ++i)
                stopper.connection->asyncSendRequest(kUrl, "wait", done.reply(i), done.error(i));
            const std::vector<CCompletion> events = done.waitFor(3);
            ASSERT_EQ(events.size(), 3u);
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(events[i].call, i);
                EXPECT_FALSE(events[i].ok);
                EXPECT_EQ(events[i].text, noReplyText(1));
            }
        }
        const double waited = secondsSince(start);
        // Slightly under the full second to leave room for timer and clock granularity. The upper
        // bound is wide and only catches a wait that does not end.
        EXPECT_GE(waited, 0.95);
        EXPECT_LT(waited, 30.0);
        // Failure is final: later calls fail at once with the same text.
        EXPECT_EQ(sendExpectingFailure(*stopper.connection, "later"), noReplyText(1));
    }
}

TEST(StreamConnection, EveryReplyRestartsTheClockWhileAnotherCallWaits) {
    CFrameTestServer server([](CFrameServerConnection& connection, const CReceivedRequest& request) {
        // The call with this body is never answered and stays outstanding while the others come
        // and go.
        if (request.body != "held")
            connection.reply(request.id, request.body);
    });
    CStopper stopper{connectWithReplyTimeout(server.port(), 2)};
    CCompletions held;
    stopper.connection->asyncSendRequest(kUrl, "held", held.reply(0), held.error(0));
    // Replies to other calls keep coming for more than twice the timeout.
    const auto start = std::chrono::steady_clock::now();
    // Pings about 400 ms apart stay well inside the 2 seconds. A clock kept per call would have
    // failed the held call after 2 of these 5 seconds.
    while (secondsSince(start) < 5.0) {
        std::string reply;
        ASSERT_NO_THROW(stopper.connection->SendRequest(kUrl, "ping", reply)) << "replies did not keep it alive";
        EXPECT_EQ(reply, "ping");
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    EXPECT_EQ(held.count(), 0u) << "the waiting call failed while replies arrived";
    const auto lastReply = std::chrono::steady_clock::now();
    const std::vector<CCompletion> events = held.waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, noReplyText(2));
    const double waited = secondsSince(lastReply);
    // The loop ends with a pause of 400 ms, so by this point about 1.6 of the 2 seconds are left;
    // hence 1.5 and not 2.
    EXPECT_GE(waited, 1.5) << "the clock did not start again at the last reply";
    EXPECT_LT(waited, 30.0);
}

TEST(StreamConnection, OnlyCallsWaitingForTheirRepliesAreTimed) {
    struct Case {
        const char* name;
        std::uint32_t timeout;
        int replyDelayMs;  // how long the server takes for each reply
        int idleMs;        // pause between the two calls
    };
    // In the first case no call waits during the pause of 2.5 seconds, so a timeout of 1 second
    // must not strike. In the second a reply takes just as long, but 0 switches the timing off.
    const std::vector<Case> cases = {
        {"an idle connection outlasts the timeout", 1, 0, 2500},
        {"a timeout of 0 waits for a slow reply", 0, 2500, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFrameTestServer server([&c](CFrameServerConnection& connection, const CReceivedRequest& request) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.replyDelayMs));
            connection.reply(request.id, request.body);
        });
        CStopper stopper{connectWithReplyTimeout(server.port(), c.timeout)};
        for (const char* body : {"first", "second"}) {
            std::string reply;
            EXPECT_NO_THROW(stopper.connection->SendRequest(kUrl, body, reply));
            EXPECT_EQ(reply, body);
            std::this_thread::sleep_for(std::chrono::milliseconds(c.idleMs));
        }
    }
}

TEST(StreamConnection, APeerThatStopsReadingFailsTheConnectionAndFreesWaitingCallers) {
    // The server reads one request and then neither reads nor answers, so
    // frames pile up and an asynchronous caller waits for room.
    CGate release;
    CFrameTestServer server([&](CFrameServerConnection&, const CReceivedRequest&) { release.wait(); },
                            [] {
                                // The frames only have to fill the buffers, so the server does not
                                // store or check them.
                                CFrameServerOptions o;
                                o.keepBodies = false;
                                o.verifyChecksums = false;
                                return o;
                            }());
    CStopper stopper{connectWithReplyTimeout(server.port(), 1)};
    const std::string body(4 * 1024 * 1024, 'b');
    const int kCalls = 30;
    CCompletions done;
    std::thread producer([&] {
        for (int i = 0; i < kCalls; ++i)
            stopper.connection->asyncSendRequest(kUrl, body, done.reply(i), done.error(i));
    });
    // All thirty fail with one text: those already sent, those in the queue, those waiting for
    // room and those made afterwards.
    const std::vector<CCompletion> events = done.waitFor(kCalls);
    // The gate is still closed here, so only the failure can have freed a producer that was
    // waiting for room.
    producer.join();
    // Opened before the server is destroyed, since its callback is still waiting.
    release.open();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kCalls));
    for (const CCompletion& event : events) {
        EXPECT_FALSE(event.ok);
        EXPECT_EQ(event.text, noReplyText(1)) << event.call;
    }
}

// A connection whose connect or handshake has had the whole reply timeout
// without an answer: every call fails with the text that names the step,
// within a bound, and later calls fail at once.
void expectEstablishTimeout(unsigned short port, bool tls, const std::string& text, bool staysOpen) {
    CStopper stopper{connectWithReplyTimeout(port, 1, tls)};
    CCompletions done;
    // The I/O thread may have started its timer just before this is taken, so the measured wait
    // can come out a little under a second.
    const auto start = std::chrono::steady_clock::now();
    // Both calls are made while the connection is being established: the asynchronous one is
    // registered and returns, the synchronous one blocks. The timeout has to reach both.
    stopper.connection->asyncSendRequest(kUrl, "async", done.reply(0), done.error(0));
    EXPECT_EQ(sendExpectingFailure(*stopper.connection, "sync"), text);
    const double waited = secondsSince(start);
    EXPECT_GE(waited, 0.95);
    EXPECT_LT(waited, 30.0);
    const std::vector<CCompletion> events = done.waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].ok);
    EXPECT_EQ(events[0].text, text);
    EXPECT_EQ(sendExpectingFailure(*stopper.connection, "later"), text);
    // Only a connection that never got connected is replaced by the next
    // synchronous call of a dispatcher.
    EXPECT_EQ(stopper.connection->is_open(), staysOpen);
}

TEST(StreamConnection, APeerThatNeverAnswersTheHandshakeFailsItOnceTheReplyTimeoutHasPassed) {
    CUnansweredListener peer(16);
    // The backlog has room, so the TCP connect completes and the client waits for an answer to its
    // first TLS message. The connect succeeded, so the open flag stays set.
    expectEstablishTimeout(peer.port(), true, noAnswerText("TLS handshake", 1), true);
}

TEST(StreamConnection, AConnectThatNeverCompletesFailsOnceTheReplyTimeoutHasPassed) {
    CUnansweredListener peer(0);
    std::string why;
    // Skipped where the kernel completes every connect, since the timeout could not be provoked
    // there.
    if (!peer.fillBacklog(why))
        GTEST_SKIP() << "SKIP: no connect that never completes on this system: " << why;
    // No TLS here: the connect itself hangs, and its timeout clears the open flag as a refused
    // connect does.
    expectEstablishTimeout(peer.port(), false, noAnswerText("TCP connect", 1), false);
}

TEST(StreamConnection, StoppingAConnectionStillBeingEstablishedEndsItAtOnce) {
    struct Case {
        const char* name;
        int backlog;
        bool tls;
    };
    const std::vector<Case> cases = {{"in the TLS handshake", 16, true}, {"in the TCP connect", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CUnansweredListener peer(c.backlog);
        std::string why;
        // Only the connect case needs a full backlog; in the handshake case the TCP connect has to
        // get through.
        if (c.backlog == 0 && !peer.fillBacklog(why)) {
            // Printed instead of using GTEST_SKIP, which would end the whole test and mark it
            // skipped although the handshake case has run.
            std::printf("SKIP: %s: no connect that never completes on this system: %s\n", c.name, why.c_str());
            continue;
        }
        // Without a reply timeout nothing bounds the step.
        std::shared_ptr<CSingleStreamDispatcherConnection> connection = connectWithReplyTimeout(peer.port(), 0, c.tls);
        CCompletions done;
        connection->asyncSendRequest(kUrl, "waits", done.reply(0), done.error(0));
        // Long enough for the I/O thread to be well inside the step when the stop comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(done.count(), 0u) << "a reply timeout of 0 gave up";
        const auto start = std::chrono::steady_clock::now();
        // Stops the I/O context in the middle of the step and joins the thread. Draining then
        // closes the socket and runs the handlers that are left, which fails the waiting call.
        connection->WaitForStop();
        EXPECT_LT(secondsSince(start), 10.0);
        const std::vector<CCompletion> events = done.waitFor(1);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_FALSE(events[0].ok);
        // No earlier failure was stored, so the call gets the text that is set when the I/O
        // context ends.
        EXPECT_EQ(events[0].text, "Stream connection terminated");
    }
}

TEST(StreamConnection, AFailedWriteFailsEveryCallOnTheConnectionAtOnce) {
    // The peer neither answers nor closes: only the failed write can end the
    // calls (the reply timeout is far beyond the test's bound).
    CUnansweredListener peer(16);
    // With 60 seconds against the bound of 30 below, a reply timeout cannot be mistaken for the
    // failed write.
    CStopper stopper{connectWithReplyTimeout(peer.port(), 60)};
    CCompletions done;
    stopper.connection->asyncSendRequest(kUrl, "first", done.reply(0), done.error(0));
    ASSERT_TRUE(CStreamConnectionProbe::shutdownSending(*stopper.connection));
    const auto start = std::chrono::steady_clock::now();
    const std::string text = sendExpectingFailure(*stopper.connection, "never leaves");
    EXPECT_LT(secondsSince(start), 30.0);
    // Only the start is fixed; the rest is the system's error.
    EXPECT_EQ(text.rfind("Send failed: ", 0), 0u) << text;
    // The call that went before fails with it.
    const std::vector<CCompletion> events = done.waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].ok);
    // The first call lost nothing itself, but without a working send side the connection fails as
    // a whole, with one text.
    EXPECT_EQ(events[0].text, text);
}

class StreamConnectionTls : public transport_testing::CTestPkiSuite {
protected:
    static CFrameServerOptions trustedServer() {
        CFrameServerOptions options;
        options.certFile = s_pki->trusted.certFile;
        options.keyFile = s_pki->trusted.keyFile;
        return options;
    }
    // The test CA is not among the system's trusted ones, so without this file the server's
    // certificate would be rejected.
    static CTlsSettings trustingClient() {
        CTlsSettings settings;
        settings.m_sCaFile = s_pki->caFile;
        return settings;
    }
};

TEST_F(StreamConnectionTls, ARenegotiationRequestIsRefusedAndFailsTheWaitingCallAtOnce) {
    // A TLS 1.2 server asks for a renegotiation instead of answering; the
    // client's refusal makes it end the connection.
    CFrameServerOptions options = trustedServer();
    // TLS 1.3 has no renegotiation, so the server has to stay on 1.2 to be able to ask for one.
    options.tls12Only = true;
    std::atomic<int> requested{0};
    CFrameTestServer server(
        [&](CFrameServerConnection& connection, const CReceivedRequest& request) {
            // The first request is answered normally and shows that the connection works before
            // the renegotiation is requested.
            if (request.body != "renegotiate")
                return connection.reply(request.id, request.body);
            if (connection.requestRenegotiation())
                ++requested;
        },
        options);
    hessiancln::CTransportSettings transport;
    transport.m_nReplyTimeoutSeconds = 60;  // far beyond the test's bound: a hang shows as that text
    CStopper stopper{CSingleStreamDispatcherConnection::create(
        CStreamConnectionTarget(true, "localhost", server.port()), 0, "", trustingClient(), transport)};
    std::string reply;
    stopper.connection->SendRequest(kUrl, "first", reply);
    EXPECT_EQ(reply, "first");
    const auto start = std::chrono::steady_clock::now();
    const std::string text = sendExpectingFailure(*stopper.connection, "renegotiate");
    EXPECT_LT(secondsSince(start), 30.0);
    // Makes sure the request was really sent, so the test cannot pass on some other error.
    EXPECT_EQ(requested.load(), 1);
    // The client has a header read waiting for the reply, so the end of the connection surfaces
    // there and not in a write.
    EXPECT_EQ(text.rfind("Receive failed (header): ", 0), 0u) << text;
    EXPECT_NE(text.find("handshake failure"), std::string::npos) << text;
}

TEST_F(StreamConnectionTls, AStoppedConnectionEndsWithCloseNotify) {
    CFrameTestServer server(echo, trustedServer());
    std::shared_ptr<CSingleStreamDispatcherConnection> connection =
        connectTo(server.port(), true, "localhost", trustingClient());
    std::string reply;
    connection->SendRequest(kUrl, "hello", reply);
    EXPECT_EQ(reply, "hello");
    // The drain after the stop closes the TLS stream in order. The I/O thread has been joined when
    // this returns, so nothing is sent later.
    connection->WaitForStop();
    // The server notices the end on its own thread, possibly after WaitForStop has returned.
    ASSERT_TRUE(eventually([&] { return server.readEndings().size() == 1; }));
    const boost::system::error_code ending = server.readEndings()[0];
    // Without the alert the server would see the stream truncated.
    EXPECT_EQ(ending, boost::asio::error::eof) << ending.message();
}

TEST_F(StreamConnectionTls, TheServerIsVerifiedAgainstTrustedCasAndTheHostName) {
    // kWrongName is issued by the trusted CA for another host, so only the name check can reject
    // it; kUntrusted is not signed by that CA.
    enum Cert { kTrusted, kWrongName, kUntrusted };
    struct Case {
        const char* name;
        Cert cert;
        std::string host;
        bool verify;
        bool withCa;
        bool succeeds;
    };
    // Each failing row breaks one condition: the CA, the signature or the name. Names match
    // without regard to case, and an address is checked like a name. The last row offers an
    // untrusted certificate and configures no CA, and succeeds only because verification is off.
    const std::vector<Case> cases = {
        {"trusted, by name", kTrusted, "localhost", true, true, true},
        {"trusted, by address", kTrusted, "127.0.0.1", true, true, true},
        {"host name in other case", kTrusted, "LocalHost", true, true, true},
        {"CA not configured", kTrusted, "localhost", true, false, false},
        {"self-signed", kUntrusted, "localhost", true, true, false},
        {"certificate for another name", kWrongName, "localhost", true, true, false},
        {"certificate for another address", kWrongName, "127.0.0.1", true, true, false},
        {"verification switched off", kUntrusted, "localhost", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All three operands are existing objects of one type, so the reference binds to the
        // chosen pair without a copy.
        const transport_testing::CCertificatePair& pair =
            c.cert == kTrusted ? s_pki->trusted : c.cert == kWrongName ? s_pki->wrongName : s_pki->untrusted;
        CFrameServerOptions options;
        options.certFile = pair.certFile;
        options.keyFile = pair.keyFile;
        CFrameTestServer server(echo, options);
        CTlsSettings settings;
        settings.m_bVerifyPeer = c.verify;
        if (c.withCa)
            settings.m_sCaFile = s_pki->caFile;
        CStopper stopper{connectTo(server.port(), true, c.host, settings)};
        const std::string url = "https://" + c.host + ":" + std::to_string(server.port()) + "/private";
        if (c.succeeds) {
            std::string reply;
            stopper.connection->SendRequest(url, "over tls", reply);
            EXPECT_EQ(reply, "over tls");
        } else {
            const std::string text = sendExpectingFailure(*stopper.connection, "x");
            // The number after this prefix comes from the TLS library and is left out of the
            // comparison; the reason is looked for separately.
            EXPECT_EQ(text.rfind("SSL Handshake failed. Error ", 0), 0u) << text;
            EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
        }
    }
}

TEST_F(StreamConnectionTls, APlainServerFailsTheHandshake) {
    CFrameTestServer server(echo);
    CTlsSettings settings;
    settings.m_sCaFile = s_pki->caFile;
    CStopper stopper{connectTo(server.port(), true, "localhost", settings)};
    const std::string text = sendExpectingFailure(*stopper.connection, "x");
    // What the server does with the client's TLS bytes decides the exact error, so only the step
    // that failed is checked.
    EXPECT_EQ(text.rfind("SSL Handshake failed. Error ", 0), 0u) << text;
}

TEST_F(StreamConnectionTls, AnUnreadableCaFileFailsTheConnectionWithItsName) {
    // A working server, so that the failure can only come from the client's settings.
    CFrameTestServer server(echo);
    CTlsSettings settings;
    settings.m_sCaFile = s_dir->file("missing.crt");
    CStopper stopper{connectTo(server.port(), true, "localhost", settings)};
    // The CA file is loaded with the TLS context, before any connect. The failure is stored for
    // the connection, and a call reports it like any other connection error.
    const std::string text = sendExpectingFailure(*stopper.connection, "x");
    EXPECT_EQ(text.rfind("Failed to load CA file '" + settings.m_sCaFile + "': ", 0), 0u) << text;
}
