/*
 * Tests the UTF-8 and wide-string converters at both levels. The whole-string forms are checked
 * for round trips, dropped byte order marks, cutting at a zero element and the exact failure
 * messages. The buffer forms are called directly for what the strings hide: room limits, null or
 * empty input and the flag that skips errors. Expectations that depend on the width or sign of
 * wchar_t are chosen at compile time or run time, so the same cases serve Linux and Windows.
 */
#include "utf8_convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "serialize_exception.h"
#include "test_bytes.h"
#include "failure_text.h"

using vqktest_support::failureText;

using namespace hessianser;
using hessianser_test::bytes;

namespace {

}  // namespace

// Whether one wide character holds the code point: every code point where
// wchar_t has 32 bits (Linux), only up to U+FFFF where it has 16 (Windows).
bool fitsWideChar(std::uint32_t code) {
    return code <= static_cast<std::uint32_t>(std::numeric_limits<wchar_t>::max());
}

// The codes sit at or near the limits where the encoded length changes, such as 0x7FF for two
// bytes and 0x200000 for five.
TEST(Utf8Convert, RoundTripsEveryEncodedLength) {
    struct Case {
        // Also lends spare room: unicode_to_utf8 reserves five bytes per element, so "x" plus one
        // more element has 10 bytes for the 1 + 6 it needs.
        std::string prefix;  // ASCII
        std::uint32_t code;
        std::string utf8;
    } cases[] = {
        {"", 'A', "A"},
        {"", 0xE9, bytes({0xC3, 0xA9})},
        {"", 0x7FF, bytes({0xDF, 0xBF})},
        {"", 0x20AC, bytes({0xE2, 0x82, 0xAC})},
        {"", 0xFFFF, bytes({0xEF, 0xBF, 0xBF})},
        {"", 0x1F600, bytes({0xF0, 0x9F, 0x98, 0x80})},
        {"", 0x200000, bytes({0xF8, 0x88, 0x80, 0x80, 0x80})},
        {"", 0x3FFFFFF, bytes({0xFB, 0xBF, 0xBF, 0xBF, 0xBF})},
        {"x", 0x4000000, bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80})},
        {"abc", 0xE9, bytes({0xC3, 0xA9})},
    };
    for (const Case& c : cases) {
        const std::string utf8 = c.prefix + c.utf8;
        // With a 16-bit wchar_t the decoder must refuse the code point rather than truncate it,
        // and there is no wide form to encode back.
        if (!fitsWideChar(c.code)) {
            EXPECT_EQ(failureText<serialize_exception>([&] { utf8_to_unicode(utf8); }), "Unicode conversion failed") << c.code;
            continue;
        }
        const std::wstring wide = std::wstring(c.prefix.begin(), c.prefix.end()) + static_cast<wchar_t>(c.code);
        EXPECT_EQ(unicode_to_utf8(wide), utf8) << c.code;
        EXPECT_EQ(utf8_to_unicode(utf8), wide) << c.code;
    }
}

TEST(Utf8Convert, ByteOrderMarksAreDroppedInBothDirections) {
    const std::wstring bom(1, wchar_t(0xFEFF));
    // The mark at the end shows that dropping isn't limited to the start of the text.
    EXPECT_EQ(unicode_to_utf8(bom + L"ab" + bom), "ab");
    EXPECT_EQ(utf8_to_unicode(bytes({0xEF, 0xBB, 0xBF}) + "ab"), L"ab");
}

// A lone mark is well-formed, but once dropped it leaves a count of 0, which the whole-string
// forms treat as failure.
TEST(Utf8Convert, EmptyOrOnlyByteOrderMarkFails) {
    EXPECT_EQ(failureText<serialize_exception>([] { unicode_to_utf8(L""); }), "UTF8 conversion failed");
    EXPECT_EQ(failureText<serialize_exception>([] { unicode_to_utf8(std::wstring(2, wchar_t(0xFEFF))); }), "UTF8 conversion failed");
    EXPECT_EQ(failureText<serialize_exception>([] { utf8_to_unicode(""); }), "Unicode conversion failed");
    EXPECT_EQ(failureText<serialize_exception>([] { utf8_to_unicode(bytes({0xEF, 0xBB, 0xBF})); }), "Unicode conversion failed");
}

TEST(Utf8Convert, ZeroElementCutsTheResult) {
    std::wstring wide = L"ab";
    wide.push_back(0);
    wide += L"cd";
    EXPECT_EQ(unicode_to_utf8(wide), "ab");
    // The explicit length 5 keeps the zero and "cd" in the input; built from the literal alone,
    // the string would already end at "ab" and prove nothing.
    EXPECT_EQ(utf8_to_unicode(std::string("ab\0cd", 5)), L"ab");
}

