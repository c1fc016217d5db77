// MD5 of data fed in pieces, as the 32 upper-case hexadecimal digits the test
// program prints. Test code only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <openssl/evp.h>

namespace vqktest_support {

class Md5Digest {
public:
    Md5Digest();
    void add(const void* data, std::size_t size);
    // Ends the digest; call once.
    std::string hex();

private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> m_context;
};

}  // namespace vqktest_support
