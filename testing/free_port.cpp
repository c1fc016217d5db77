/*
 * Finds a port by letting the system choose one for a short-lived acceptor, closed on return.
 */
#include "free_port.h"

#include <boost/asio.hpp>

namespace vqktest_support {

unsigned short freeLoopbackPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

}  // namespace vqktest_support
