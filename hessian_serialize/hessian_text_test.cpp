// Strings, wide strings, XML, binary data and type names: the chunked kinds.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "chunked_codec.h"
#include "hessian_serialize.h"
#include "test_bytes.h"
#include "failure_text.h"

using vqktest_support::failureText;

using namespace hessianser;
using hessianser_test::bytes;
using hessianser_test::Cursor;
using hessianser_test::header;

namespace {

// Characters of two, three and four bytes, so that counts in characters and counts in bytes come
// out different in the tests below.
const std::string kE9 = bytes({0xC3, 0xA9});                     // U+00E9, two bytes
const std::string kEuro = bytes({0xE2, 0x82, 0xAC});             // U+20AC, three bytes
const std::string kSmile = bytes({0xF0, 0x9F, 0x98, 0x80});      // U+1F600, four bytes

std::string repeat(const std::string& unit, std::size_t count) {
    std::string out;
    out.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

// Starts from an empty string, so the result is exactly what the writer appended. It takes the
// writers of std::string values; write_wstring has another signature and is called directly.
std::string written(void (*writer)(const std::string&, std::string&), const std::string& value) {
    std::string out;
    writer(value, out);
    return out;
}

}  // namespace

TEST(HessianText, EmptyValuesAreOneEmptyLastChunk) {
    // An empty value still costs a tag and a 16-bit zero length, because a reader recognises the
    // end of a value by its last chunk.
    EXPECT_EQ(written(write_string, ""), bytes({'S', 0, 0}));
    EXPECT_EQ(written(write_binary, ""), bytes({'B', 0, 0}));
    EXPECT_EQ(written(write_xml, ""), bytes({'X', 0, 0}));
    EXPECT_EQ(written(write_type, ""), bytes({'t', 0, 0}));
    EXPECT_EQ(size_string(""), 3u);
    EXPECT_EQ(size_binary(""), 3u);
}

TEST(HessianText, WritersAppendWithoutClearing) {
    std::string out = "prefix";
    write_string("ab", out);
    EXPECT_EQ(out, "prefix" + bytes({'S', 0, 2, 'a', 'b'}));
}

TEST(HessianText, StringOf7FFFCharactersIsOneChunk) {
    // 0x7FFF is the most one chunk carries; the next test adds a single character and gets a
    // second chunk.
    const std::string value(0x7FFF, 'a');
    const std::string wire = written(write_string, value);
    EXPECT_EQ(wire, header('S', 0x7FFF) + value);
}

TEST(HessianText, StringOf8000CharactersIsSplitAfter7FFF) {
    const std::string value(0x8000, 'a');
    const std::string wire = written(write_string, value);
    EXPECT_EQ(wire, header('s', 0x7FFF) + std::string(0x7FFF, 'a') + header('S', 1) + "a");
}

TEST(HessianText, LengthCountsCharactersNotBytes) {
    // 0x7FFF characters of two bytes are 0xFFFE bytes, yet they fit one chunk because the limit
    // counts characters. The size adds 3 for the header.
    const std::string value = repeat(kE9, 0x7FFF);
    const std::string wire = written(write_string, value);
    EXPECT_EQ(wire, header('S', 0x7FFF) + value);
    EXPECT_EQ(size_string(value), 0xFFFEu + 3);

    // The length field says 3 although the payload takes 1 + 3 + 4 = 8 bytes.
    EXPECT_EQ(written(write_string, "a" + kEuro + kSmile), header('S', 3) + "a" + kEuro + kSmile);
}

TEST(HessianText, MultiByteCharacterIsNeverSplitAcrossChunks) {
    // The four-byte character is number 0x7FFF and so the last one the first chunk may hold. Its
    // bytes run past byte offset 0x7FFF, so a split by bytes would cut it in two.
    const std::string value = std::string(0x7FFE, 'a') + kSmile + kE9;
    const std::string wire = written(write_string, value);
    EXPECT_EQ(wire, header('s', 0x7FFF) + std::string(0x7FFE, 'a') + kSmile + header('S', 1) + kE9);
}

TEST(HessianText, BinaryChunksCountBytes) {
    // The cut after 0x7FFF bytes falls inside the last two-byte character, leaving 0xA9 alone in
    // the second chunk. For binary data this is correct, since no characters are looked for.
    const std::string value = repeat(kE9, 0x4000);  // 0x8000 bytes
    const std::string wire = written(write_binary, value);
    EXPECT_EQ(wire, header('b', 0x7FFF) + value.substr(0, 0x7FFF) + header('B', 1) + value.substr(0x7FFF));
}

TEST(HessianText, XmlUsesItsOwnTags) {
    const std::string value(0x8000, 'x');
    EXPECT_EQ(written(write_xml, value), header('x', 0x7FFF) + std::string(0x7FFF, 'x') + header('X', 1) + "x");
}

TEST(HessianText, WideStringIsWrittenAsUtf8) {
    // Built from the code value, so the test does not depend on the encoding of the source. The
    // size of 5 is the 3-byte header plus two UTF-8 bytes, while the length field counts one
    // character.
    const std::wstring value(1, wchar_t(0xE9));
    std::string out;
    write_wstring(value, out);
    EXPECT_EQ(out, bytes({'S', 0, 1, 0xC3, 0xA9}));
    EXPECT_EQ(size_wstring(value), 5u);

    std::wstring back;
    Cursor c(out);
    read_wstring(back, c.ptr, c.len);
    EXPECT_EQ(back, value);
    EXPECT_EQ(c.len, 0u);
}

TEST(HessianText, EmptyWideStringCannotBeConverted) {
    // Writing and sizing both convert to UTF-8 first, so both raise the conversion error for an
    // empty wide string.
    EXPECT_EQ(failureText<serialize_exception>([] {
                  std::string out;
                  write_wstring(L"", out);
              }),
              "UTF8 conversion failed");
    EXPECT_EQ(failureText<serialize_exception>([] { size_wstring(L""); }), "UTF8 conversion failed");
    EXPECT_EQ(failureText<serialize_exception>([] {
                  // This is a valid empty string on the wire, so read_string accepts it; the error
                  // comes from the conversion that follows.
                  const std::string wire = bytes({'S', 0, 0});
                  Cursor c(wire);
                  std::wstring value;
                  read_wstring(value, c.ptr, c.len);
              }),
              "Unicode conversion failed");
}

TEST(HessianText, SizeEqualsWhatTheWriterAppends) {
    // The lengths lie just below, at and above one and two full chunks, where a miscounted header
    // would show. The multi-byte rows make the kinds differ: 0x7FFF two-byte characters are one
    // string chunk, but 0xFFFE bytes need more than one binary chunk.
    const std::string strings[] = {
        "",
        "keepAlive",
        std::string(0x7FFE, 'a'),
        std::string(0x7FFF, 'a'),
        std::string(0x8000, 'a'),
        std::string(2 * 0x7FFF, 'a'),
        std::string(2 * 0x7FFF + 1, 'a'),
        repeat(kE9, 0x7FFF),
        repeat(kE9, 0x10000),
        repeat(kEuro, 0x8001),
        repeat(kSmile + "b", 0x5000),
        std::string(0x7FFE, 'a') + kSmile + kE9,
    };
    for (const std::string& s : strings) {
        EXPECT_EQ(size_string(s), written(write_string, s).size()) << s.size();
        EXPECT_EQ(size_xml(s), written(write_xml, s).size()) << s.size();
        EXPECT_EQ(size_binary(s), written(write_binary, s).size()) << s.size();
    }
    const std::size_t binaryLengths[] = {0, 1, 0x7FFE, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF, 0x10000, 262144, 262144 + 1};
    for (std::size_t n : binaryLengths) {
        // 0xFF never occurs in UTF-8, so this also shows that binary sizes do not depend on the
        // content.
        const std::string value(n, '\xFF');
        EXPECT_EQ(size_binary(value), written(write_binary, value).size()) << n;
    }
    // The longest name here just fills the single chunk a type may have; one character more is
    // refused, as LongTypeNameIsRefused checks.
    const std::string types[] = {"", "com.tarsel.api.private.SBTAccess", std::string(0x7FFF, 't')};
    for (const std::string& t : types) EXPECT_EQ(size_type(t), written(write_type, t).size());
    const std::wstring wides[] = {L"a", std::wstring(0x8000, wchar_t(0xE9)), std::wstring(3, wchar_t(0x1F600))};
    for (const std::wstring& w : wides) {
        std::string out;
        write_wstring(w, out);
        EXPECT_EQ(size_wstring(w), out.size());
    }
}

TEST(HessianText, ValuesRoundTrip) {
    using Writer = void (*)(const std::string&, std::string&);
    using Reader = void (*)(std::string&, const void*&, unsigned int&);
    // Each writer is paired with its own reader. Type names are left out because the longer values
    // below do not fit into their single chunk.
    const struct {
        Writer write;
        Reader read;
    } kinds[] = {{write_string, read_string}, {write_xml, read_xml}, {write_binary, read_binary}};
    const std::string values[] = {"", "x", std::string(0x8000, 'q'), repeat(kEuro + kSmile + "z", 0x3000),
                                  std::string(100000, 'b')};
    for (const auto& kind : kinds) {
        for (const std::string& v : values) {
            std::string wire = written(kind.write, v);
            // The tail stands for whatever follows in a message: the reader must stop at the last
            // chunk and leave these four bytes.
            wire += "tail";
            Cursor c(wire);
            // The old content proves that a reader replaces the value instead of appending to it,
            // which matters most for the empty sample.
            std::string back = "garbage";
            kind.read(back, c.ptr, c.len);
            EXPECT_EQ(back, v);
            EXPECT_EQ(c.len, 4u);
            EXPECT_EQ(std::string(static_cast<const char*>(c.ptr), c.len), "tail");
        }
    }
}

TEST(HessianText, SplitChunksReadAsTheirConcatenation) {
    // The empty 's' chunk adds nothing and does not end the value; only 'S' does that. The third
    // chunk has length 1 for a two-byte character.
    const std::string wire = header('s', 2) + "ab" + header('s', 0) + header('s', 1) + kE9 + header('S', 2) + "cd";
    Cursor c(wire);
    std::string value;
    read_string(value, c.ptr, c.len);
    EXPECT_EQ(value, "ab" + kE9 + "cd");
    EXPECT_EQ(c.len, 0u);
}

TEST(HessianText, LastChunkEndsTheValueEvenWhenMoreChunksFollow) {
    const std::string wire = header('S', 2) + "ab" + header('s', 2) + "cd";
    Cursor c(wire);
    std::string value;
    read_string(value, c.ptr, c.len);
    EXPECT_EQ(value, "ab");
    // What remains is the whole second chunk, 3 header bytes and 2 payload bytes, for the next
    // reader to deal with.
    EXPECT_EQ(c.len, 5u);
}

TEST(HessianText, TypeChunkAlwaysCountsAsLast) {
    // A type has no tag for a chunk with more to follow, so the second 't' chunk is not joined on,
    // and its 3 + 1 bytes stay unread.
    const std::string wire = header('t', 3) + "abc" + header('t', 1) + "d";
    Cursor c(wire);
    std::string type;
    read_type(type, c.ptr, c.len);
    EXPECT_EQ(type, "abc");
    EXPECT_EQ(c.len, 4u);
}

TEST(HessianText, LongTypeNameIsRefused) {
    // 0x8000 is one character above the chunk limit. A string would be split here, but a type name
    // cannot be.
    EXPECT_EQ(failureText<serialize_exception>([] { written(write_type, std::string(0x8000, 't')); }),
              "Cannot serialize data: chunk too large for 16-bit length (and only 1 chunk allowed)");
}

TEST(HessianText, MalformedTextIsRefusedByTheWriter) {
    // The first two rows end inside a character: 0xC3 announces two bytes and has one, 0xF0
    // announces four and has three. The others have a byte that cannot start a character. Binary
    // data takes all of them, as the last check in the loop shows.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"ab" + bytes({0xC3}), "Data stream truncated (last character overflows data buffer)"},
        {"ab" + bytes({0xF0, 0x9F, 0x98}), "Data stream truncated (last character overflows data buffer)"},
        {"a" + bytes({0x80}) + "b", "Invalid UTF-8 character: continuation character at the beginning"},
        {bytes({0xF8, 0x80, 0x80, 0x80, 0x80}), "Invalid UTF-8 character: character byte count too large"},
        {bytes({0xFF}), "Invalid UTF-8 character: character byte count too large"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failureText<serialize_exception>([&] { written(write_string, c.text); }), c.error);
        EXPECT_EQ(failureText<serialize_exception>([&] { written(write_xml, c.text); }), c.error);
        EXPECT_NO_THROW(written(write_binary, c.text));
    }
    // The size of text cut short stays within the text.
    EXPECT_GE(size_string("ab" + bytes({0xF0})), 3u);
}

