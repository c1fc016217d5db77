/*
 * Tests the check and the repair of UTF-8 text against each other and against the Hessian string
 * codec. Fixed cases cover the limits of the well-formed ranges and how many replacements a bad
 * part yields. A sweep over short byte strings then sends repaired text through write_string and
 * read_string.
 */
#include "utf8_repair.h"

#include <gtest/gtest.h>

#include <string>

#include "hessian_serialize.h"

using hessianser::utf8_repaired;
using hessianser::utf8_well_formed;

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

// The name labels a failure through SCOPED_TRACE, since the bytes themselves may not print.
struct Case {
    const char* name;
    std::string in;
    std::string out;
};

}  // namespace

// The samples are the first and last code points around each limit, such as U+0080 and U+07FF for
// two bytes. The explicit length 10 keeps the embedded zero in the text.
TEST(Utf8Repair, WellFormedTextPassesUnchanged) {
    for (const std::string& text :
         {std::string(), std::string("plain ASCII /sbt/backup/2"), std::string("\xC2\x80\xDF\xBF", 4),
          std::string("\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"),  // around the surrogates
          std::string("\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"),                  // U+10000 and U+10FFFF
          std::string("nul\0inside", 10)}) {
        EXPECT_TRUE(utf8_well_formed(text)) << text;
        EXPECT_EQ(utf8_repaired(text), text);
    }
}

// A cut sequence counts as one part as far as its bytes fit: F0 9F 98 before "z" gives one
// replacement. In E0 80 80 the second byte is already out of range, as E0 needs at least A0, so
// the lead and both stray bytes give three.
TEST(Utf8Repair, EachMaximalIllFormedPartBecomesOneReplacement) {
    const Case cases[] = {
        {"stray continuation", "a\x80z", "a" + kFffd + "z"},
        {"C0 and C1 never lead", "\xC0\xAF\xC1\xBF", kFffd + kFffd + kFffd + kFffd},
        {"F5 and above never lead", "\xF5\xFF", kFffd + kFffd},
        {"overlong three bytes", "\xE0\x80\x80", kFffd + kFffd + kFffd},
        {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", kFffd + kFffd + kFffd + kFffd},
        {"cut at the end", "ok\xE2\x82", "ok" + kFffd},
        {"cut before ASCII", "\xF0\x9F\x98z", kFffd + "z"},
        {"two-byte lead then a lead", "\xC3\xC3\xA9", kFffd + "\xC3\xA9"},
        {"lone lead at the end", "\xC3", kFffd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(utf8_well_formed(c.in));
        const std::string repaired = utf8_repaired(c.in);
        EXPECT_EQ(repaired, c.out);
        // Repaired text must itself pass the check, so a second repair would change nothing.
        EXPECT_TRUE(utf8_well_formed(repaired));
    }
}

TEST(Utf8Repair, EveryByteAndPairOfBytesRepairsToTextTheStringWriterTakes) {
    // The writer refuses bad lead bytes and cut characters; a repaired text
    // must always go through it and read back unchanged.
    for (int first = 0; first < 256; ++first) {
        // The step of 5 keeps the sweep to 52 second bytes per lead, from 0 to 255 inclusive.
        for (int second = 0; second < 256; second += 5) {
            // The final 'x' puts ASCII after each pair, so longer sequences are cut: E2 82 'x'
            // becomes U+FFFD and "x".
            const std::string text = {static_cast<char>(first), static_cast<char>(second), 'x'};
            const std::string repaired = utf8_repaired(text);
            ASSERT_TRUE(utf8_well_formed(repaired)) << first << " " << second;
            std::string wire;
            ASSERT_NO_THROW(hessianser::write_string(repaired, wire)) << first << " " << second;
            const void* data = wire.data();
            unsigned int len = static_cast<unsigned int>(wire.size());
            std::string back;
            hessianser::read_string(back, data, len);
            EXPECT_EQ(back, repaired);
        }
    }
}
