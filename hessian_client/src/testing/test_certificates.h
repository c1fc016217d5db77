// Certificates for the transport tests, generated fresh into a directory: a
// test CA, server certificates it signs (one for the wrong name, one
// expired), one self-signed and one signed by a CA nobody trusts. For tests
// only.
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
    CCertificatePair expired;    // signed by the CA for "localhost" and 127.0.0.1, expired yesterday
    CCertificatePair unknownCa;  // for "localhost" and 127.0.0.1, signed by another CA (not in caFile)
};

// Writes the CA and the server certificates with their keys into dir.
// Throws std::runtime_error on failure.
CTestPki generateTestPki(const std::string& dir);

}  // namespace transport_testing
