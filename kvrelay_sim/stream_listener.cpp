/*
 * Accepts connections in a loop and hands each to a CStreamConnection that lives on through its
 * own handlers; the listener keeps no list of them. The constructor already binds and listens, so
 * a busy port throws there, but connections are taken only after accept(). A null TLS context
 * selects plain TCP.
 */
#include "stream_listener.h"

#include "stream_connection.h"

namespace kvrelay {

namespace asio = boost::asio;

CStreamListener::CStreamListener(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint,
                                 CSimContext& context, CCallProcessor& processor, asio::ssl::context* tls)
    : m_io(io), m_acceptor(io), m_context(context), m_processor(processor), m_pTls(tls) {
    m_acceptor.open(endpoint.protocol());
    m_acceptor.set_option(asio::socket_base::reuse_address(true));
    m_acceptor.bind(endpoint);
    m_acceptor.listen();
}

void CStreamListener::stop() {
    boost::system::error_code ignored;  // stopping twice is harmless
    m_acceptor.close(ignored);
}

void CStreamListener::accept() {
    // Each socket gets a strand of its own, which its connection relies on.
    m_acceptor.async_accept(asio::make_strand(m_io), [this](const boost::system::error_code& ec,
                                                            asio::ip::tcp::socket socket) {
        // Closing the acceptor ends the loop; after other errors it accepts again.
        if (ec == asio::error::operation_aborted)
            return;
        if (!ec) {
            if (m_pTls)
                std::make_shared<CStreamConnection<CTlsSocket>>(m_io, CTlsSocket(std::move(socket), *m_pTls),
                                                                m_context, m_processor)
                    ->start();
            else
                std::make_shared<CStreamConnection<CTcpSocket>>(m_io, std::move(socket), m_context, m_processor)
                    ->start();
        }
        accept();
    });
}

}  // namespace kvrelay
