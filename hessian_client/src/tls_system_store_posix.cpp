#include "tls_system_store.h"

namespace hessiancln {

void addSystemTrustStore(boost::asio::ssl::context& context) {
    // A host without a system store can still trust the configured CA file.
    boost::system::error_code ec;
    context.set_default_verify_paths(ec);
}

}  // namespace hessiancln
