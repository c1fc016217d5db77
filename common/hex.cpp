/*
 * Turns bytes into hexadecimal text through a digit table and reads digits back by character
 * arithmetic.
 */
#include "hex.h"

namespace {

const char kUpperDigits[] = "0123456789ABCDEF";
const char kLowerDigits[] = "0123456789abcdef";

}  // namespace

void appendHex(std::string& text, const void* data, std::size_t size, EHexLetters letters) {
    const char* digits = letters == EHexLetters::upper ? kUpperDigits : kLowerDigits;
    // Read as unsigned, a byte of 0x80 or more cannot become a negative index: 0xAB picks digits
    // 10 and 11.
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    text.reserve(text.size() + 2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
}

std::string Bytes2Hex(const void* data, std::size_t size, EHexLetters letters) {
    std::string text;
    appendHex(text, data, size, letters);
    return text;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isHexStr(const char* text) {
    std::size_t count = 0;
    for (; text[count] != '\0'; ++count) {
        if (!isHexDigit(text[count]))
            return false;
    }
    return count % 2 == 0;
}

int Hex2Nr(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

unsigned char Hex2Byte(const char* digits) {
    // "aB" gives 10 * 16 + 11 = 171. Both characters are read unchecked and a non-digit counts as
    // 0, so callers check with isHexStr first.
    return static_cast<unsigned char>(Hex2Nr(digits[0]) * 16 + Hex2Nr(digits[1]));
}
