/*
 * Builds X.509 certificates with OpenSSL and writes them, with their keys, as PEM files. For each
 * server certificate generateTestPki makes a fresh key, has makeCert fill in and sign the
 * certificate, and passes both to writePair. A CA has to exist before the certificates it signs,
 * because makeCert takes the issuer name from its certificate and signs with its key. CA keys stay
 * in memory and are gone when generateTestPki returns. A failed check throws and leaves the files
 * written so far in place.
 */
#include "testing/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace transport_testing {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("certificate generation failed: ") + what);
}

Key makeKey() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    return key;
}

void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, at the end of the list for -1, so ext still belongs to this
    // function and is freed below.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Validity in seconds from now.
struct Validity {
    // Starts an hour back, so a clock running slightly behind still finds the certificate valid.
    long notBefore = -3600;
    long notAfter = 30L * 24 * 3600;
};

// Issuer null: self-signed.
Cert makeCert(EVP_PKEY* key, const std::string& commonName, const std::string& altNames, bool isCa, X509* issuer,
              EVP_PKEY* issuerKey, long serial, Validity validity = Validity()) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    X509* x = cert.get();
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), validity.notBefore);
    X509_gmtime_adj(X509_getm_notAfter(x), validity.notAfter);
    // Must come before the subject key identifier below, whose "hash" value is computed from this
    // public key.
    X509_set_pubkey(x, key);
    // Points into the certificate, so the entry added next changes the subject in place.
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    addExtension(x, &ctx, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE");
    addExtension(x, &ctx, NID_subject_key_identifier, "hash");
    if (isCa) {
        addExtension(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(x, &ctx, NID_subject_alt_name, altNames);
        addExtension(x, &ctx, NID_ext_key_usage, "serverAuth");
    }
    // Signed last, because the signature covers every field and extension set above. X509_sign
    // returns the signature's size, or 0 on failure.
    check(X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
    return cert;
}

void writeCert(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "open certificate file");
    const bool ok = PEM_write_X509(f, cert) == 1;
    // Closed before the result is checked, so a throw does not leave the file open.
    std::fclose(f);
    check(ok, "write certificate");
}

void writeKey(const std::string& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "open key file");
    // No cipher is given, so the key is written unencrypted and loads without a passphrase.
    const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    check(ok, "write key");
}

// The directory must already exist: "/tmp/pki" and "trusted" give /tmp/pki/trusted.crt and
// /tmp/pki/trusted.key.
CCertificatePair writePair(const std::string& dir, const std::string& stem, X509* cert, EVP_PKEY* key) {
    CCertificatePair pair{dir + "/" + stem + ".crt", dir + "/" + stem + ".key"};
    writeCert(pair.certFile, cert);
    writeKey(pair.keyFile, key);
    return pair;
}

}  // namespace

CTestPki generateTestPki(const std::string& dir) {
    const std::string localNames = "DNS:localhost,IP:127.0.0.1";
    CTestPki pki;
    Key caKey = makeKey();
    Cert ca = makeCert(caKey.get(), "Transport Test CA", "", true, nullptr, nullptr, 1);
    pki.caFile = dir + "/ca.crt";
    writeCert(pki.caFile, ca.get());

    Key trustedKey = makeKey();
    Cert trusted = makeCert(trustedKey.get(), "localhost", localNames, false, ca.get(), caKey.get(), 2);
    pki.trusted = writePair(dir, "trusted", trusted.get(), trustedKey.get());

    Key wrongKey = makeKey();
    // The chain to the CA is good here, so only the host name check can fail.
    Cert wrong = makeCert(wrongKey.get(), "wrong.example", "DNS:wrong.example", false, ca.get(), caKey.get(), 3);
    pki.wrongName = writePair(dir, "wrong_name", wrong.get(), wrongKey.get());

    Key selfKey = makeKey();
    Cert self = makeCert(selfKey.get(), "localhost", localNames, false, nullptr, nullptr, 4);
    pki.untrusted = writePair(dir, "untrusted", self.get(), selfKey.get());

    Key expiredKey = makeKey();
    Validity lastWeek;
    // Valid from seven days ago until one day ago, a window of six days that is already over.
    lastWeek.notBefore = -7L * 24 * 3600;
    lastWeek.notAfter = -24L * 3600;
    Cert expired = makeCert(expiredKey.get(), "localhost", localNames, false, ca.get(), caKey.get(), 5, lastWeek);
    pki.expired = writePair(dir, "expired", expired.get(), expiredKey.get());

    Key otherCaKey = makeKey();
    // This CA's certificate is not written to any file, so a client given only caFile cannot
    // complete the chain.
    Cert otherCa = makeCert(otherCaKey.get(), "Other Test CA", "", true, nullptr, nullptr, 6);
    Key strangerKey = makeKey();
    Cert stranger = makeCert(strangerKey.get(), "localhost", localNames, false, otherCa.get(), otherCaKey.get(), 7);
    pki.unknownCa = writePair(dir, "unknown_ca", stranger.get(), strangerKey.get());
    return pki;
}

}  // namespace transport_testing
