/*
 * Checks the hexadecimal helpers over their whole input range: every character value is
 * classified, chosen byte strings are written in both letter cases, and each of the 256 byte
 * values is written and read back.
 */
#include "hex.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HexHelpersTest, DigitsAndBytes) {
    const std::string digits = "0123456789abcdefABCDEF";
    for (int c = 0; c < 256; ++c) {
        const bool expected = digits.find(static_cast<char>(c)) != std::string::npos && c != 0;
        EXPECT_EQ(expected, isHexDigit(static_cast<char>(c))) << c;
        if (!expected) {
            // A non-digit gives the same 0 as the digit '0', so only isHexDigit tells the two
            // apart.
            EXPECT_EQ(0, Hex2Nr(static_cast<char>(c))) << c;
        }
    }
    EXPECT_EQ(15, Hex2Nr('f'));
    EXPECT_EQ(15, Hex2Nr('F'));
    EXPECT_EQ(0xAB, Hex2Byte("aB"));
    EXPECT_TRUE(isHexStr(""));
    EXPECT_TRUE(isHexStr("00fF"));
    EXPECT_FALSE(isHexStr("0"));
    EXPECT_FALSE(isHexStr("0g"));
}

TEST(HexHelpersTest, BytesAreWrittenAsTwoDigitsHighNibbleFirst) {
    struct Case {
        std::string bytes;
        EHexLetters letters;
        std::string text;
    };
    // The explicit length 3 keeps the leading zero byte, which would otherwise end the literal at
    // once.
    const Case cases[] = {
        {"", EHexLetters::upper, ""},
        {std::string("\x00\xAB\x7F", 3), EHexLetters::upper, "00AB7F"},
        {std::string("\x00\xAB\x7F", 3), EHexLetters::lower, "00ab7f"},
        {"\x0F\xF0", EHexLetters::upper, "0FF0"},
        {"\xFF", EHexLetters::lower, "ff"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Bytes2Hex(c.bytes.data(), c.bytes.size(), c.letters), c.text);
        // The prefix shows that appendHex keeps the text already there.
        std::string appended = "0x";
        appendHex(appended, c.bytes.data(), c.bytes.size(), c.letters);
        EXPECT_EQ(appended, "0x" + c.text);
    }
}

TEST(HexHelpersTest, EveryByteReadsBackInEitherLetterCase) {
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop.
    for (int value = 0; value < 256; ++value) {
        const unsigned char byte = static_cast<unsigned char>(value);
        for (EHexLetters letters : {EHexLetters::upper, EHexLetters::lower}) {
            const std::string text = Bytes2Hex(&byte, 1, letters);
            ASSERT_TRUE(isHexStr(text.c_str())) << text;
            EXPECT_EQ(Hex2Byte(text.c_str()), byte) << text;
        }
    }
}

}  // namespace
