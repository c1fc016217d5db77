/*
 * Wraps an OpenSSL MD5 context: the constructor starts it, add feeds it, and hex ends it and
 * returns the digits, so add must not follow hex.
 */
#include "md5_digest.h"

#include "hex.h"

namespace vqktest_support {

Md5Digest::Md5Digest() : m_context(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_context.get(), EVP_md5(), nullptr); }

void Md5Digest::add(const void* data, std::size_t size) { EVP_DigestUpdate(m_context.get(), data, size); }

std::string Md5Digest::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(m_context.get(), digest, &size);
    return Bytes2Hex(digest, size);
}

}  // namespace vqktest_support
