/*
 * Encrypts and decrypts whole blocks with AES-128-CBC through OpenSSL's EVP calls, both directions
 * sharing one routine that returns as many bytes as it was given or throws process_exception.
 */
#include "password_cipher.h"

#include "openssl_setup.h"
#include "process_exception.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace {

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// One pass of AES-128-CBC; the caller's padding rules apply, not the cipher's.
SecretBytes runCbc(bool encrypt, const SecretBytes& key, const unsigned char* iv, const unsigned char* data,
                   std::size_t size) {
    // The upper limit is there because EVP_CipherUpdate takes its length as an int; a larger size
    // would be cut by the cast.
    if (key.size() != 16 || size % g_PasswordCipherBlockSize != 0 || size > static_cast<std::size_t>(INT_MAX))
        throw process_exception() << "AES-128-CBC: bad key or data size";
    startOpenSsl();
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    SecretBytes out(size);
    int written = 0;
    int last = 0;
    // The chain stops at the first call that fails. With the cipher's padding off, the output must
    // be exactly as long as the input, which the last term checks.
    const bool ok = context && EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv,
                                                 encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
                    EVP_CipherUpdate(context.get(), out.data(), &written, data, static_cast<int>(size)) == 1 &&
                    EVP_CipherFinal_ex(context.get(), out.data() + written, &last) == 1 &&
                    static_cast<std::size_t>(written) + static_cast<std::size_t>(last) == size;
    if (!ok)
        throw process_exception() << "AES-128-CBC: the cipher failed";
    return out;
}

}  // namespace

SecretBytes decryptPasswordCbc(const SecretBytes& key, const unsigned char* iv, const unsigned char* data,
                               std::size_t size) {
    return runCbc(false, key, iv, data, size);
}

SecretBytes encryptPasswordCbc(const SecretBytes& key, const unsigned char* iv, const SecretBytes& plain) {
    return runCbc(true, key, iv, plain.data(), plain.size());
}
