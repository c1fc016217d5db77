/*
 * Runs the dispatcher against an in-process frame server that echoes, stays silent or sends a
 * damaged frame, and checks both the results callers get and what the server received. Connection
 * counts show which calls shared a connection, and request ids show their order on it.
 * Asynchronous results are collected in CCompletions under the number given to reply() and
 * error(); the tests wait for them before checking results or server state, because the handlers
 * run on other threads.
 */
#include "crc32.h"
#include "stream/stream_dispatcher.h"

#include "dispatch/invoke_exception.h"
#include "free_port.h"
#include "temp_dir.h"
#include "testing/frame_test_server.h"
#include "testing/stream_test_helpers.h"

#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using hessiancln::CEncodedCall;
using hessiancln::CRawStreamDispacher;
using hessiancln::ICallDispatcher;
using stream_testing::CCompletion;
using stream_testing::CCompletions;
using stream_testing::eventually;
using transport_testing::CFrameServerConnection;
using transport_testing::CFrameTestServer;
using transport_testing::CReceivedRequest;
using transport_testing::makeResponseFrame;

namespace {

// Replying with the request's own id lets the client match the reply, and returning the body lets
// a test tell whose reply it got.
void echo(CFrameServerConnection& connection, const CReceivedRequest& request) {
    connection.reply(request.id, request.body);
}

std::string url(const char* host, unsigned short port, const char* path) {
    return std::string("http://") + host + ":" + std::to_string(port) + path;
}

// Returns the error text of a call that must fail. An unexpected success is recorded as a test
// failure and yields an empty string; exceptions of other types pass through to the test.
std::string failureOf(ICallDispatcher& dispatcher, const std::string& target) {
    try {
        const std::string reply = dispatcher.sendRequest(target, "call");
        ADD_FAILURE() << "call succeeded with reply '" << reply << "'";
    } catch (const hessiancln::invoke_exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(StreamDispatcher, UrlsDifferingInHostCaseOrPathShareOneKeptConnection) {
    CFrameTestServer server(echo);
    CFrameTestServer other(echo);
    CRawStreamDispacher dispatcher(true, 0, "");
    const std::vector<std::string> urls = {url("localhost", server.port(), "/private"),
                                           url("LOCALHOST", server.port(), "/private/session/7"),
                                           url("LocalHost", server.port(), "")};
    for (const std::string& u : urls)
        EXPECT_EQ(dispatcher.sendRequest(u, "body of " + u), "body of " + u);
    CCompletions done;
    // In keep mode the asynchronous call finds the entry the synchronous calls made, so it becomes
    // the fourth request on the same connection.
    dispatcher.asyncSendRequest(urls[1], "async", done.reply(0), done.error(0));
    ASSERT_EQ(done.waitFor(1).size(), 1u);
    // The same host with another port is a different target and needs its own connection.
    EXPECT_EQ(dispatcher.sendRequest(url("localhost", other.port(), "/x"), "other"), "other");

    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_EQ(other.connectionCount(), 1);
    const std::vector<CReceivedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (std::size_t i = 0; i < urls.size(); ++i) {
        EXPECT_EQ(requests[i].url, urls[i]);  // the URL travels exactly as given
        // Ids count up from 1 within a connection, so the three synchronous calls carry 1, 2 and
        // 3.
        EXPECT_EQ(requests[i].id, static_cast<std::int32_t>(i + 1));
    }
}

TEST(StreamDispatcher, AKeptConnectionThatFailedKeepsFailingUntilItIsClosed) {
    // Id 1 is what the first call on a new connection gets, so this frame is matched to that call.
    std::string broken = makeResponseFrame(1, "reply");
    // Flipping a bit leaves the frame's length unchanged, so the damage shows up as a checksum
    // mismatch.
    broken[17] = static_cast<char>(broken[17] ^ 0x40);  // one data bit
    CFrameTestServer server([&](CFrameServerConnection& connection, const CReceivedRequest& request) {
        if (connection.index() == 0)
            connection.sendRaw(broken);
        else
            echo(connection, request);
    });
    CRawStreamDispacher dispatcher(true, 0, "");
    const std::string target = url("127.0.0.1", server.port(), "/p");
    const std::string first = failureOf(dispatcher, target);
    EXPECT_EQ(first.rfind("Response checksums mismatch: ", 0), 0u) << first;
    // This connection was established before it failed, so keptConnection does not replace it and
    // later calls get the stored error text.
    EXPECT_EQ(failureOf(dispatcher, target), first);
    CCompletions done;
    dispatcher.asyncSendRequest(target, "async", done.reply(0), done.error(0));
    ASSERT_EQ(done.waitFor(1).size(), 1u);
    EXPECT_EQ(done.waitFor(1)[0].text, first);
    EXPECT_EQ(server.requests().size(), 1u);  // nothing more went out
    EXPECT_EQ(server.connectionCount(), 1);

    // Closing empties the table, so the next call opens a second connection, which has index 1 and
    // is echoed.
    dispatcher.closeConnection();
    EXPECT_EQ(dispatcher.sendRequest(target, "fresh"), "fresh");
    EXPECT_EQ(server.connectionCount(), 2);
}

TEST(StreamDispatcher, AConnectionThatNeverGotEstablishedIsReplacedByTheNextSynchronousCall) {
    // Nothing listens on this port yet, so the first call is refused and leaves an unopened
    // connection in the table.
    const unsigned short port = vqktest_support::freeLoopbackPort();
    const std::string target = url("127.0.0.1", port, "/p");
    CRawStreamDispacher dispatcher(true, 0, "");
    const std::string refused = failureOf(dispatcher, target);
    EXPECT_EQ(refused, "Failed to connect to '127.0.0.1' on port " + std::to_string(port) +
                           ". O/S error 111 (Connection refused)");

    // The server takes over the same port, so from here on a new connection attempt would succeed.
    transport_testing::CFrameServerOptions options;
    options.port = port;
    CFrameTestServer server(echo, options);
    // Asynchronous calls use the table entry as it is and get its failure.
    CCompletions done;
    dispatcher.asyncSendRequest(target, "async", done.reply(0), done.error(0));
    // This has to finish before the synchronous call below, which replaces the failed entry.
    ASSERT_EQ(done.waitFor(1).size(), 1u);
    EXPECT_EQ(done.waitFor(1)[0].text, refused);
    EXPECT_EQ(dispatcher.sendRequest(target, "again"), "again");
    // A count of one shows that the asynchronous call did not try to connect again.
    EXPECT_EQ(server.connectionCount(), 1);
}

TEST(StreamDispatcher, PerCallModeOpensAConnectionForEverySynchronousCall) {
    CFrameTestServer server(echo);
    {
        CRawStreamDispacher dispatcher(false, 0, "");
        const std::string target = url("127.0.0.1", server.port(), "/p");
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(dispatcher.sendRequest(target, std::to_string(i)), std::to_string(i));
        EXPECT_EQ(server.connectionCount(), 3);
        // Asynchronous calls always use the kept connection of the target.
        CCompletions done;
        dispatcher.asyncSendRequest(target, "a", done.reply(0), done.error(0));
        dispatcher.asyncSendRequest(target, "b", done.reply(1), done.error(1));
        ASSERT_EQ(done.waitFor(2).size(), 2u);
        // Three private connections plus one kept connection shared by both asynchronous calls
        // make four.
        EXPECT_EQ(server.connectionCount(), 4);
    }
    // Connections 0 to 2 carried one request each, so its id is 1. Connection 3 carried "a" with
    // id 1 and then "b" with id 2.
    for (const CReceivedRequest& request : server.requests())
        EXPECT_EQ(request.id, request.connection < 3 ? 1 : request.body == "a" ? 1 : 2);
}

TEST(StreamDispatcher, DestroyingTheDispatcherFailsOutstandingCallsWithTerminated) {
    CFrameTestServer server(nullptr);  // never answers
    // Declared outside the inner scope because the handlers still report to it while the
    // dispatcher is being destroyed.
    CCompletions done;
    {
        boost::shared_ptr<ICallDispatcher> dispatcher(new CRawStreamDispacher(true, 0, ""));
        for (int i = 0; i < 4; ++i)
            dispatcher->asyncSendRequest(url("127.0.0.1", server.port(), "/p"), "x", done.reply(i), done.error(i));
        // Waiting until the server holds all four requests makes sure the calls are outstanding
        // when the scope ends.
        ASSERT_TRUE(eventually([&] { return server.requests().size() == 4; }));
    }
    const std::vector<CCompletion> events = done.waitFor(4);
    ASSERT_EQ(events.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        // The failures are expected in the order the calls were made, 0 to 3.
        EXPECT_EQ(events[i].call, i);
        EXPECT_FALSE(events[i].ok);
        EXPECT_EQ(events[i].text, "Stream connection terminated");
    }
}

TEST(StreamDispatcher, TheReplyTimeoutReachesEveryConnectionItMakes) {
    CFrameTestServer server(nullptr);  // never answers
    hessiancln::CTransportSettings transport;
    transport.m_nReplyTimeoutSeconds = 1;
    const std::string expected = "No reply from the KV-Relay in 1 seconds";
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept connections" : "a connection per call");
        CRawStreamDispacher dispatcher(keep, 0, "", hessiancln::CTlsSettings(), transport);
        EXPECT_EQ(failureOf(dispatcher, url("127.0.0.1", server.port(), "/sync")), expected);
        CCompletions done;
        // The host is spelled differently from the synchronous call, which makes it another
        // target. In keep mode the call therefore gets its own connection and has to time out
        // itself, not meet the one that already did.
        dispatcher.asyncSendRequest(url("localhost", server.port(), "/async"), "x", done.reply(0), done.error(0));
        const std::vector<CCompletion> events = done.waitFor(1);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].text, expected);
    }
}

