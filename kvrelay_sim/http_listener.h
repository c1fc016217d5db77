// Serves the same remote API as HTTP POST requests (one call per request,
// Boost.Beast): the request target is the object's path, the body the call,
// the answer a 200 with the reply. Runs on the server's I/O threads.
#pragma once

#include <boost/asio.hpp>

#include "call_processor.h"
#include "sim_context.h"

namespace kvrelay {

class CHttpListener {
public:
    // Binds and listens at once; throws boost::system::system_error.
    CHttpListener(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint, CSimContext& context,
                  CCallProcessor& processor);
    unsigned short port() const { return m_acceptor.local_endpoint().port(); }
    void start() { accept(); }
    void stop();

private:
    void accept();

    boost::asio::io_context& m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    CSimContext& m_context;
    CCallProcessor& m_processor;
};

}  // namespace kvrelay
