#include "openssl_setup.h"

#include "process_exception.h"

#include <openssl/crypto.h>

void startOpenSsl(std::uint64_t options) {
    // Settles OpenSSL's one-time configuration step as "none"; a later
    // request to load the configuration (the one every SSL_CTX_new makes)
    // finds that step done.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | options, nullptr) != 1)
        throw process_exception() << "Failed to start OpenSSL";
}
