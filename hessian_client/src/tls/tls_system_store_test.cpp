// The system's CA certificates reach the TLS context (on Windows the ROOT
// store, which OpenSSL does not read by itself; on Linux the fixed system
// locations), and OpenSSL's default paths never do: a CA file named by
// SSL_CERT_FILE, or planted where OpenSSL's compiled-in default points, is
// not trusted.
#include "tls/tls_system_store.h"

#include "temp_dir.h"
#include "test_environment.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#else
#include <dirent.h>
#endif

namespace {

using vqktest_support::TempDir;

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

Certificate readCertificate(const std::string& path) {
    std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"), &BIO_free);
    return Certificate(file ? PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Whether the context accepts the self-signed certificate as a trust anchor,
// found in its store or through one of its lookup directories.
bool trusts(boost::asio::ssl::context& context, X509* certificate) {
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(),
                                                                          &X509_STORE_CTX_free);
    if (!check || X509_STORE_CTX_init(check.get(), SSL_CTX_get_cert_store(context.native_handle()), certificate,
                                      nullptr) != 1)
        return false;
    return X509_verify_cert(check.get()) == 1;
}

// A self-signed CA certificate that no system trusts.
constexpr const char* kPlantedCa =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBiTCCAS+gAwIBAgIUSEFGzd8N59786MxFmBmZA3X6sj8wCgYIKoZIzj0EAwIw\n"
    "GTEXMBUGA1UEAwwOdnFrIHBsYW50ZWQgQ0EwIBcNMjYxMjE0MjEyMDMwWhgPMjEy\n"
    "NjExMjAyMTIwMzBaMBkxFzAVBgNVBAMMDnZxayBwbGFudGVkIENBMFkwEwYHKoZI\n"
    "zj0CAQYIKoZIzj0DAQcDQgAEoVG1d1BDGwgkmyH/8drS8psQfw4ZPaVfpE0jXQLN\n"
    "5yYgzW/k21GV8bTx3r2remHeCFzPWXl/pJBz3M/k5AL76qNTMFEwHQYDVR0OBBYE\n"
    "FCzDKH1oGJNPJYoR5GQzh5VrqOMnMB8GA1UdIwQYMBaAFCzDKH1oGJNPJYoR5GQz\n"
    "h5VrqOMnMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIgP23aYO/P\n"
    "yrUgDqBqajt2gGmPLhSGrdnlTJhfodCovm4CIQDPqb8ejokXif9koPRdOv549ltz\n"
    "cHX1keYJgUzs2/Z8Tw==\n"
    "-----END CERTIFICATE-----\n";

TEST(TlsSystemStoreTest, OpenSslDefaultPathsAreNotTrusted) {
    TempDir dir;
    const std::string planted = dir.file("cert.pem");
    vqktest_support::writeFile(planted, kPlantedCa);
    const Certificate certificate = readCertificate(planted);
    ASSERT_TRUE(certificate);
    // The environment names the default file and directory that OpenSSL's
    // set_default_verify_paths would read.
    vqktest_support::setEnvironment(X509_get_default_cert_file_env(), planted);
    vqktest_support::setEnvironment(X509_get_default_cert_dir_env(), dir.path());

    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    hessiancln::addSystemTrustStore(context);
    EXPECT_FALSE(trusts(context, certificate.get()));

    // The same certificate is accepted once a context reads the defaults.
    boost::asio::ssl::context defaults(boost::asio::ssl::context::tls_client);
    defaults.set_default_verify_paths();
    EXPECT_TRUE(trusts(defaults, certificate.get()));
    vqktest_support::unsetEnvironment(X509_get_default_cert_file_env());
    vqktest_support::unsetEnvironment(X509_get_default_cert_dir_env());
}

#ifdef _WIN32

int trustedObjects(boost::asio::ssl::context& context) {
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.native_handle())));
}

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

#else

// A hashed certificate of /etc/ssl/certs ("<hash>.0") valid today; none when
// this system has none.
Certificate hashedSystemCertificate() {
    const std::string directory = "/etc/ssl/certs";
    std::unique_ptr<DIR, decltype(&::closedir)> listing(::opendir(directory.c_str()), &::closedir);
    if (!listing)
        return nullptr;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (name.size() != 10 || name.compare(8, 2, ".0") != 0)
            continue;
        Certificate certificate = readCertificate(directory + "/" + name);
        if (certificate && X509_cmp_current_time(X509_get0_notBefore(certificate.get())) < 0 &&
            X509_cmp_current_time(X509_get0_notAfter(certificate.get())) > 0)
            return certificate;
    }
    return nullptr;
}

TEST(TlsSystemStoreTest, SystemCertificateDirectoryIsTrusted) {
    const Certificate certificate = hashedSystemCertificate();
    if (!certificate)
        GTEST_SKIP() << "this system has no hashed CA certificates in /etc/ssl/certs";
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    EXPECT_FALSE(trusts(context, certificate.get()));
    hessiancln::addSystemTrustStore(context);
    EXPECT_TRUE(trusts(context, certificate.get()));
}

#endif

}  // namespace
