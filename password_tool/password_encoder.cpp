/*
 * Makes password keys and builds the text form of an encrypted password. Random keys and random
 * IVs come from one helper, which throws when the generator fails, so unfilled bytes are not used
 * as either. The two-argument encoder only draws an IV and passes it on; the three-argument one
 * lays out the plaintext, encrypts it and joins prefix, IV and ciphertext, so the same inputs give
 * the same value.
 */
#include "password_encoder.h"

#include "hex.h"
#include "password_cipher.h"
#include "password_key.h"
#include "passwordenc.h"
#include "process_exception.h"
#include "tool_platform.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace {

constexpr std::size_t kBlock = g_PasswordCipherBlockSize;

// Bytes from OpenSSL's random generator, which seeds itself from the system.
SecretBytes randomBytes(std::size_t size) {
    SecretBytes bytes(size);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw process_exception("No random bytes from the system");
    return bytes;
}

}  // namespace

SecretBytes newPasswordKey() {
    return randomBytes(g_PasswordKeySize);
}

void createPasswordKeyFile(const std::string& path, const SecretBytes& key) {
    createPrivateFile(path, formatPasswordKey(key));
}

std::string encodeEncryptedPassword(const std::string& password, const SecretBytes& key,
                                    const SecretBytes& iv) {
    // The length field has four bytes; the cast below would cut a larger size.
    if (password.size() > std::numeric_limits<std::uint32_t>::max())
        throw process_exception("Password too long");
    const std::uint32_t length = static_cast<std::uint32_t>(password.size());
    const std::size_t used = 4 + password.size();
    // Rounds up to whole blocks: 5 password bytes use 9 and give 16, 12 use exactly 16 and get no
    // fill, 13 use 17 and give 32.
    const std::size_t plainSize = (used + kBlock - 1) / kBlock * kBlock;
    SecretBytes plain(plainSize);
    plain[0] = static_cast<unsigned char>(length >> 24);
    plain[1] = static_cast<unsigned char>(length >> 16);
    plain[2] = static_cast<unsigned char>(length >> 8);
    plain[3] = static_cast<unsigned char>(length);
    std::memcpy(plain.data() + 4, password.data(), password.size());
    std::memset(plain.data() + used, static_cast<int>(length & 0xFF), plainSize - used);

    // The cipher call receives the IV as a bare pointer, so its size is checked here.
    if (iv.size() != kBlock)
        throw process_exception("The IV must have 16 bytes");
    const SecretBytes cipherText = encryptPasswordCbc(key, iv.data(), plain);
    return std::string(g_EncryptedPasswordPrefix) + Bytes2Hex(iv.data(), iv.size(), EHexLetters::lower) +
           Bytes2Hex(cipherText.data(), cipherText.size(), EHexLetters::lower);
}

std::string encodeEncryptedPassword(const std::string& password, const SecretBytes& key) {
    return encodeEncryptedPassword(password, key, randomBytes(kBlock));
}
