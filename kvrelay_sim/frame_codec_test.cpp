/*
 * Pins the frame layout byte by byte and the limits at which the parsers refuse input. Expected
 * frames are written out as literals, while expected checksums come from CCrc32 directly. Literals
 * with zero bytes are given an explicit length, as the string would otherwise end at the first
 * zero.
 */
#include "frame_codec.h"

#include <gtest/gtest.h>

#include "crc32.h"

namespace kvrelay {
namespace {

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST(FrameCodec, RequestFrameHasTheWireLayout) {
    const std::string frame = buildRequestFrame(0x01020304, "http://h:1/p", "BODY");
    // 12 bytes of head, 12 of URL, 8 of body length, 4 of body and 4 of CRC make 40.
    ASSERT_EQ(frame.size(), 24u + 12 + 4);
    EXPECT_EQ(frame.substr(0, 4), "@REQ");
    EXPECT_EQ(frame.substr(4, 8), std::string("\x01\x02\x03\x04\x00\x00\x00\x0C", 8));
    EXPECT_EQ(frame.substr(12, 12), "http://h:1/p");
    EXPECT_EQ(frame.substr(24, 8), std::string("\0\0\0\0\0\0\0\x04", 8));
    EXPECT_EQ(frame.substr(32, 4), "BODY");
    // Skips the 4 magic bytes and the 4 CRC bytes: 32 of the 40 bytes are checksummed.
    const std::uint32_t crc = CCrc32::update(0, bytes(frame) + 4, frame.size() - 8);
    EXPECT_EQ(static_cast<unsigned char>(frame[36]), (crc >> 24) & 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(frame[39]), crc & 0xFF);
    EXPECT_TRUE(requestCrcMatches(bytes(frame), frame.size()));
}

TEST(FrameCodec, AnyFlippedBitFailsTheCrc) {
    const std::string good = buildRequestFrame(7, "http://h/x", std::string("\0\x01\x02", 3));
    // Starts at 4 because the checksum does not cover the magic. The last four positions damage
    // the stored CRC itself, which must fail as well.
    for (std::size_t at = 4; at < good.size(); ++at) {
        std::string bad = good;
        bad[at] = static_cast<char>(bad[at] ^ 0x10);
        EXPECT_FALSE(requestCrcMatches(bytes(bad), bad.size())) << "byte " << at;
    }
    // One byte less than the 24 that a request with empty URL and body takes.
    EXPECT_FALSE(requestCrcMatches(bytes(good), 23));
}

TEST(FrameCodec, RequestHeadIsChecked) {
    // Both sides of the limit are covered: 0x2000 is 8192 and passes, 0x2001 is 8193 and does not.
    struct Case {
        std::string head;
        const char* refusal;
    } cases[] = {
        {std::string("@REQ\0\0\0\x05\0\0\0\x10", 12), ""},
        {std::string("@REQ\0\0\0\x05\0\0\x20\x00", 12), ""},
        {std::string("@RSP\0\0\0\x05\0\0\0\x10", 12), "not a request frame"},
        {std::string("POST / HTTP/1", 12), "not a request frame"},
        {std::string("@REQ\0\0\0\x05\0\0\x20\x01", 12), "URL length 8193 exceeds 8192"},
        {std::string("@REQ\0\0\0\x05\xFF\xFF\xFF\xFF", 12), "URL length 4294967295 exceeds 8192"},
    };
    for (const Case& c : cases) {
        CRequestHead head;
        EXPECT_EQ(parseRequestHead(bytes(c.head), head), c.refusal);
    }
    CRequestHead head;
    parseRequestHead(bytes(cases[0].head), head);
    EXPECT_EQ(head.m_nId, 5);
    EXPECT_EQ(head.m_nUrlLength, 16u);
}

TEST(FrameCodec, HostileBodyLengthsAreRefused) {
    // With a maximum of 1024, 0x0400 is the last length accepted. All bits set reads as -1, and
    // the largest positive value must be refused too.
    struct Case {
        std::string field;
        const char* refusal;
    } cases[] = {
        {std::string("\0\0\0\0\0\0\0\0", 8), ""},
        {std::string("\0\0\0\0\0\0\x04\0", 8), ""},
        {std::string("\0\0\0\0\0\0\x04\x01", 8), "body length 1025 outside 0..1024"},
        {std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8), "body length -1 outside 0..1024"},
        {std::string("\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8), "body length 9223372036854775807 outside 0..1024"},
    };
    for (const Case& c : cases) {
        std::uint64_t length = 99;
        EXPECT_EQ(parseBodyLength(bytes(c.field), 1024, length), c.refusal);
    }
}

TEST(FrameCodec, ResponseFrameCarriesIdLengthAndCrc) {
    std::string frame(frame_format::kResponseHeadSize, '\0');
    frame += std::string("r\x01\x00z", 4);
    finishResponseFrame(frame, -2, false);
    ASSERT_EQ(frame.size(), 16u + 4 + 4);
    EXPECT_EQ(frame.substr(0, 16), std::string("@RSP\xFF\xFF\xFF\xFE\0\0\0\0\0\0\0\x04", 16));
    // At this point 20 bytes precede the CRC; without the magic, 16 are checksummed.
    const std::uint32_t crc = CCrc32::update(0, bytes(frame) + 4, 16);
    EXPECT_EQ(static_cast<unsigned char>(frame[20]), (crc >> 24) & 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(frame[23]), crc & 0xFF);

    std::string corrupt(frame_format::kResponseHeadSize, '\0');
    corrupt += std::string("r\x01\x00z", 4);
    finishResponseFrame(corrupt, -2, true);
    EXPECT_EQ(corrupt.substr(0, 22), frame.substr(0, 22));
    // Only the lowest bit of the last byte may differ, so a corrupted answer still has a correct
    // header and reply.
    EXPECT_EQ(corrupt[23] ^ frame[23], 1);

    std::string empty(frame_format::kResponseHeadSize, '\0');
    finishResponseFrame(empty, 1, false);
    // An empty reply still yields a whole frame: 16 bytes of header and 4 of CRC.
    EXPECT_EQ(empty.size(), 20u);
}

}  // namespace
}  // namespace kvrelay

namespace kvrelay {
namespace {

TEST(FrameCodec, CombinedCrcEqualsTheCrcOfTheConcatenation) {
    // Long enough for the largest pair, 1002 + 262144 = 263146 bytes.
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 131 + (i >> 7));
    // More lengths than the cache holds, each several times, in turns.
    const std::size_t lengths[] = {0, 1, 3, 0x7FFF, 0x8000, 65536, 262144, 5, 0x7FFF};
    // Nine lengths take turns in four slots, so a length has been displaced before it returns, and
    // later rounds test rebuilt entries.
    for (int round = 0; round < 3; ++round) {
        for (std::size_t b : lengths) {
            // Varies the length of the first part, which the cache key leaves out.
            const std::size_t a = 1000 + round;
            const std::uint32_t crcA = CCrc32::update(0, data.data(), a);
            const std::uint32_t crcB = CCrc32::update(0, data.data() + a, b);
            EXPECT_EQ(crc32Combine(crcA, crcB, b), CCrc32::update(0, data.data(), a + b)) << a << "+" << b;
        }
    }
}

}  // namespace
}  // namespace kvrelay
