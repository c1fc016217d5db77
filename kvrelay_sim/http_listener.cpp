/*
 * Accepts connections one at a time and hands each to a CHttpSession that keeps itself alive. Each
 * completed accept starts the next one, until closing the acceptor aborts the chain.
 */
#include "http_listener.h"

#include "http_session.h"

namespace kvrelay {

namespace asio = boost::asio;

CHttpListener::CHttpListener(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint, CSimContext& context,
                             CCallProcessor& processor)
    : m_io(io), m_acceptor(io), m_context(context), m_processor(processor) {
    m_acceptor.open(endpoint.protocol());
    m_acceptor.set_option(asio::socket_base::reuse_address(true));
    m_acceptor.bind(endpoint);
    m_acceptor.listen();
}

void CHttpListener::stop() {
    boost::system::error_code ignored;  // stopping twice is harmless
    m_acceptor.close(ignored);
}

void CHttpListener::accept() {
    // Each socket gets its own strand, so one connection's handlers never run at the same time,
    // even with several I/O threads.
    m_acceptor.async_accept(asio::make_strand(m_io), [this](const boost::system::error_code& ec,
                                                            asio::ip::tcp::socket socket) {
        if (ec == asio::error::operation_aborted)
            return;
        if (!ec)
            std::make_shared<CHttpSession>(std::move(socket), m_context, m_processor)->start();
        accept();
    });
}

}  // namespace kvrelay
