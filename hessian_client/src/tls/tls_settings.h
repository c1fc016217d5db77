// How the transports check the KV-Relay's TLS certificate, and the client
// context and per-stream set-up built from it. Verification (chain and host
// name) is on unless a caller switches it off explicitly.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

#include <openssl/ssl.h>

namespace hessiancln {

struct CTlsSettings {
    // Verify the server's chain against the system trust store (plus
    // m_sCaFile) and its certificate against the URL's host name.
    bool m_bVerifyPeer = true;
    // Extra trusted CA certificates (PEM file); empty for none.
    std::string m_sCaFile;
};

// A client context with the generic negotiating method, set up to verify the
// server as the settings say; it refuses renegotiation. Raises invoke_exception when the CA file cannot
// be loaded.
std::unique_ptr<boost::asio::ssl::context> createClientTlsContext(const CTlsSettings& settings);

// Sets the server name (SNI) and, with verification on, the name or address
// that the server certificate must match. Call before the handshake.
void prepareTlsStream(SSL* ssl, const std::string& host, const CTlsSettings& settings);

}  // namespace hessiancln
