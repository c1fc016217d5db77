/*
 * Tests password decoding against values the tests encrypt themselves. plaintext() lays out
 * length, password and fill, encryptRaw() encrypts that with OpenSSL directly and adds prefix and
 * IV, and the fixture decodes the result with a key file in a temporary directory. Because the
 * layout is built by hand, a test can also make wrong lengths and fills. Failures are compared by
 * their exact texts in nearly all cases.
 */
#include "passwordenc.h"

#include "hex.h"
#include "password_key.h"
#include "process_exception.h"
#include "temp_dir.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vqktest_support::TempDir;
using vqktest_support::writeFile;

namespace {

// Each constant has 32 digits, which fromHex turns into the 16 bytes that AES-128 takes as key or
// IV.
const std::string kKeyHex = "00112233445566778899AABBCCDDEEFF";
const std::string kOtherKeyHex = "FFEEDDCCBBAA99887766554433221100";
const std::string kIvHex = "0F0E0D0C0B0A09080706050403020100";

std::string toHex(const std::string& bytes) { return Bytes2Hex(bytes.data(), bytes.size(), EHexLetters::lower); }

std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(Hex2Byte(&hex[i]));
    return bytes;
}

// The encrypted form of a raw plaintext (a whole number of blocks).
std::string encryptRaw(const std::string& plain, const std::string& keyHex) {
    const std::string key = fromHex(keyHex);
    const std::string iv = fromHex(kIvHex);
    // As long as the plaintext, since no padding is added.
    std::string cipherText(plain.size(), '\0');
    int written = 0;
    int last = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    // Must come before the update: with padding on, the final call would add a whole block for
    // which cipherText has no room.
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(&cipherText[0]), &written,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(&cipherText[0]) + written, &last);
    EVP_CIPHER_CTX_free(context);
    // The calls above are not checked one by one. A plaintext of 15 bytes, for example, would make
    // the final call fail and leave a count of 0, which shows here.
    EXPECT_EQ(plain.size(), static_cast<std::size_t>(written + last));
    return std::string(g_EncryptedPasswordPrefix) + toHex(iv + cipherText);
}

// Plaintext layout: big-endian length, the password, then `fillCount` bytes of `fill`.
std::string plaintext(std::uint32_t length, const std::string& password, std::size_t fillCount, unsigned char fill) {
    std::string plain;
    // The casts keep the low eight bits of each shift, so 300 (0x012C) becomes the bytes 00 00 01
    // 2C.
    plain += static_cast<char>(length >> 24);
    plain += static_cast<char>(length >> 16);
    plain += static_cast<char>(length >> 8);
    plain += static_cast<char>(length);
    plain += password;
    plain.append(fillCount, static_cast<char>(fill));
    return plain;
}

class PasswordTest : public ::testing::Test {
protected:
    // The blanks and the line end around the key make each test that decodes an encrypted value
    // also rely on white space being ignored.
    void SetUp() override { writeFile(keyFile(), "  " + kKeyHex + "\n"); }
    std::string keyFile() const { return m_dir.file("password.key"); }
    std::string decode(const std::string& value) {
        // The view points into a temporary SecretBytes, so it is copied into a string before that
        // temporary is destroyed.
        return std::string(decodeEncryptedPassword(value.c_str(), keyFile()).view());
    }
    std::string failureOf(const std::string& value) {
        try {
            decode(value);
        } catch (const process_exception& e) {
            return e.what();
        }
        // A text no exception carries, so a value that decodes by surprise fails the comparison.
        return "<no failure>";
    }
    TempDir m_dir;
};

TEST_F(PasswordTest, PlainValuesPassUnchanged) {
    // Near misses of the prefix: upper case, no dollar sign, and a leading blank. Each must count
    // as a plain password.
    for (const std::string value : {"", "secret", "AES-128-CBC$00", "aes-128-cbc", " aes-128-cbc$zz"})
        EXPECT_EQ(value, decode(value));
}

