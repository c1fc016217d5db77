/*
 * Decodes a configured password: a value without the prefix is returned as it is, any other must
 * pass a series of checks. The hex data holds a 16-byte IV and then the ciphertext, whose
 * plaintext is a 4-byte big-endian length, the password and fill bytes. Form is checked before the
 * key file is read, length and fill after decryption.
 */
#include "passwordenc.h"

#include "hex.h"
#include "password_cipher.h"
#include "password_key.h"
#include "process_exception.h"
#include "secret_bytes.h"

#include <cstdint>
#include <cstring>

const char* const g_EncryptedPasswordPrefix = "aes-128-cbc$";

namespace {

constexpr std::size_t kIvSize = g_PasswordCipherBlockSize;
constexpr std::size_t kLengthSize = 4;

[[noreturn]] void fail(const char* reason) {
    throw process_exception() << "Failed to decode encrypted password: " << reason;
}

}  // namespace

SecretBytes decodeEncryptedPassword(const char* value, const std::string& keyFilePath) {
    const std::size_t prefixLength = std::strlen(g_EncryptedPasswordPrefix);
    if (std::strncmp(value, g_EncryptedPasswordPrefix, prefixLength) != 0)
        return SecretBytes(std::string_view(value));

    const char* hex = value + prefixLength;
    if (!isHexStr(hex))
        fail("password data is not a valid hex string.");
    const std::size_t n = std::strlen(hex) / 2;
    if (n % 16 != 0)
        fail("hex data size not a multiple of 16 bytes.");
    if (n < 32)
        fail("hex data too short.");

    SecretBytes data(n);
    for (std::size_t i = 0; i < n; ++i)
        data[i] = Hex2Byte(hex + 2 * i);

    // Stays outside the try block: its errors already carry the full text, and fail() would put
    // the prefix in front twice.
    const SecretBytes key = readPasswordKeyFile(keyFilePath);
    const std::size_t plainSize = n - kIvSize;
    SecretBytes plain;
    try {
        plain = decryptPasswordCbc(key, data.data(), data.data() + kIvSize, plainSize);
    } catch (const process_exception& e) {
        fail(e.what());
    }

    const std::uint32_t length = (std::uint32_t(plain[0]) << 24) | (std::uint32_t(plain[1]) << 16) |
                                 (std::uint32_t(plain[2]) << 8) | std::uint32_t(plain[3]);
    // plainSize is at least 16 here, so the subtraction cannot wrap; with n = 32 the longest
    // password has 12 bytes.
    if (length > plainSize - kLengthSize)
        fail("decoded string length too long");
    // A length of 260 gives the fill byte 4.
    const unsigned char fill = static_cast<unsigned char>(length & 0xFF);
    for (std::size_t i = kLengthSize + length; i < plainSize; ++i) {
        if (plain[i] != fill)
            fail("invalid padding");
    }
    return SecretBytes(plain.view().substr(kLengthSize, length));
}
