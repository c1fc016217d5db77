// Accepts framed-stream connections on one port, plain or (with a TLS
// context) TLS, and starts a connection on its own strand for each. Runs on
// the server's I/O threads; it never blocks them.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "call_processor.h"
#include "sim_context.h"

namespace kvrelay {

class CStreamListener {
public:
    // Binds and listens at once; throws boost::system::system_error. `tls` may
    // be null for plain TCP and must outlive the listener otherwise.
    CStreamListener(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint,
                    CSimContext& context, CCallProcessor& processor, boost::asio::ssl::context* tls);
    unsigned short port() const { return m_acceptor.local_endpoint().port(); }
    void start() { accept(); }
    void stop();

private:
    void accept();

    boost::asio::io_context& m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    CSimContext& m_context;
    CCallProcessor& m_processor;
    boost::asio::ssl::context* m_pTls;
};

}  // namespace kvrelay
