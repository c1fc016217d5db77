#include "password_key.h"

#include "passwordenc.h"
#include "process_exception.h"

#include <algorithm>
#include <fstream>

namespace {

// A key file is a few dozen bytes; anything much larger is not one.
constexpr std::size_t kMaxKeyFileSize = 4096;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

SecretBytes readPasswordKeyFile(const std::string& path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open())
        throw process_exception() << "Failed to decode encrypted password: key file '" << path << "' could not be read";
    std::string text(kMaxKeyFileSize + 1, '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    if (in.bad())
        throw process_exception() << "Failed to decode encrypted password: key file '" << path << "' could not be read";
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isSpace(text[begin]))
        ++begin;
    while (end > begin && isSpace(text[end - 1]))
        --end;
    const std::string digits = text.substr(begin, end - begin);
    // Wipe the raw text before it goes out of scope.
    std::fill(text.begin(), text.end(), '\0');
    if (text.size() > kMaxKeyFileSize || digits.size() != 2 * g_PasswordKeySize || !isHexStr(digits.c_str()))
        throw process_exception() << "Failed to decode encrypted password: key file '" << path
                                  << "' does not hold a 128-bit key in hexadecimal";
    SecretBytes key(g_PasswordKeySize);
    for (std::size_t i = 0; i < g_PasswordKeySize; ++i)
        key[i] = Hex2Byte(&digits[2 * i]);
    return key;
}

std::string formatPasswordKey(const SecretBytes& key) {
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < key.size(); ++i) {
        text += hex[key[i] >> 4];
        text += hex[key[i] & 0x0F];
    }
    text += '\n';
    return text;
}
