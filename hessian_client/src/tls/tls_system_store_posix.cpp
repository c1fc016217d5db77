#include "tls/tls_system_store.h"

#include <unistd.h>

namespace hessiancln {

namespace {

// Hashed certificate directories: Debian, Ubuntu and SUSE keep the system's
// CAs in /etc/ssl/certs; Red Hat and Oracle Linux in /etc/pki/tls/certs,
// where the one bundle file holds them all.
constexpr const char* kCaDirectories[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
constexpr const char* kCaBundles[] = {"/etc/pki/tls/certs/ca-bundle.crt"};

}  // namespace

void addSystemTrustStore(boost::asio::ssl::context& context) {
    // A host without a system store can still trust the configured CA file.
    boost::system::error_code ec;
    for (const char* directory : kCaDirectories)
        context.add_verify_path(directory, ec);
    for (const char* bundle : kCaBundles) {
        if (::access(bundle, R_OK) == 0)
            context.load_verify_file(bundle, ec);
    }
}

}  // namespace hessiancln
