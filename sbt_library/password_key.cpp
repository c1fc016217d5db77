#include "password_key.h"

#include "hex.h"
#include "process_exception.h"

#include <cerrno>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace {

// A key file is a few dozen bytes; anything much larger is not one.
constexpr std::size_t kMaxKeyFileSize = 4096;

bool isSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

[[noreturn]] void failToRead(const std::string& path) {
    throw process_exception() << "Failed to decode encrypted password: key file '" << path << "' could not be read";
}

// Up to text.size() bytes of the file into text, with the system's own read
// and no buffer of a C or C++ stream in between, so the only copy of the key
// file's text is one that wipes itself. Returns the count read.
std::size_t readKeyText(const std::string& path, SecretBytes& text) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_BINARY);
    if (descriptor < 0)
        failToRead(path);
    std::size_t count = 0;
    while (count < text.size()) {
        const auto got = ::read(descriptor, text.data() + count, static_cast<unsigned>(text.size() - count));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ::close(descriptor);
            failToRead(path);
        }
        if (got == 0)
            break;
        count += static_cast<std::size_t>(got);
    }
    ::close(descriptor);
    return count;
}

}  // namespace

SecretBytes readPasswordKeyFile(const std::string& path) {
    SecretBytes text(kMaxKeyFileSize + 1);
    const std::size_t size = readKeyText(path, text);
    std::size_t begin = 0;
    std::size_t end = size;
    while (begin < end && isSpace(text[begin]))
        ++begin;
    while (end > begin && isSpace(text[end - 1]))
        --end;
    bool hex = end - begin == 2 * g_PasswordKeySize;
    for (std::size_t i = begin; hex && i < end; ++i)
        hex = isHexDigit(static_cast<char>(text[i]));
    if (size > kMaxKeyFileSize || !hex)
        throw process_exception() << "Failed to decode encrypted password: key file '" << path
                                  << "' does not hold a 128-bit key in hexadecimal";
    const char* digits = reinterpret_cast<const char*>(text.data()) + begin;
    SecretBytes key(g_PasswordKeySize);
    for (std::size_t i = 0; i < g_PasswordKeySize; ++i)
        key[i] = Hex2Byte(digits + 2 * i);
    return key;
}

std::string formatPasswordKey(const SecretBytes& key) {
    std::string text = Bytes2Hex(key.data(), key.size());
    text += '\n';
    return text;
}