TEST(HessianText, LeadByteLengths) {
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // never end. The ranges follow the leading bits alone, so 0xC0 counts as two bytes although
    // valid UTF-8 never contains it.
    for (int b = 0; b < 256; ++b) {
        const unsigned char lead = static_cast<unsigned char>(b);
        if (b < 0x80) {
            EXPECT_EQ(utf8_char_len(lead), 1u);
        } else if (b < 0xC0) {
            EXPECT_EQ(failureText<serialize_exception>([&] { utf8_char_len(lead); }),
                      "Invalid UTF-8 character: continuation character at the beginning");
        } else if (b < 0xE0) {
            EXPECT_EQ(utf8_char_len(lead), 2u);
        } else if (b < 0xF0) {
            EXPECT_EQ(utf8_char_len(lead), 3u);
        } else if (b < 0xF8) {
            EXPECT_EQ(utf8_char_len(lead), 4u);
        } else {
            EXPECT_EQ(failureText<serialize_exception>([&] { utf8_char_len(lead); }), "Invalid UTF-8 character: character byte count too large");
        }
    }
}

TEST(HessianText, ChunkedReaderErrors) {
    // The errors depend on where the data ends. In "lead byte beyond data" two characters are
    // announced, the first takes all three bytes and the second has no lead byte. In "final char
    // beyond data" the lead byte is there, but it needs three bytes and finds two.
    struct Case {
        const char* name;
        std::string wire;
        std::string error;
    } cases[] = {
        {"empty", "", "Data stream truncated (too short for block header)"},
        {"two bytes", bytes({'S', 0}), "Data stream truncated (too short for block header)"},
        {"wrong tag", bytes({'B', 0, 0}), "Invalid data stream part - unexpected data block type"},
        {"wrong tag after more", header('s', 1) + "a" + bytes({'X', 0, 0}),
         "Invalid data stream part - unexpected data block type"},
        {"header only after more", header('s', 1) + "a", "Data stream truncated (too short for block header)"},
        {"length beyond data", header('S', 4) + "abc", "Data stream truncated (block contents truncated)"},
        {"length FFFF", header('S', 0xFFFF) + "abc", "Data stream truncated (block contents truncated)"},
        {"lead byte beyond data", header('S', 2) + kEuro, "Data stream truncated (block UTF-8 interpretation overflow)"},
        {"final char beyond data", header('S', 1) + bytes({0xE2, 0x82}),
         "Data stream truncated (block contents truncated - final char)"},
        {"continuation as lead", header('S', 1) + bytes({0x80}),
         "Invalid UTF-8 character: continuation character at the beginning"},
        {"lead too large", header('S', 1) + bytes({0xF8}), "Invalid UTF-8 character: character byte count too large"},
    };
    for (const Case& c : cases) {
        Cursor cur(c.wire);
        const void* const start = cur.ptr;
        std::string value = "old";
        EXPECT_EQ(failureText<serialize_exception>([&] { read_string(value, cur.ptr, cur.len); }), c.error) << c.name;
        // The value is empty even where a first chunk had already been accepted, as in "wrong tag
        // after more", so a caller never sees part of a string.
        EXPECT_EQ(value, "") << c.name;
        // The cursor stays at the start of the value and not at the faulty chunk.
        EXPECT_EQ(cur.ptr, start) << c.name;
        EXPECT_EQ(cur.len, c.wire.size()) << c.name;
    }
}

TEST(HessianText, BinaryReaderIgnoresUtf8AndCountsBytes) {
    // None of these bytes forms a UTF-8 character, and read_string would refuse the 0x80 as a lead
    // byte. Here the lengths 2 and 1 are plain byte counts.
    const std::string wire = header('b', 2) + bytes({0x80, 0xFF}) + header('B', 1) + bytes({0xC3});
    Cursor c(wire);
    std::string value;
    read_binary(value, c.ptr, c.len);
    EXPECT_EQ(value, bytes({0x80, 0xFF, 0xC3}));
    EXPECT_EQ(c.len, 0u);
}

TEST(HessianText, ReadTypeCountsBytes) {
    // One character with length 2: counted in characters, the reader would look for a second one
    // and run out of data.
    const std::string wire = header('t', 2) + kE9;
    Cursor c(wire);
    std::string type;
    read_type(type, c.ptr, c.len);
    EXPECT_EQ(type, kE9);
    EXPECT_EQ(c.len, 0u);
}
