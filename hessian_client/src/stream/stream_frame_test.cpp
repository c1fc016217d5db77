/*
 * Checks the frame functions against byte layouts spelled out by hand. Request tests run
 * buildRequest(), stamp() and bytes() in that order and read the fields back with bigEndian(), a
 * decoder independent of the one under test. Response tests go the other way: they assemble heads
 * byte by byte and compare what the readers make of them.
 */
#include "stream/stream_frame.h"

#include "crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using hessiancln::CEncodedCall;
using hessiancln::CStreamFrame;

namespace {

std::uint64_t bigEndian(const std::string& bytes, std::size_t offset, int size) {
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

std::uint32_t crcOf(const std::string& bytes, std::size_t from, std::size_t to) {
    return CCrc32::update(0, bytes.data() + from, to - from);
}

}  // namespace

TEST(StreamFrame, RequestFramesHaveTheWireLayoutAndChecksum) {
    struct Case {
        std::int32_t id;
        std::string url;
        std::string body;
    };
    // The ids cover both ends of the sign handling, and an empty URL and an empty body show that
    // the offsets hold when a variable part vanishes.
    const std::vector<Case> cases = {
        {1, "https://relay:4411/private", ""},
        {2, "http://h/", std::string("c\x01\x00m\x00\x07Release" "z", 14)},
        {0x7FFFFFFF, "", std::string(100000, '\xA5')},
        {-1, "http://x/y?q=1", std::string(3, '\0')},
    };
    for (const Case& c : cases) {
        CStreamFrame::CPendingRequest request = CStreamFrame::buildRequest(c.url, c.body);
        CStreamFrame::stamp(request, c.id);
        const std::string f = request.bytes();
        const std::size_t u = c.url.size();
        // 24 is the fixed part: magic 4, id 4, URL length 4, body length 8 and checksum 4.
        ASSERT_EQ(f.size(), 24 + u + c.body.size());
        EXPECT_EQ(f.substr(0, 4), "@REQ");
        // bigEndian() returns the id -1 as 0xFFFFFFFF; the cast to 32 signed bits brings the sign
        // back.
        EXPECT_EQ(static_cast<std::int32_t>(bigEndian(f, 4, 4)), c.id);
        EXPECT_EQ(bigEndian(f, 8, 4), u);
        EXPECT_EQ(f.substr(12, u), c.url);
        EXPECT_EQ(bigEndian(f, 12 + u, 8), c.body.size());
        EXPECT_EQ(f.substr(20 + u, c.body.size()), c.body);
        // The sum runs from the id at byte 4 up to the checksum, so the magic is left out.
        EXPECT_EQ(bigEndian(f, f.size() - 4, 4), crcOf(f, 4, f.size() - 4)) << "id " << c.id;
    }
}

// A plain string makes buildRequest() sum the body itself, while a call with a CRC skips that
// pass; both must end in the same tailCrc and frame.
TEST(StreamFrame, AGivenBodyChecksumGivesTheSameFrame) {
    const std::vector<std::string> bodies = {"", "c\x01\x00m", std::string(100000, '\xA5'), std::string(3, '\0')};
    for (const std::string& body : bodies) {
        const std::uint32_t bodyCrc = crcOf(body, 0, body.size());
        CStreamFrame::CPendingRequest computed = CStreamFrame::buildRequest("http://h:1/p", body);
        CStreamFrame::CPendingRequest given = CStreamFrame::buildRequest("http://h:1/p", CEncodedCall(body, bodyCrc));
        EXPECT_EQ(given.tailCrc, computed.tailCrc) << body.size();
        CStreamFrame::stamp(computed, 42);
        CStreamFrame::stamp(given, 42);
        EXPECT_EQ(given.bytes(), computed.bytes()) << body.size();
    }
}

TEST(StreamFrame, EmptyBodyGivesEightZeroLengthBytes) {
    CStreamFrame::CPendingRequest request = CStreamFrame::buildRequest("http://a/b", "");
    CStreamFrame::stamp(request, 1);
    EXPECT_EQ(request.bytes().size(), 24u + 10u);
    // The body length follows 12 fixed bytes and the 10-byte URL, hence offset 22.
    EXPECT_EQ(request.bytes().substr(22, 8), std::string(8, '\0'));
}

TEST(StreamFrame, ResponseHeaderFieldsAndChecksum) {
    const std::string data("r\x01\x00Nz", 5);
    std::string frame = "@RSP";
    frame += std::string("\x00\x00\x01\x02", 4);
    // Seven zero bytes and the size as the lowest byte make the 8-byte big-endian length, which
    // works for sizes below 256.
    frame += std::string("\x00\x00\x00\x00\x00\x00\x00", 7) + char(data.size());
    frame += data;
    const std::uint32_t crc = CCrc32::update(CCrc32::update(0, frame.data() + 4, 12), data.data(), data.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        frame += static_cast<char>((crc >> shift) & 0xFF);

    const auto* bytes = reinterpret_cast<const unsigned char*>(frame.data());
    EXPECT_TRUE(CStreamFrame::isResponseHeader(bytes));
    EXPECT_EQ(CStreamFrame::responseId(bytes), 0x102);
    EXPECT_EQ(CStreamFrame::responseLength(bytes), static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(CStreamFrame::responseChecksum(bytes, bytes + 16, data.size()), crc);
    EXPECT_EQ(CStreamFrame::storedChecksum(bytes + 16 + data.size()), crc);
}

TEST(StreamFrame, NegativeAndHugeLengthsReadAsSigned) {
    unsigned char header[16] = {'@', 'R', 'S', 'P', 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB};
    EXPECT_EQ(CStreamFrame::responseId(header), -1);
    EXPECT_EQ(CStreamFrame::responseLength(header), -5);
    // Clearing the top bit of the length's first byte turns -5 into a huge positive number with
    // the other bytes unchanged.
    header[8] = 0x7F;
    EXPECT_EQ(CStreamFrame::responseLength(header), 0x7FFFFFFFFFFFFFFBLL);
}

TEST(StreamFrame, HeaderHexIsUpperCaseTwoDigitsPerByte) {
    const char* status = "HTTP/1.1 404 Not";
    EXPECT_FALSE(CStreamFrame::isResponseHeader(reinterpret_cast<const unsigned char*>(status)));
    EXPECT_EQ(CStreamFrame::headerHex(reinterpret_cast<const unsigned char*>(status)),
              "485454502F312E3120343034204E6F74");
    // The twelve bytes not listed are zero and give the 24 trailing zero digits.
    const unsigned char low[16] = {0x00, 0x0A, 0xFF, 0x10};
    EXPECT_EQ(CStreamFrame::headerHex(low), "000AFF10000000000000000000000000");
}
