/*
 * Takes one client connection through its steps with blocking calls: connect returns when the name
 * is resolved, the TCP connection made and its options set, and handshake when the TLS exchange is
 * over. Network errors come back as codes, and the first one ends the sequence. The handshake
 * talks over the socket that connect opened, so connect has to come first.
 */
#include "stream_socket.h"

#include "invoke_exception.h"
#include "tcp_integer_option.h"

namespace hessiancln {

namespace {

template <int Name>
void setTcpOption(boost::asio::ip::tcp::socket& socket, int value) {
    // A system that does not take the setting keeps its own keep-alive
    // timing; keep-alive itself is on, so nothing is lost but speed.
    boost::system::error_code ignored;
    socket.set_option(CTcpIntegerOption<Name>(value), ignored);
}

// Only a refusal of keep-alive itself is returned; a refused timing leaves ec at success.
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

boost::system::error_code CStreamSocket::connect(const std::string& host, std::uint32_t port) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::resolver resolver(m_stream.get_executor());
    const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
    if (ec)
        return ec;
    // Tries the resolved addresses in turn until one accepts; ec is an error only when none did.
    boost::asio::connect(m_stream.next_layer(), endpoints, ec);
    // Each option is set only while ec is clear, so the caller gets the first failure and not the
    // result of a later call.
    if (!ec)
        m_stream.next_layer().set_option(boost::asio::ip::tcp::no_delay(true), ec);
    if (!ec)
        ec = enableKeepAlive(m_stream.next_layer());
    return ec;
}

boost::system::error_code CStreamSocket::handshake(const std::string& host, const CTlsSettings& settings) {
    boost::system::error_code ec;
    // The untouched ec means success: a plain connection is ready without any exchange, and the
    // settings are not used.
    if (!m_bUseTls)
        return ec;
    // Must come before the handshake, whose first message already carries the host name.
    prepareTlsStream(m_stream.native_handle(), host, settings);
    return m_stream.handshake(boost::asio::ssl::stream_base::client);
}

void CStreamSocket::close() {
    boost::system::error_code ignored;  // closing an already broken socket may fail; nothing to report
    m_stream.next_layer().close(ignored);
}

}  // namespace hessiancln