TEST_F(PasswordTest, PlainValueNeverReadsTheKeyFile) {
    // The key file does not exist, so an attempt to read it would throw.
    EXPECT_EQ("secret", decodeEncryptedPassword("secret", m_dir.file("missing.key")).view());
}

TEST_F(PasswordTest, MalformedValuesFailWithTheirTexts) {
    struct Case {
        std::string hex;
        const char* text;
    };
    const std::string prefix = "Failed to decode encrypted password: ";
    // The cases follow the order of the checks. No digits are 0 bytes, a multiple of 16, and so
    // fail only as too short; 32 digits are an IV with no ciphertext; 62 digits are 31 bytes. The
    // last three are 64 characters long, so only the wrong character can be at fault.
    const std::vector<Case> cases = {
        {"", "hex data too short."},
        {std::string(32, '0'), "hex data too short."},
        {std::string(62, '0'), "hex data size not a multiple of 16 bytes."},
        {std::string(63, '0'), "password data is not a valid hex string."},
        {std::string(63, '0') + "g", "password data is not a valid hex string."},
        {"0x" + std::string(62, '0'), "password data is not a valid hex string."},
        {std::string(30, 'A') + " " + std::string(33, 'a'), "password data is not a valid hex string."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(prefix + c.text, failureOf(g_EncryptedPasswordPrefix + c.hex)) << c.hex;
}

TEST_F(PasswordTest, MalformedValuesFailBeforeTheKeyFileIsRead) {
    const std::string value = std::string(g_EncryptedPasswordPrefix) + std::string(62, '0');
    try {
        decodeEncryptedPassword(value.c_str(), m_dir.file("missing.key"));
        FAIL() << "no exception";
    } catch (const process_exception& e) {
        EXPECT_STREQ("Failed to decode encrypted password: hex data size not a multiple of 16 bytes.", e.what());
    }
}

TEST_F(PasswordTest, LengthAndFillOfOneBlock) {
    // n = 32: one ciphertext block, so L may be 0 to 12.
    EXPECT_EQ("", decode(encryptRaw(plaintext(0, "", 12, 0), kKeyHex)));
    // 4 length bytes, 5 of password and 7 of fill make the 16 of one block.
    EXPECT_EQ("abcde", decode(encryptRaw(plaintext(5, "abcde", 7, 5), kKeyHex)));
    EXPECT_EQ("twelve chars", decode(encryptRaw(plaintext(12, "twelve chars", 0, 0), kKeyHex)));
    // 4 + 13 bytes are cut to 16, so the block claims one byte more than the 12 it can hold.
    EXPECT_EQ("Failed to decode encrypted password: decoded string length too long",
              failureOf(encryptRaw(plaintext(13, "thirteen char", 0, 0).substr(0, 16), kKeyHex)));
    // The largest 32-bit length: adding 4 to it in 32 bits would wrap to 3 and look small.
    EXPECT_EQ("Failed to decode encrypted password: decoded string length too long",
              failureOf(encryptRaw(plaintext(0xFFFFFFFFu, "", 12, 0), kKeyHex)));
    // Six correct fill bytes and a wrong last one, so the check must run to the end of the block.
    EXPECT_EQ("Failed to decode encrypted password: invalid padding",
              failureOf(encryptRaw(plaintext(5, "abcde", 6, 5) + "\x06", kKeyHex)));
    EXPECT_EQ("Failed to decode encrypted password: invalid padding",
              failureOf(encryptRaw(plaintext(5, "abcde", 7, 0), kKeyHex)));
}

TEST_F(PasswordTest, KnownValuesDecode) {
    // Fixed values made by an independent AES-128-CBC implementation with the
    // key kKeyHex and the IV kIvHex: one block, and two chained blocks.
    const std::string iv = "0f0e0d0c0b0a09080706050403020100";
    // The second value holds 19 characters: 4 + 19 + 9 fill bytes are two blocks, and decrypting
    // the second needs the ciphertext of the first.
    EXPECT_EQ("abcde", decode(g_EncryptedPasswordPrefix + iv + "4942b3353a5b2f9436fe8e8bbcbd1474"));
    EXPECT_EQ("CBC chains 2 blocks",
              decode(g_EncryptedPasswordPrefix + iv + "b3ca7cd898db201eb474458a99ebc967ee99109d06121837a8beead1a2384042"));
}

TEST_F(PasswordTest, FillUsesTheLowByteOfTheLength) {
    const std::string password(300, 'p');  // L = 300, fill byte 300 % 256 = 44
    const std::size_t fill = (16 - (4 + password.size()) % 16) % 16;
    EXPECT_EQ(password, decode(encryptRaw(plaintext(300, password, fill, 44), kKeyHex)));
}

TEST_F(PasswordTest, PasswordMayHoldAnyByte) {
    // The count of 4 is needed, as the constructor would otherwise stop at the zero byte.
    const std::string password("a\0b\xff", 4);
    EXPECT_EQ(password, decode(encryptRaw(plaintext(4, password, 8, 4), kKeyHex)));
}

TEST_F(PasswordTest, UpperAndLowerCaseHexDecodeAlike) {
    const std::string value = encryptRaw(plaintext(5, "abcde", 7, 5), kKeyHex);
    std::string upper = value;
    // Starts after the prefix, which is compared case-sensitively; in upper case the whole value
    // would pass as a plain password.
    for (std::size_t i = std::string(g_EncryptedPasswordPrefix).size(); i < upper.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    EXPECT_EQ("abcde", decode(upper));
}

TEST_F(PasswordTest, OtherKeyNeverYieldsThePassword) {
    // CBC reports no error for a wrong key, it only yields other bytes. The length and fill checks
    // have to refuse them, and the test leaves open which one does.
    const std::string value = encryptRaw(plaintext(5, "abcde", 7, 5), kOtherKeyHex);
    const std::string failure = failureOf(value);
    EXPECT_NE("<no failure>", failure);
    EXPECT_EQ(0u, failure.find("Failed to decode encrypted password: ")) << failure;
}

TEST_F(PasswordTest, KeyFileProblemsHaveTheirTexts) {
    const std::string value = encryptRaw(plaintext(5, "abcde", 7, 5), kKeyHex);
    // A file that is missing, and one that cannot be read (a directory).
    for (const std::string& unreadable : {m_dir.file("missing.key"), m_dir.path()}) {
        // The lambda stands in for failureOf(), which can only use the fixture's own key file.
        EXPECT_EQ("Failed to decode encrypted password: key file '" + unreadable + "' could not be read",
                  [&] {
                      try {
                          decodeEncryptedPassword(value.c_str(), unreadable);
                      } catch (const process_exception& e) {
                          return std::string(e.what());
                      }
                      return std::string("<no failure>");
                  }());
    }
    // In order: empty, two digits short, two digits too many, a letter that is no hex digit, a
    // blank inside the key, and a file above the 4096-byte limit.
    for (const std::string& content : {std::string(""), kKeyHex.substr(0, 30), kKeyHex + "00", "G" + kKeyHex.substr(1),
                                      kKeyHex.substr(0, 16) + " " + kKeyHex.substr(16), std::string(5000, '0')}) {
        writeFile(keyFile(), content);
        EXPECT_EQ("Failed to decode encrypted password: key file '" + keyFile() +
                      "' does not hold a 128-bit key in hexadecimal",
                  failureOf(value))
            << content;
    }
}

TEST(PasswordKeyTest, FormatReadsBack) {
    TempDir dir;
    SecretBytes key(g_PasswordKeySize);
    // Gives 16 different bytes, from 3 up to 245 and then 6 and 2 are not both reached: the last
    // value, 258, wraps to 2. Small ones such as 03 check that leading zeros are written.
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(i * 17 + 3);
    writeFile(dir.file("k"), formatPasswordKey(key));
    EXPECT_TRUE(readPasswordKeyFile(dir.file("k")) == key);
}

}  // namespace
