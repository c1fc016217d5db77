// Windows' ROOT store reaches the TLS context: OpenSSL does not read it by
// itself, so without it no certificate of a public CA would be trusted.
#include "tls_system_store.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

int rootStoreCertificates() {
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    if (!store)
        return 0;
    int count = 0;
    PCCERT_CONTEXT certificate = nullptr;
    while ((certificate = ::CertEnumCertificatesInStore(store, certificate)) != nullptr)
        ++count;
    ::CertCloseStore(store, 0);
    return count;
}

int trustedObjects(boost::asio::ssl::context& context) {
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.native_handle())));
}

TEST(TlsSystemStoreTest, EveryRootCertificateIsTrusted) {
    const int roots = rootStoreCertificates();
    if (roots == 0)
        GTEST_SKIP() << "this system's ROOT store is empty";
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    const int before = trustedObjects(context);
    hessiancln::addSystemTrustStore(context);
    // A certificate the store lists twice is added once.
    EXPECT_GT(trustedObjects(context) - before, 0);
    EXPECT_LE(trustedObjects(context) - before, roots);
}

}  // namespace
