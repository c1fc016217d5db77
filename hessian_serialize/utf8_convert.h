// Conversions between UTF-8 text and wide strings that hold one code point per
// element. The buffer converters never write past the room they are given and
// never read past the input length; they report failure by returning 0.
#pragma once

#include <cstddef>
#include <string>

namespace hessianser {

// Flag bits of the buffer converters.
enum : int {
    UTF8_IGNORE_ERROR = 1,  // skip malformed input instead of failing
    UTF8_SKIP_BOM = 2,      // drop U+FEFF (neither stored nor counted)
};

// Lead bytes that never start a character: 0xC0, 0xC1, 0xF5 and 0xFF.
bool __utf8_forbitten(unsigned char octet);
// Code points reserved for UTF-16 surrogates: 0xD800 to 0xDFFF.
bool __wchar_forbitten(wchar_t ch);

// Decodes insize bytes of UTF-8 into at most outsize wide characters. With out
// null nothing is stored and the characters are only counted. Returns the
// number of wide characters produced, or 0 on failure or empty input.
std::size_t utf8_to_wchar(const char* in, std::size_t insize, wchar_t* out, std::size_t outsize, int flags);

// Encodes insize wide characters into at most outsize bytes of UTF-8 (up to six
// bytes per character). With out null the bytes are only counted. Returns the
// number of bytes produced, or 0 on failure or empty input.
std::size_t wchar_to_utf8(const wchar_t* in, std::size_t insize, char* out, std::size_t outsize, int flags);

// Whole-string forms; both cut the result at its first zero element. They
// raise serialize_exception "Unicode conversion failed" / "UTF8 conversion
// failed" when the converter produces nothing (empty text included).
std::wstring utf8_to_unicode(const std::string& text);
std::string unicode_to_utf8(const std::wstring& text);

}  // namespace hessianser
