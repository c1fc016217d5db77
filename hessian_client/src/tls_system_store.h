// The operating system's trusted CA certificates, added to a TLS client
// context: OpenSSL's default paths on Linux; on Windows, where OpenSSL does
// not read the system's store, also every certificate of the ROOT store. It
// never weakens verification: a store that cannot be read adds nothing.
#pragma once

#include <boost/asio/ssl/context.hpp>

namespace hessiancln {

void addSystemTrustStore(boost::asio::ssl::context& context);

}  // namespace hessiancln
