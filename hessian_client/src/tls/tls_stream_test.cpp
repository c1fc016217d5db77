/*
 * Runs CTlsStream over real loopback sockets against another CTlsStream, asio's own TLS stream and
 * plain OpenSSL calls, and checks the bytes and error codes that come out. The fixture supplies
 * the certificates, a server context run by its own thread and a client context that the test's
 * thread runs in short turns. Tests with a blocking peer use a local io_context and a peer thread
 * instead. Handlers write their results into locals captured by reference, so a test has to wait
 * for the operation, the promise or the thread before it reads them.
 */
#include "tls/tls_stream.h"

#include "temp_dir.h"
#include "testing/test_certificates.h"
#include "testing/test_pki_suite.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using hessiancln::CTlsStream;
using tcp = asio::ip::tcp;

namespace {

// Limits the wait in runClientUntil, so that an operation that never completes there fails its
// test instead of hanging it.
const auto kPatience = std::chrono::seconds(30);

// Seed 1 starts with 7 >> 3 = 0, 138 >> 3 = 17 and 269 >> 3 = 33. The bytes repeat after 2048,
// while slices of 0x7FFF start at offsets that move by 2047 within that period, so two
// neighbouring slices that change places no longer compare equal.
std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed * 7) >> 3);
    return bytes;
}

// Connects `client` to `server` on loopback through an acceptor that lives
// only as long as it takes.
void connectLoopback(tcp::socket& server, tcp::socket& client) {
    // Port 0 lets the system choose a free port. The acceptor is already listening when connect is
    // called, so the connection completes in its backlog and one thread can connect first and
    // accept afterwards without a deadlock.
    tcp::acceptor acceptor(server.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
}

// A TLS server and client on a loopback connection. The server runs on its
// own I/O thread; the client's operations run on the test's thread, whose
// context is run by the test.
class TlsStreamTest : public transport_testing::CTestPkiSuite {
protected:
    // The server presents a certificate that the client checks against the CA file. With
    // verify_peer set on the client, a handshake that succeeds also proves the chain was accepted.
    void SetUp() override {
        m_serverContext.use_certificate_chain_file(s_pki->trusted.certFile);
        m_serverContext.use_private_key_file(s_pki->trusted.keyFile, ssl::context::pem);
        m_clientContext.load_verify_file(s_pki->caFile);
        m_clientContext.set_verify_mode(ssl::verify_peer);
    }
    void TearDown() override {
        // The guard has to go before the join: while it exists, run() does not return and the join
        // would wait forever. A test that never called runServer has no thread to join, hence the
        // check.
        m_serverWork.reset();
        if (m_serverThread.joinable())
            m_serverThread.join();
    }

    // Connects a socket of each side; the server's on its own context.
    void connectSockets(tcp::socket& server, tcp::socket& client) {
        connectLoopback(server, client);
        client.set_option(tcp::no_delay(true));
    }
    void runServer() {
        // One thread runs the context, which gives the server's stream the single thread it
        // requires. The tests start the server's handshake before calling this, so the test's
        // thread and the I/O thread do not start operations on that stream at the same time.
        m_serverThread = std::thread([this] { m_serverIo.run(); });
    }
    // Runs the client's context until the operation's flag is set.
    void runClientUntil(const bool& done) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        // A context that ran out of work in an earlier call stays stopped, and run_one_for would
        // then return at once without running anything. The flag needs no lock, because the
        // handler that sets it runs inside this loop on the same thread.
        m_clientIo.restart();
        while (!done && std::chrono::steady_clock::now() < deadline)
            m_clientIo.run_one_for(std::chrono::milliseconds(100));
        // A fatal assertion returns from this helper, not from the test that called it, so the
        // caller's next lines still run after a timeout.
        ASSERT_TRUE(done) << "the operation did not complete";
    }

    ssl::context m_serverContext{ssl::context::tls_server};
    ssl::context m_clientContext{ssl::context::tls_client};
    asio::io_context m_serverIo;
    // Built from m_serverIo, so it must be declared after it. It keeps run() going while the
    // server has no operation outstanding, for example between a finished handshake and the end of
    // the test.
    asio::executor_work_guard<asio::io_context::executor_type> m_serverWork{m_serverIo.get_executor()};
    asio::io_context m_clientIo;
    std::thread m_serverThread;
};

