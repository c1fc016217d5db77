/*
 * Checks against a real loopback listener that a connected socket, plain or TLS, carries the
 * no-delay and keep-alive options. The handshake is never started, so the TLS round needs no
 * certificate and tests only what connecting does.
 */
#include "stream/stream_socket.h"
#include "stream/tcp_integer_option.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

using hessiancln::CStreamSocket;

namespace {

template <int Name>
int tcpOption(const boost::asio::ip::tcp::socket& socket) {
    hessiancln::CTcpIntegerOption<Name> option;
    socket.get_option(option);
    return option.value();
}

}  // namespace

TEST(StreamSocket, AConnectedSocketProbesAnIdlePeer) {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free one. Nothing calls accept: the listening socket's queue
    // is enough for the client's connect to complete.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
    for (bool useTls : {false, true}) {
        SCOPED_TRACE(useTls ? "TLS" : "plain");
        CStreamSocket socket(io, tls, useTls);
        // Starts as an error, so the assertion below also fails when the handler never ran.
        boost::system::error_code connected = boost::asio::error::would_block;
        socket.asyncConnect("127.0.0.1", acceptor.local_endpoint().port(),
                            [&](const boost::system::error_code& ec) { connected = ec; });
        // The first round's run() leaves the context stopped when its work is done; without the
        // restart the second round's run() would return at once.
        io.restart();
        io.run();
        ASSERT_FALSE(connected) << connected.message();
        boost::asio::socket_base::keep_alive keepAlive;
        socket.tcpSocket().get_option(keepAlive);
        EXPECT_TRUE(keepAlive.value());
        boost::asio::ip::tcp::no_delay noDelay;
        socket.tcpSocket().get_option(noDelay);
        EXPECT_TRUE(noDelay.value());
#if defined(TCP_KEEPIDLE)
        EXPECT_EQ(tcpOption<TCP_KEEPIDLE>(socket.tcpSocket()), CStreamSocket::kKeepAliveIdleSeconds);
#endif
#if defined(TCP_KEEPINTVL)
        EXPECT_EQ(tcpOption<TCP_KEEPINTVL>(socket.tcpSocket()), CStreamSocket::kKeepAliveIntervalSeconds);
#endif
#if defined(TCP_KEEPCNT)
        EXPECT_EQ(tcpOption<TCP_KEEPCNT>(socket.tcpSocket()), CStreamSocket::kKeepAliveProbes);
#endif
        socket.close();
    }
}