// One bad sequence fails the whole text, even after a good "a". The surrogate cases have regular
// lead and continuation bytes and are refused only by value: ED A0 80 decodes to 0xD800.
TEST(Utf8Convert, MalformedUtf8Fails) {
    const std::string cases[] = {
        bytes({0xC0, 0x80}),                    // forbidden lead
        bytes({0xC1, 0xBF}),                    // forbidden lead
        bytes({0xF5, 0x80, 0x80, 0x80}),        // forbidden lead
        bytes({0xFF}),                          // forbidden lead
        bytes({0xFE}),                          // no lead class
        bytes({0x80}),                          // continuation as lead
        "a" + bytes({0xC3}),                    // sequence cut short
        bytes({0xE2, 0x82}),                    // sequence cut short
        bytes({0xC3, 0x41}),                    // second byte not a continuation
        bytes({0xED, 0xA0, 0x80}),              // U+D800
        bytes({0xED, 0xBF, 0xBF}),              // U+DFFF
    };
    for (const std::string& utf8 : cases) {
        // The longest case has four bytes, so eight elements rule out lack of room as the cause of
        // the 0.
        wchar_t out[8];
        EXPECT_EQ(utf8_to_wchar(utf8.data(), utf8.size(), out, 8, UTF8_SKIP_BOM), 0u) << utf8.size();
        EXPECT_THROW(utf8_to_unicode(utf8), serialize_exception);
    }
}

TEST(Utf8Convert, ForbiddenCodePointsFail) {
    std::vector<wchar_t> cases = {wchar_t(0xD800), wchar_t(0xDBFF), wchar_t(0xDFFF)};
    // Only a signed wchar_t can be negative; in an unsigned one, -1 becomes the type's largest
    // value and would test something else.
    if (std::is_signed<wchar_t>::value)
        cases.push_back(wchar_t(-1));
    for (wchar_t ch : cases) {
        char out[16];
        EXPECT_EQ(wchar_to_utf8(&ch, 1, out, sizeof out, UTF8_SKIP_BOM), 0u) << static_cast<long>(ch);
        EXPECT_THROW(unicode_to_utf8(std::wstring(1, ch)), serialize_exception);
    }
}

TEST(Utf8Convert, ForbiddenTestsMatchTheirRanges) {
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int b = 0; b < 256; ++b) {
        const bool expected = b == 0xC0 || b == 0xC1 || b == 0xF5 || b == 0xFF;
        EXPECT_EQ(__utf8_forbitten(static_cast<unsigned char>(b)), expected) << b;
    }
    EXPECT_FALSE(__wchar_forbitten(wchar_t(0xD7FF)));
    EXPECT_TRUE(__wchar_forbitten(wchar_t(0xD800)));
    EXPECT_TRUE(__wchar_forbitten(wchar_t(0xDFFF)));
    EXPECT_FALSE(__wchar_forbitten(wchar_t(0xE000)));
}

TEST(Utf8Convert, ConvertersNeverWritePastTheirRoom) {
    const std::string utf8 = "abc";
    // The third element lies beyond the room of 2 passed first, so its zero shows that the failing
    // call stopped in time.
    wchar_t wide[3] = {0, 0, 0};
    EXPECT_EQ(utf8_to_wchar(utf8.data(), 3, wide, 2, 0), 0u);
    EXPECT_EQ(wide[2], 0);
    EXPECT_EQ(utf8_to_wchar(utf8.data(), 3, wide, 3, 0), 3u);
    // Zero room with a real buffer is a failure, unlike a null buffer, which asks for a count.
    EXPECT_EQ(utf8_to_wchar(utf8.data(), 3, wide, 0, 0), 0u);

    const wchar_t euro = 0x20AC;
    char out[4] = {0, 0, 0, 0};
    // U+20AC needs three bytes. Since the encoder fills from the last byte back, a missing room
    // check would hit out[2] first.
    EXPECT_EQ(wchar_to_utf8(&euro, 1, out, 2, 0), 0u);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(wchar_to_utf8(&euro, 1, out, 3, 0), 3u);
    EXPECT_EQ(wchar_to_utf8(&euro, 1, out, 0, 0), 0u);
}

// The null inputs come with a nonzero length, so it is the null check itself that must stop the
// read.
TEST(Utf8Convert, AbsentOrEmptyInputGivesZero) {
    wchar_t wide[2];
    char narrow[2];
    EXPECT_EQ(utf8_to_wchar(nullptr, 3, wide, 2, 0), 0u);
    EXPECT_EQ(utf8_to_wchar("a", 0, wide, 2, 0), 0u);
    EXPECT_EQ(wchar_to_utf8(nullptr, 3, narrow, 2, 0), 0u);
    EXPECT_EQ(wchar_to_utf8(L"a", 0, narrow, 2, 0), 0u);
}

TEST(Utf8Convert, IgnoreErrorFlagSkipsMalformedInput) {
    // The decoder skips 0xC0 as a forbidden lead and then 0x80 as a stray continuation byte,
    // leaving two characters.
    const std::string utf8 = "a" + bytes({0xC0, 0x80}) + "b";
    wchar_t wide[4];
    // ASSERT stops the test on a wrong count, before elements that were never set are read.
    ASSERT_EQ(utf8_to_wchar(utf8.data(), utf8.size(), wide, 4, UTF8_IGNORE_ERROR), 2u);
    EXPECT_EQ(wide[0], L'a');
    EXPECT_EQ(wide[1], L'b');
    const wchar_t in[3] = {L'a', wchar_t(0xD800), L'b'};
    char narrow[4];
    ASSERT_EQ(wchar_to_utf8(in, 3, narrow, 4, UTF8_IGNORE_ERROR), 2u);
    // The converter adds no terminator, so the length must be given.
    EXPECT_EQ(std::string(narrow, 2), "ab");
}
