#include "tls/tls_system_store.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace hessiancln {

void addSystemTrustStore(boost::asio::ssl::context& context) {
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    if (!store)
        return;
    X509_STORE* trusted = SSL_CTX_get_cert_store(context.native_handle());
    PCCERT_CONTEXT certificate = nullptr;
    while ((certificate = ::CertEnumCertificatesInStore(store, certificate)) != nullptr) {
        const unsigned char* der = certificate->pbCertEncoded;
        X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded));
        if (!x509)
            continue;  // a certificate OpenSSL cannot read is not trusted
        // A certificate the store already holds is refused; that is no failure.
        X509_STORE_add_cert(trusted, x509);
        X509_free(x509);
    }
    ::CertCloseStore(store, 0);
}

}  // namespace hessiancln