// The runs of a frame as the stream transport writes them: a head, 3-byte
// chunk heads between slices of a block, an empty run and a tail.
std::vector<asio::const_buffer> frameRuns(const std::string& block, std::string& small) {
    // The runs point into `block` and `small` and copy nothing. That is why `small` belongs to the
    // caller: both strings must stay alive and unchanged until the write of the runs has
    // completed.
    small = pattern(128, 9);
    std::vector<asio::const_buffer> runs;
    runs.push_back(asio::buffer(small.data(), 77));
    // A block of 262144 bytes gives eight slices of 32767 and a last one of 8. With the head, nine
    // chunk heads, the empty run and the tail, a frame has 21 runs and 77 + 27 + 262144 + 5 =
    // 262253 bytes.
    for (std::size_t at = 0; at < block.size(); at += 0x7FFF) {
        runs.push_back(asio::buffer(small.data() + 80, 3));
        runs.push_back(asio::buffer(block.data() + at, std::min<std::size_t>(0x7FFF, block.size() - at)));
    }
    // CWriteOp passes no buffer of size zero to writePlain, and this run must add nothing to the
    // bytes the peer receives.
    runs.push_back(asio::buffer(small.data(), 0));
    runs.push_back(asio::buffer(small.data() + 100, 5));
    return runs;
}

// Gives what the peer must receive: the bytes of the runs in order, with no trace of where one run
// ended.
std::string flatten(const std::vector<asio::const_buffer>& runs) {
    std::string bytes;
    for (const asio::const_buffer& run : runs)
        bytes.append(static_cast<const char*>(run.data()), run.size());
    return bytes;
}

}  // namespace

// The server reads everything before it echoes, so the client can finish its whole write before it
// starts to read. The promise is set once on each path, by the first step that fails or by the end
// of the echo.
TEST_F(TlsStreamTest, GatheredFramesOfManyRunsArriveWholeInBothDirections) {
    tcp::socket serverSocket(m_serverIo), clientSocket(m_clientIo);
    connectSockets(serverSocket, clientSocket);
    CTlsStream server(std::move(serverSocket), m_serverContext);
    CTlsStream client(std::move(clientSocket), m_clientContext);

    // Server: handshake, read what the client sends, send it back.
    const std::string block = pattern(262144, 1);
    std::string small;
    const std::vector<asio::const_buffer> runs = frameRuns(block, small);
    const std::string expected = flatten(runs);
    const int kFrames = 6;  // more than kMaxWriteBytes in all, so writes also go in turns
    std::promise<error_code> serverDone;
    std::string echoed(expected.size() * kFrames, '\0');
    server.async_handshake(ssl::stream_base::server, [&](const error_code& ec) {
        if (ec)
            return serverDone.set_value(ec);
        asio::async_read(server, asio::buffer(&echoed[0], echoed.size()), [&](const error_code& readEc, std::size_t) {
            if (readEc)
                return serverDone.set_value(readEc);
            asio::async_write(server, asio::buffer(echoed),
                              [&](const error_code& writeEc, std::size_t) { serverDone.set_value(writeEc); });
        });
    });
    runServer();

    // The blocking handshake can finish because the server's half already runs on the other
    // thread. An error_code converts to true when it holds an error, so ASSERT_FALSE demands
    // success.
    ASSERT_FALSE(client.handshake(ssl::stream_base::client));
    std::vector<asio::const_buffer> all;
    for (int i = 0; i < kFrames; ++i)
        all.insert(all.end(), runs.begin(), runs.end());
    bool written = false;
    error_code writeEc;
    asio::async_write(client, all, [&](const error_code& ec, std::size_t n) {
        writeEc = ec;
        EXPECT_EQ(n, expected.size() * kFrames);
        written = true;
    });
    runClientUntil(written);
    ASSERT_FALSE(writeEc) << writeEc.message();

    // Back in small and large pieces: a read takes what has arrived.
    std::string back(expected.size() * kFrames, '\0');
    // `got` is both the count so far and the place for the next piece. After 1, 16 and 70000 bytes
    // it is 70017, so the last piece is cut to back.size() - 70017. A one-byte read leaves the
    // rest of its record in the stream, and CReadOp must serve the next read from there before it
    // asks the socket for more.
    std::size_t got = 0;
    bool failed = false;
    for (std::size_t piece : {std::size_t(1), std::size_t(16), std::size_t(70000), back.size()}) {
        const std::size_t want = std::min(piece, back.size() - got);
        bool done = false;
        asio::async_read(client, asio::buffer(&back[got], want), [&](const error_code& ec, std::size_t n) {
            failed = failed || ec;
            got += n;
            done = true;
        });
        runClientUntil(done);
        ASSERT_FALSE(failed);
    }
    // Also waits for the server's last handler, which uses `echoed` and the promise; both are
    // locals of this test.
    ASSERT_EQ(serverDone.get_future().get(), error_code());
    for (int i = 0; i < kFrames; ++i)
        EXPECT_TRUE(back.compare(i * expected.size(), expected.size(), expected) == 0) << "frame " << i;
}

