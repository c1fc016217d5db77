/*
 * Prepares client TLS in two stages: a context that decides which CAs count, then each stream's
 * expected server identity. The chain check is switched on in the context and the name check on
 * the stream, so both functions need the same settings. OpenSSL applies both during the handshake.
 */
#include "tls/tls_settings.h"

#include "dispatch/invoke_exception.h"
#include "tls/tls_system_store.h"

#include <boost/asio/ip/address.hpp>

#include <openssl/x509v3.h>

namespace hessiancln {

std::unique_ptr<boost::asio::ssl::context> createClientTlsContext(const CTlsSettings& settings) {
    namespace ssl = boost::asio::ssl;
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    // A TLS 1.2 server's HelloRequest is refused: a renegotiation would stall
    // the writes made while it runs, and nothing here needs one.
    SSL_CTX_set_options(context->native_handle(), SSL_OP_NO_RENEGOTIATION);
    if (!settings.m_bVerifyPeer) {
        // Returns before any CA is loaded, so a bad m_sCaFile raises nothing when verification is
        // off.
        context->set_verify_mode(ssl::verify_none);
        return context;
    }
    addSystemTrustStore(*context);
    boost::system::error_code ec;
    if (!settings.m_sCaFile.empty()) {
        context->load_verify_file(settings.m_sCaFile, ec);
        if (ec)
            throw invoke_exception() << "Failed to load CA file '" << settings.m_sCaFile << "': " << ec.message();
    }
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

void prepareTlsStream(SSL* ssl, const std::string& host, const CTlsSettings& settings) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    const bool isAddress = !ec;
    // SNI carries names only, never address literals.
    if (!isAddress && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
        throw invoke_exception() << "Failed to set TLS server name '" << host << "'";
    if (!settings.m_bVerifyPeer)
        return;
    // Owned by the SSL object, so it is not freed here.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Refuses patterns such as "w*.example.com"; "*.example.com" still matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int ok = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                             : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (ok != 1)
        throw invoke_exception() << "Failed to set the expected TLS peer name '" << host << "'";
}

}  // namespace hessiancln
