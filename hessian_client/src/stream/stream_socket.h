// One client socket of the stream transport, plain TCP or TLS, behind one
// interface: asynchronous connect, handshake and whole-buffer reads and
// writes, and an orderly close. Used only by the thread that runs its I/O
// context; nothing in it blocks but the name resolution, so closing the
// socket ends any step still running.
#pragma once

#include "tls/tls_settings.h"
#include "tls/tls_stream.h"
#include "tls/whole_buffer.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace hessiancln {

class CStreamSocket {
public:
    // tlsContext must outlive the socket; it is used only when useTls is set.
    CStreamSocket(boost::asio::io_context& io, boost::asio::ssl::context& tlsContext, bool useTls);

    typedef std::function<void(const boost::system::error_code&)> step_handler_t;

    // Resolves the host (with the system's resolver, which waits as long as
    // it takes) and starts connecting to each address in turn; the handler
    // runs on the I/O context, also when the name does not resolve. The
    // connected socket sends without delay and probes an idle peer (TCP
    // keep-alive), so a host that vanished is noticed even while nothing is
    // sent. Closing the socket ends the attempt with an error.
    void asyncConnect(const std::string& host, std::uint32_t port, step_handler_t handler);
    // Starts the client handshake with SNI and the peer checks of the
    // settings; a plain socket completes at once. Raises invoke_exception
    // when the peer checks cannot be set up. Closing the socket ends the
    // handshake with an error.
    void asyncHandshake(const std::string& host, const CTlsSettings& settings, step_handler_t handler);

    // Reads exactly buffer_size(buffers) bytes, asking the socket for all
    // that is still missing at each step.
    template <typename Buffers, typename Handler>
    void asyncReadExactly(const Buffers& buffers, Handler&& handler) {
        if (m_bUseTls)
            boost::asio::async_read(m_stream, buffers, CWholeBuffer(), std::forward<Handler>(handler));
        else
            boost::asio::async_read(m_stream.next_layer(), buffers, CWholeBuffer(), std::forward<Handler>(handler));
    }
    // Writes the whole buffer sequence, all of it offered to each system
    // call (a frame's runs go out as one gathered write).
    template <typename Buffers, typename Handler>
    void asyncWriteAll(const Buffers& buffers, Handler&& handler) {
        if (m_bUseTls)
            boost::asio::async_write(m_stream, buffers, CWholeBuffer(), std::forward<Handler>(handler));
        else
            boost::asio::async_write(m_stream.next_layer(), buffers, CWholeBuffer(), std::forward<Handler>(handler));
    }

    bool is_open() const { return m_stream.next_layer().is_open(); }
    // The TCP socket below TLS, for reading its options.
    const boost::asio::ip::tcp::socket& tcpSocket() const { return m_stream.next_layer(); }
    // Closes the socket; outstanding operations complete with an error.
    void close();
    // The orderly end: over TLS the close_notify alert goes first, when it
    // can leave at once (see CTlsStream::sendCloseNotify); then close.
    void closeOrderly();

    // Idle seconds before the first keep-alive probe, seconds between
    // probes, and unanswered probes after which the connection is given up:
    // a vanished peer of an idle connection is noticed in about two minutes.
    static constexpr int kKeepAliveIdleSeconds = 60;
    static constexpr int kKeepAliveIntervalSeconds = 10;
    static constexpr int kKeepAliveProbes = 6;

private:
    boost::system::error_code configureConnected();

    bool m_bUseTls;
    CTlsStream m_stream;
};

}  // namespace hessiancln