// The bytes on the wire are ordinary TLS records: asio's own TLS stream
// reads and writes them on the other side.
TEST_F(TlsStreamTest, TalksToAsiosTlsStreamOnEitherSide) {
    for (bool oursIsClient : {true, false}) {
        SCOPED_TRACE(oursIsClient ? "ours as client" : "ours as server");
        asio::io_context io;
        tcp::socket a(io), b(io);
        connectLoopback(b, a);
        // A TLS record carries at most 16384 bytes of plaintext, so these need at least 19 records
        // one way and 5 the other, and both sides must join records together.
        const std::string there = pattern(300000, 2), back = pattern(70001, 3);
        std::string gotThere(there.size(), '\0'), gotBack(back.size(), '\0');
        error_code oursEc, theirsEc;
        if (oursIsClient) {
            CTlsStream ours(std::move(a), m_clientContext);
            ssl::stream<tcp::socket> theirs(std::move(b), m_serverContext);
            std::thread peer([&] {
                theirs.handshake(ssl::stream_base::server, theirsEc);
                if (!theirsEc)
                    asio::read(theirs, asio::buffer(&gotThere[0], gotThere.size()), theirsEc);
                if (!theirsEc)
                    asio::write(theirs, asio::buffer(back), theirsEc);
            });
            oursEc = ours.handshake(ssl::stream_base::client);
            if (!oursEc)
                asio::async_write(ours, asio::buffer(there), [&](const error_code& ec, std::size_t) {
                    oursEc = ec;
                    if (!ec)
                        asio::async_read(ours, asio::buffer(&gotBack[0], gotBack.size()),
                                         [&](const error_code& ec2, std::size_t) { oursEc = ec2; });
                });
            // Returns when the chain of handlers has no further operation. Without a work guard,
            // the first operation must be started before this call.
            io.run();
            peer.join();
        } else {
            CTlsStream ours(std::move(b), m_serverContext);
            ssl::stream<tcp::socket> theirs(std::move(a), m_clientContext);
            ours.async_handshake(ssl::stream_base::server, [&](const error_code& ec) {
                oursEc = ec;
                if (!ec)
                    asio::async_read(ours, asio::buffer(&gotThere[0], gotThere.size()),
                                     [&](const error_code& ec2, std::size_t) {
                                         oursEc = ec2;
                                         if (!ec2)
                                             asio::async_write(ours, asio::buffer(back),
                                                               [&](const error_code& ec3, std::size_t) { oursEc = ec3; });
                                     });
            });
            std::thread ioThread([&] { io.run(); });
            theirs.handshake(ssl::stream_base::client, theirsEc);
            if (!theirsEc)
                asio::write(theirs, asio::buffer(there), theirsEc);
            if (!theirsEc)
                asio::read(theirs, asio::buffer(&gotBack[0], gotBack.size()), theirsEc);
            // The handlers write oursEc and gotThere on this thread, so the comparisons below have
            // to wait for the join.
            ioThread.join();
        }
        EXPECT_FALSE(oursEc) << oursEc.message();
        EXPECT_FALSE(theirsEc) << theirsEc.message();
        EXPECT_TRUE(gotThere == there);
        EXPECT_TRUE(gotBack == back);
    }
}

