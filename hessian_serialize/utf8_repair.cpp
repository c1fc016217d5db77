#include "utf8_repair.h"

#include <cstddef>

namespace hessianser {

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed sequence that starts at text[at], or 0 when none
// does; then `bad` holds the length of the maximal ill-formed subsequence
// there (at least 1). The ranges are those of Unicode's table of well-formed
// byte sequences: the second byte carries the limits that exclude overlong
// forms, surrogates and code points above U+10FFFF.
std::size_t wellFormedAt(const std::string& text, std::size_t at, std::size_t& bad) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    bad = 1;
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // limits of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;  // a continuation byte, C0, C1 or F5..FF
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= text.size())
            return 0;
        const unsigned char byte = static_cast<unsigned char>(text[at + i]);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (byte < lo || byte > hi)
            return 0;
        bad = i + 1;
    }
    return length;
}

}  // namespace

std::string utf8_repaired(const std::string& text) {
    if (utf8_well_formed(text))
        return text;
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t bad = 1;
        const std::size_t length = wellFormedAt(text, at, bad);
        if (length > 0) {
            out.append(text, at, length);
            at += length;
        } else {
            out += kReplacement;
            at += bad;
        }
    }
    return out;
}

bool utf8_well_formed(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t bad = 1;
        const std::size_t length = wellFormedAt(text, at, bad);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

}  // namespace hessianser