TEST(StreamDispatcher, ManyThreadsShareOneConnectionSafely) {
    CFrameTestServer server(echo);
    CRawStreamDispacher dispatcher(true, 0, "");
    const std::string target = url("127.0.0.1", server.port(), "/p");
    std::atomic<int> mismatches{0};
    CCompletions done;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const std::string body = std::to_string(t) + ":" + std::to_string(i);
                if (dispatcher.sendRequest(target, body) != body)
                    ++mismatches;
                // The call number packs thread and iteration: t = 3 and i = 7 give 307, which the
                // check below unpacks to "3:7". As i stays below 100, the numbers cannot collide.
                dispatcher.asyncSendRequest(target, body, done.reply(t * 100 + i), done.error(t * 100 + i));
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    // Four threads with 50 asynchronous calls each give 200 completions.
    const std::vector<CCompletion> events = done.waitFor(200);
    EXPECT_EQ(mismatches.load(), 0);
    for (const CCompletion& event : events) {
        EXPECT_TRUE(event.ok);
        EXPECT_EQ(event.text, std::to_string(event.call / 100) + ":" + std::to_string(event.call % 100));
    }
    // The threads may race for the first lookup, but keptConnection looks up and creates under one
    // lock, so a single connection results.
    EXPECT_EQ(server.connectionCount(), 1);
}

