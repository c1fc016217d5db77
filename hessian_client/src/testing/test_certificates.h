// Certificates for the transport tests, generated fresh into a directory: a
// test CA, server certificates it signs, and one nobody trusts. For tests only.
#pragma once

#include <string>

namespace transport_testing {

struct CCertificatePair {
    std::string certFile;
    std::string keyFile;
};

struct CTestPki {
    std::string caFile;          // the test CA's certificate (PEM)
    CCertificatePair trusted;    // signed by the CA for "localhost" and 127.0.0.1
    CCertificatePair wrongName;  // signed by the CA for "wrong.example" only
    CCertificatePair untrusted;  // self-signed for "localhost" and 127.0.0.1
};

// Writes the CA and the three server certificates with their keys into dir.
// Throws std::runtime_error on failure.
CTestPki generateTestPki(const std::string& dir);

}  // namespace transport_testing