// A key update the peer asks for is answered from inside a read: the peer
// can read what is written after it only when the answer has left.
TEST_F(TlsStreamTest, AKeyUpdateThePeerAsksForIsAnswered) {
    asio::io_context io;
    tcp::socket a(io), b(io);
    connectLoopback(b, a);
    CTlsStream ours(std::move(a), m_clientContext);
    ssl::stream<tcp::socket> theirs(std::move(b), m_serverContext);
    error_code theirsEc;
    std::string gotByPeer(5000, '\0');
    std::thread peer([&] {
        theirs.handshake(ssl::stream_base::server, theirsEc);
        // SSL_key_update only schedules the request; the write of "ping" carries it out first. The
        // call gives no error_code, so a refusal is recorded as fault to make the check on
        // theirsEc fail.
        if (!theirsEc && SSL_key_update(theirs.native_handle(), SSL_KEY_UPDATE_REQUESTED) != 1)
            theirsEc = asio::error::fault;
        if (!theirsEc)
            asio::write(theirs, asio::buffer(std::string("ping")), theirsEc);
        if (!theirsEc)
            asio::read(theirs, asio::buffer(&gotByPeer[0], gotByPeer.size()), theirsEc);
    });
    ASSERT_FALSE(ours.handshake(ssl::stream_base::client));
    std::string ping(4, '\0');
    const std::string after = pattern(5000, 4);
    error_code oursEc;
    // The write starts in the read's handler, after the stream has processed the key update that
    // came before "ping". The 5000 bytes must then follow the stream's own answer, or the peer
    // could not decrypt them.
    asio::async_read(ours, asio::buffer(&ping[0], ping.size()), [&](const error_code& ec, std::size_t) {
        oursEc = ec;
        if (!ec)
            asio::async_write(ours, asio::buffer(after), [&](const error_code& ec2, std::size_t) { oursEc = ec2; });
    });
    io.run();
    peer.join();
    EXPECT_FALSE(oursEc) << oursEc.message();
    EXPECT_FALSE(theirsEc) << theirsEc.message();
    EXPECT_EQ(ping, "ping");
    EXPECT_TRUE(gotByPeer == after);
}

// The same ten bytes arrive in both turns, and what follows them decides the error: an alert and
// then the end of the connection, or the end alone.
TEST_F(TlsStreamTest, ThePeersEndIsEofAfterCloseNotifyAndTruncationWithout) {
    for (bool closeNotify : {true, false}) {
        SCOPED_TRACE(closeNotify ? "with close_notify" : "without");
        asio::io_context io;
        tcp::socket a(io), b(io);
        connectLoopback(b, a);
        CTlsStream ours(std::move(a), m_clientContext);
        // The peer is OpenSSL on the bare socket, which sends its
        // close_notify without waiting for ours.
        std::thread peer([&] {
            SSL* ssl = SSL_new(m_serverContext.native_handle());
            SSL_set_fd(ssl, b.native_handle());
            if (SSL_accept(ssl) == 1 && SSL_write(ssl, "last words", 10) == 10 && closeNotify)
                SSL_shutdown(ssl);
            // Freeing the SSL object sends no alert and leaves the descriptor open, since
            // SSL_set_fd does not hand over ownership. The close below is what ends the
            // connection.
            SSL_free(ssl);
            error_code ignored;
            b.close(ignored);
        });
        ASSERT_FALSE(ours.handshake(ssl::stream_base::client));
        // Once the peer is joined, its data and its end have been sent before the first read
        // starts. The join has to follow the handshake, because SSL_accept needs the client's
        // half.
        peer.join();
        // Larger than the ten bytes sent, so async_read has to ask again for the other 90 and
        // meets the end. It then reports the error together with n = 10.
        std::string got(100, '\0');
        error_code ec;
        std::size_t n = 0;
        asio::async_read(ours, asio::buffer(&got[0], got.size()), [&](const error_code& e, std::size_t bytes) {
            ec = e;
            n = bytes;
        });
        io.run();
        EXPECT_EQ(got.substr(0, n), "last words");
        if (closeNotify)
            EXPECT_EQ(ec, asio::error::eof) << ec.message();
        else
            EXPECT_EQ(ec, ssl::error::stream_truncated) << ec.message();
    }
}

