#include "password_encoder.h"

#include "password_key.h"
#include "passwordenc.h"
#include "process_exception.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t kBlock = 16;

std::string toHex(const CryptoPP::byte* data, std::size_t size) {
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += hex[data[i] >> 4];
        text += hex[data[i] & 0x0F];
    }
    return text;
}

}  // namespace

CryptoPP::SecByteBlock newPasswordKey() {
    CryptoPP::AutoSeededRandomPool random;
    CryptoPP::SecByteBlock key(g_PasswordKeySize);
    random.GenerateBlock(key, key.size());
    return key;
}

void createPasswordKeyFile(const std::string& path, const CryptoPP::SecByteBlock& key) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        throw process_exception() << "Failed to create key file '" << path << "': " << std::strerror(error);
    }
    const std::string text = formatPasswordKey(key);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(path.c_str());
            throw process_exception() << "Failed to write key file '" << path << "': " << std::strerror(error);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        throw process_exception() << "Failed to write key file '" << path << "': " << std::strerror(error);
    }
}

std::string encodeEncryptedPassword(const std::string& password, const CryptoPP::SecByteBlock& key,
                                    const CryptoPP::SecByteBlock& iv) {
    if (password.size() > std::numeric_limits<std::uint32_t>::max())
        throw process_exception("Password too long");
    const std::uint32_t length = static_cast<std::uint32_t>(password.size());
    const std::size_t used = 4 + password.size();
    const std::size_t plainSize = (used + kBlock - 1) / kBlock * kBlock;
    CryptoPP::SecByteBlock plain(plainSize);
    plain[0] = static_cast<CryptoPP::byte>(length >> 24);
    plain[1] = static_cast<CryptoPP::byte>(length >> 16);
    plain[2] = static_cast<CryptoPP::byte>(length >> 8);
    plain[3] = static_cast<CryptoPP::byte>(length);
    std::memcpy(plain.data() + 4, password.data(), password.size());
    std::memset(plain.data() + used, static_cast<int>(length & 0xFF), plainSize - used);

    CryptoPP::SecByteBlock cipherText(plainSize);
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(key, key.size(), iv);
    cipher.ProcessData(cipherText, plain, plainSize);
    return std::string(g_EncryptedPasswordPrefix) + toHex(iv, iv.size()) + toHex(cipherText, cipherText.size());
}

std::string encodeEncryptedPassword(const std::string& password, const CryptoPP::SecByteBlock& key) {
    CryptoPP::AutoSeededRandomPool random;
    CryptoPP::SecByteBlock iv(kBlock);
    random.GenerateBlock(iv, iv.size());
    return encodeEncryptedPassword(password, key, iv);
}