TEST(StreamDispatcher, AGivenBodyChecksumGoesIntoTheFrame) {
    CFrameTestServer server(echo);
    CRawStreamDispacher dispatcher(true, 0, "");
    const std::string body(70000, '\x33');
    const std::uint32_t rightCrc = CCrc32::update(0, body.data(), body.size());
    CCompletions done;
    dispatcher.asyncSendRequest(url("127.0.0.1", server.port(), "/a"), CEncodedCall(body, rightCrc), done.reply(0),
                                done.error(0));
    // Flipping the lowest bit guarantees a value that differs from the right checksum.
    dispatcher.asyncSendRequest(url("127.0.0.1", server.port(), "/a"), CEncodedCall(body, rightCrc ^ 1u),
                                done.reply(1), done.error(1));
    ASSERT_EQ(done.waitFor(2).size(), 2u);
    const std::vector<CReceivedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].checksumOk);
    EXPECT_EQ(requests[0].body, body);
    // The transport trusts the given value: a wrong one reaches the wire.
    EXPECT_FALSE(requests[1].checksumOk);
}

TEST(StreamDispatcher, BadUrlsAreRefusedBeforeAnyConnection) {
    CRawStreamDispacher dispatcher(true, 0, "");
    // No server is needed: targetOf parses the URL before sendRequest asks for a connection, so
    // the text comes from the parser.
    EXPECT_EQ(failureOf(dispatcher, "tcp://host/x"), "Invalid URL (does not start with http/https): 'tcp://host/x'");
    EXPECT_EQ(failureOf(dispatcher, "http://host:abc/x"), "Invalid port component in host 'host:abc'");
}

TEST(StreamDispatcher, TraceLinesNameEachStepAtLevelOne) {
    vqktest_support::TempDir dir;
    const std::string traceFile = dir.file("trace.log");
    CFrameTestServer server(echo);
    {
        // The inner scope destroys the dispatcher before the file is read. In keep mode the
        // connection is stopped by the destructor, and the LEAVE lines of WaitForStop and
        // IOProcessingThread depend on that stop.
        CRawStreamDispacher dispatcher(true, 1, traceFile.c_str());
        dispatcher.sendRequest(url("127.0.0.1", server.port(), "/p"), "x");
    }
    const std::string trace = vqktest_support::readFile(traceFile);
    // Each line is searched for in the whole file, so the order of the lines is not checked.
    for (const char* line :
         {"CRawStreamDispacher::sendRequest ENTER", "CRawStreamDispacher::sendRequest LEAVE",
          "CSingleStreamDispatcherConnection::IOProcessingThread ENTER",
          "CSingleStreamDispatcherConnection::SendRequest ENTER", "CSingleStreamDispatcherConnection::SendRequest LEAVE",
          "CSingleStreamDispatcherConnection::prepareRequest ENTER", "CSingleStreamDispatcherConnection::WaitForStop LEAVE",
          "CSingleStreamDispatcherConnection::IOProcessingThread LEAVE"})
        EXPECT_NE(trace.find(line), std::string::npos) << line;
    EXPECT_EQ(trace.find("connecting: "), std::string::npos);  // level 2 only
}
