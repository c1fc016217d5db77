// The operating system's trusted CA certificates, added to a TLS client
// context: on Linux the fixed system locations of Debian, SUSE and Red Hat
// alike; on Windows every certificate of the ROOT store, which OpenSSL does
// not read by itself. Never OpenSSL's compiled-in or environment-given
// default paths. It never weakens verification: a store that cannot be read
// adds nothing.
#pragma once

#include <boost/asio/ssl/context.hpp>

namespace hessiancln {

void addSystemTrustStore(boost::asio::ssl::context& context);

}  // namespace hessiancln