// The first read inside async_read gives the ten good bytes without an error. The stream keeps the
// failure for the next one, which asks for the remaining 90 bytes and receives it.
TEST_F(TlsStreamTest, AFailureAfterSomeBytesOfOneReadIsReportedByTheNextWithItsOwnText) {
    asio::io_context io;
    tcp::socket a(io), b(io);
    connectLoopback(b, a);
    CTlsStream ours(std::move(a), m_clientContext);
    // The peer is OpenSSL on the bare socket: a good record, then one that
    // cannot be decrypted, both in the socket before the client reads.
    std::thread peer([&] {
        SSL* ssl = SSL_new(m_serverContext.native_handle());
        SSL_set_fd(ssl, b.native_handle());
        if (SSL_accept(ssl) == 1 && SSL_write(ssl, "last words", 10) == 10) {
            // The header announces 0x20 bytes, as many as are appended, so the client sees a
            // complete record and tries to decrypt it instead of waiting for more. It is written
            // to the bare socket, past the SSL object, so no session key protects it.
            std::string forged = {0x17, 0x03, 0x03, 0x00, 0x20};
            forged.append(0x20, '\x5a');
            asio::write(b, asio::buffer(forged));
        }
        SSL_free(ssl);
    });
    ASSERT_FALSE(ours.handshake(ssl::stream_base::client));
    peer.join();
    std::string got(100, '\0');
    error_code ec;
    std::size_t n = 0;
    asio::async_read(ours, asio::buffer(&got[0], got.size()), [&](const error_code& e, std::size_t bytes) {
        ec = e;
        n = bytes;
    });
    io.run();
    EXPECT_EQ(got.substr(0, n), "last words");
    // The category and the text together show that OpenSSL's own reason was kept and not replaced
    // by eof or stream_truncated.
    EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
    EXPECT_NE(ec.message().find("bad record mac"), std::string::npos) << ec.message();
}

TEST_F(TlsStreamTest, AnUntrustedServerFailsTheHandshakeWithTheVerificationError) {
    // Declared before the server's stream, because the context must outlive it. The client keeps
    // the fixture's context and so still checks against the fixture's CA file.
    ssl::context untrusted(ssl::context::tls_server);
    untrusted.use_certificate_chain_file(s_pki->untrusted.certFile);
    untrusted.use_private_key_file(s_pki->untrusted.keyFile, ssl::context::pem);
    tcp::socket serverSocket(m_serverIo), clientSocket(m_clientIo);
    connectSockets(serverSocket, clientSocket);
    CTlsStream server(std::move(serverSocket), untrusted);
    CTlsStream client(std::move(clientSocket), m_clientContext);
    std::promise<error_code> serverDone;
    server.async_handshake(ssl::stream_base::server, [&](const error_code& ec) { serverDone.set_value(ec); });
    runServer();
    const error_code ec = client.handshake(ssl::stream_base::client);
    EXPECT_EQ(ec.category(), asio::error::get_ssl_category());
    EXPECT_NE(ec.message().find("certificate verify failed"), std::string::npos) << ec.message();
    // The server is told by the client's alert.
    EXPECT_TRUE(serverDone.get_future().get());
}

// The client is held by pointer so that it can be destroyed in the middle of a write. The server
// never reads after its handshake, which leaves the write stuck once the socket buffers are full.
TEST_F(TlsStreamTest, AWriteOutstandingWhenTheStreamGoesAwayCompletesWithAnError) {
    tcp::socket serverSocket(m_serverIo), clientSocket(m_clientIo);
    connectSockets(serverSocket, clientSocket);
    CTlsStream server(std::move(serverSocket), m_serverContext);
    auto client = std::make_unique<CTlsStream>(std::move(clientSocket), m_clientContext);
    server.async_handshake(ssl::stream_base::server, [](const error_code&) {});
    runServer();
    ASSERT_FALSE(client->handshake(ssl::stream_base::client));
    // Far more than the socket buffers take while nobody reads.
    const std::string big = pattern(std::size_t(32) << 20, 5);
    bool done = false;
    error_code ec;
    asio::async_write(*client, asio::buffer(big), [&](const error_code& e, std::size_t) {
        ec = e;
        done = true;
    });
    // Runs the handlers that are ready and returns without waiting, so the write is under way but
    // still outstanding when the stream is destroyed.
    m_clientIo.poll();
    EXPECT_FALSE(done);
    client.reset();
    // The running operation shares ownership of the core, so its state survives the stream and its
    // handler can still be called, here with an error.
    runClientUntil(done);
    EXPECT_TRUE(ec);
}
