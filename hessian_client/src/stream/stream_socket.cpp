/*
 * Runs one client connection step by step over a stream that is either plain TCP or TLS.
 * Connecting resolves the name, tries the addresses, sets the TCP options and only then reports
 * success, after which the handshake can start. Each step reports through its handler, and one
 * that is decided without waiting posts the handler instead of calling it in place.
 */
#include "stream/stream_socket.h"

#include "dispatch/invoke_exception.h"
#include "stream/tcp_integer_option.h"

#include <boost/asio/post.hpp>

namespace hessiancln {

namespace {

template <int Name>
void setTcpOption(boost::asio::ip::tcp::socket& socket, int value) {
    // A system that does not take the setting keeps its own keep-alive
    // timing; keep-alive itself is on, so nothing is lost but speed.
    boost::system::error_code ignored;
    socket.set_option(CTcpIntegerOption<Name>(value), ignored);
}

// Fails only when keep-alive itself is refused. Errors of the three timings are dropped, so ec
// still means success at the end.
boost::system::error_code enableKeepAlive(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
    if (ec)
        return ec;
#if defined(TCP_KEEPIDLE)
    setTcpOption<TCP_KEEPIDLE>(socket, CStreamSocket::kKeepAliveIdleSeconds);
#endif
#if defined(TCP_KEEPINTVL)
    setTcpOption<TCP_KEEPINTVL>(socket, CStreamSocket::kKeepAliveIntervalSeconds);
#endif
#if defined(TCP_KEEPCNT)
    setTcpOption<TCP_KEEPCNT>(socket, CStreamSocket::kKeepAliveProbes);
#endif
    return ec;
}

}  // namespace

CStreamSocket::CStreamSocket(boost::asio::io_context& io, boost::asio::ssl::context& tlsContext, bool useTls)
    : m_bUseTls(useTls), m_stream(io, tlsContext) {}

void CStreamSocket::asyncConnect(const std::string& host, std::uint32_t port, step_handler_t handler) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::resolver resolver(m_stream.get_executor());
    const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
    if (ec) {
        boost::asio::post(m_stream.get_executor(), [handler = std::move(handler), ec] { handler(ec); });
        return;
    }
    boost::asio::async_connect(m_stream.next_layer(), endpoints,
                               [this, handler = std::move(handler)](const boost::system::error_code& connectEc,
                                                                    const boost::asio::ip::tcp::endpoint&) {
                                   // Runs once an address has answered or all have failed. The
                                   // lambda holds this, so the socket object must live until then.
                                   // An option that cannot be set turns a made connection into a
                                   // failed step.
                                   handler(connectEc ? connectEc : configureConnected());
                               });
}

boost::system::error_code CStreamSocket::configureConnected() {
    boost::system::error_code ec;
    m_stream.next_layer().set_option(boost::asio::ip::tcp::no_delay(true), ec);
    if (!ec)
        ec = enableKeepAlive(m_stream.next_layer());
    return ec;
}

void CStreamSocket::asyncHandshake(const std::string& host, const CTlsSettings& settings, step_handler_t handler) {
    if (!m_bUseTls) {
        boost::asio::post(m_stream.get_executor(), [handler = std::move(handler)] { handler({}); });
        return;
    }
    // The host name and the peer checks must be in place before the handshake builds its first
    // message.
    prepareTlsStream(m_stream.native_handle(), host, settings);
    m_stream.async_handshake(boost::asio::ssl::stream_base::client, std::move(handler));
}

void CStreamSocket::close() {
    boost::system::error_code ignored;  // closing an already broken socket may fail; nothing to report
    m_stream.next_layer().close(ignored);
}

void CStreamSocket::closeOrderly() {
    // The alert travels over the TCP socket, so it has to go before the close.
    if (m_bUseTls)
        m_stream.sendCloseNotify();
    close();
}

}  // namespace hessiancln
