// OpenSSL started by startOpenSsl ignores a planted configuration file, even
// when something later asks for the configuration (as every new TLS context
// does). The file used here would leave no cipher at all if it were read.
#include "openssl_setup.h"

#include "temp_dir.h"
#include "test_environment.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>

namespace {

using vqktest_support::setEnvironment;
using vqktest_support::TempDir;
using vqktest_support::unsetEnvironment;
using vqktest_support::writeFile;

// Activates only the null provider, which implements no algorithm; once a
// configuration activates any provider, OpenSSL loads no default one.
constexpr const char* kPlantedConfig =
    "openssl_conf = planted_init\n"
    "[planted_init]\n"
    "providers = planted_providers\n"
    "[planted_providers]\n"
    "null = planted_null\n"
    "[planted_null]\n"
    "activate = 1\n";

struct LibContextFree {
    void operator()(OSSL_LIB_CTX* context) const { OSSL_LIB_CTX_free(context); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
using Cipher = std::unique_ptr<EVP_CIPHER, CipherFree>;

TEST(OpenSslSetupTest, PlantedConfigurationFileIsNeverRead) {
    TempDir dir;
    const std::string config = dir.file("openssl.cnf");
    writeFile(config, kPlantedConfig);
    setEnvironment("OPENSSL_CONF", config);

    startOpenSsl();
    ASSERT_EQ(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr), 1);
    EXPECT_TRUE(Cipher(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr)));
    EXPECT_FALSE(OSSL_PROVIDER_available(nullptr, "null"));

    // The same file, read on purpose into a context of its own, takes the
    // ciphers away: it would have been noticed above.
    std::unique_ptr<OSSL_LIB_CTX, LibContextFree> planted(OSSL_LIB_CTX_new());
    ASSERT_TRUE(planted);
    ASSERT_EQ(OSSL_LIB_CTX_load_config(planted.get(), config.c_str()), 1);
    EXPECT_FALSE(Cipher(EVP_CIPHER_fetch(planted.get(), "AES-128-CBC", nullptr)));
    unsetEnvironment("OPENSSL_CONF");
}

}  // namespace
