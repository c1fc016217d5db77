/*
 * Converts between UTF-8 bytes and wide strings with one code point per element, including the
 * five- and six-byte forms. The two buffer converters walk their input once, and the same loop
 * either stores or, with a null output, only counts. Both give up with 0, so a caller can't tell
 * failure from input that yields nothing. The whole-string forms size a buffer, run a converter
 * with byte order marks dropped and errors not ignored, and turn that 0 into an exception.
 */
#include "utf8_convert.h"

#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "serialize_exception.h"

namespace hessianser {

namespace {

const wchar_t kByteOrderMark = 0xFEFF;

// wchar_t is signed on Linux and unsigned on Windows.
template <typename Char>
constexpr bool isNegative(Char ch) {
    if constexpr (std::is_signed<Char>::value)
        return ch < 0;
    else
        return false;
}

// Number of bytes of a UTF-8 sequence and the payload mask of its lead byte;
// 0 for a byte that cannot lead.
struct LeadClass {
    std::size_t length;
    unsigned char mask;
};

// Tests the top bits from the shortest form up: 0xE2 & 0xF0 is 0xE0, so it leads three bytes with
// payload mask 0x0F. Continuation bytes, 0xFE and 0xFF fall through to length 0.
LeadClass classifyLead(unsigned char lead) {
    if ((lead & 0x80) == 0x00) return {1, 0x7F};
    if ((lead & 0xE0) == 0xC0) return {2, 0x1F};
    if ((lead & 0xF0) == 0xE0) return {3, 0x0F};
    if ((lead & 0xF8) == 0xF0) return {4, 0x07};
    if ((lead & 0xFC) == 0xF8) return {5, 0x03};
    if ((lead & 0xFE) == 0xFC) return {6, 0x01};
    return {0, 0};
}

// The limits are the payload sizes of 7, 11, 16, 21, 26 and 31 bits, so 0x20AC takes three bytes
// and 0x1F600 four.
std::size_t utf8Length(std::uint32_t cp) {
    if (cp <= 0x7F) return 1;
    if (cp <= 0x7FF) return 2;
    if (cp <= 0xFFFF) return 3;
    if (cp <= 0x1FFFFF) return 4;
    if (cp <= 0x3FFFFFF) return 5;
    return 6;
}

}  // namespace

bool __utf8_forbitten(unsigned char octet) {
    return octet == 0xC0 || octet == 0xC1 || octet == 0xF5 || octet == 0xFF;
}

bool __wchar_forbitten(wchar_t ch) {
    return ch >= 0xD800 && ch <= 0xDFFF;
}

std::size_t utf8_to_wchar(const char* in, std::size_t insize, wchar_t* out, std::size_t outsize, int flags) {
    if (in == nullptr || insize == 0 || (out != nullptr && outsize == 0)) return 0;
    const bool ignoreErrors = (flags & UTF8_IGNORE_ERROR) != 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
    const unsigned char* const end = p + insize;
    std::size_t produced = 0;
    while (p < end) {
        const unsigned char lead = *p;
        // The forbidden test comes first because classifyLead alone would take 0xC0 as a two-byte
        // lead.
        const LeadClass cls = __utf8_forbitten(lead) ? LeadClass{0, 0} : classifyLead(lead);
        // The remaining length is checked before any continuation byte is read, which keeps p[i]
        // inside the input.
        bool valid = cls.length != 0 && static_cast<std::size_t>(end - p) >= cls.length;
        std::uint32_t cp = valid ? (lead & cls.mask) : 0;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        for (std::size_t i = 1; valid && i < cls.length; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                valid = false;
            else
                cp = (cp << 6) | (p[i] & 0x3F);
        }
        if (!valid) {
            if (!ignoreErrors) return 0;
            // Only one byte is skipped, so decoding can resume at a good lead right after a bad
            // one; leftover continuation bytes are then skipped one by one.
            ++p;
            continue;
        }
        // Moving on before the checks below lets each continue drop the whole sequence.
        p += cls.length;
        // A code point that one wide character cannot hold (above U+FFFF where
        // wchar_t has 16 bits, as on Windows) is refused like a surrogate.
        const bool fits = cp <= static_cast<std::uint32_t>(std::numeric_limits<wchar_t>::max());
        const wchar_t ch = static_cast<wchar_t>(cp);
        if (!fits || __wchar_forbitten(ch)) {
            if (!ignoreErrors) return 0;
            continue;
        }
        if ((flags & UTF8_SKIP_BOM) != 0 && ch == kByteOrderMark) continue;
        if (out != nullptr) {
            // Running out of room fails even with UTF8_IGNORE_ERROR; elements stored so far stay
            // in out.
            if (produced >= outsize) return 0;
            out[produced] = ch;
        }
        ++produced;
    }
    return produced;
}

std::size_t wchar_to_utf8(const wchar_t* in, std::size_t insize, char* out, std::size_t outsize, int flags) {
    if (in == nullptr || insize == 0 || (out != nullptr && outsize == 0)) return 0;
    const bool ignoreErrors = (flags & UTF8_IGNORE_ERROR) != 0;
    static const unsigned char kLeadMarker[7] = {0, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    std::size_t produced = 0;
    for (std::size_t i = 0; i < insize; ++i) {
        const wchar_t ch = in[i];
        if ((flags & UTF8_SKIP_BOM) != 0 && ch == kByteOrderMark) continue;
        // Refusing negative values keeps the code point within 31 bits, the most that six bytes
        // carry.
        if (isNegative(ch) || __wchar_forbitten(ch)) {
            if (!ignoreErrors) return 0;
            continue;
        }
        std::uint32_t cp = static_cast<std::uint32_t>(ch);
        const std::size_t n = utf8Length(cp);
        if (out != nullptr) {
            // The whole character must fit before any of its bytes is stored; produced never
            // exceeds outsize, so the subtraction can't wrap.
            if (outsize - produced < n) return 0;
            // Filling from the last byte back leaves the lead's payload in cp: 0x20AC stores AC,
            // then 82, and the remaining 2 joins 0xE0 as E2.
            for (std::size_t k = n - 1; k > 0; --k) {
                out[produced + k] = static_cast<char>(0x80 | (cp & 0x3F));
                cp >>= 6;
            }
            out[produced] = static_cast<char>(kLeadMarker[n] | cp);
        }
        produced += n;
    }
    return produced;
}

std::wstring utf8_to_unicode(const std::string& text) {
    // Every character takes at least one byte, so text.size() elements are enough; the extra one
    // holds the terminator.
    std::vector<wchar_t> buffer(text.size() + 1);
    const std::size_t n = utf8_to_wchar(text.data(), text.size(), buffer.data(), text.size(), UTF8_SKIP_BOM);
    if (n == 0) throw serialize_exception("Unicode conversion failed");
    buffer[n] = 0;
    return std::wstring(buffer.data());
}

std::string unicode_to_utf8(const std::wstring& text) {
    const std::size_t room = text.size() * 5;
    std::vector<char> buffer(room + 1);
    const std::size_t n = wchar_to_utf8(text.data(), text.size(), buffer.data(), room, UTF8_SKIP_BOM);
    if (n == 0) throw serialize_exception("UTF8 conversion failed");
    buffer[n] = 0;
    return std::string(buffer.data());
}

}  // namespace hessianser
