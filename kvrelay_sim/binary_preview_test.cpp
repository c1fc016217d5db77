/*
 * Checks the preview against plain checksums: on SendMoreData calls of several block sizes, both
 * alone and inside a request frame, and on bodies that must yield no preview.
 */
#include "binary_preview.h"

#include <gtest/gtest.h>

#include "crc32.h"
#include "frame_codec.h"
#include "sim_test_client.h"

namespace kvrelay {
namespace {

TEST(BinaryPreview, FindsTheBlockOfSendMoreDataAndSumsItOnce) {
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(0x7FFF), std::size_t(262144)}) {
        const std::string block = kvrelay_test::patternBlock(size, 3);
        const std::string body = kvrelay_test::sendDataCall(block);
        CBinaryPreview preview;
        previewBinaryArgument(body.data(), static_cast<unsigned int>(body.size()), preview);
        ASSERT_TRUE(preview.m_bFound) << size;
        EXPECT_EQ(preview.m_nSize, size);
        EXPECT_EQ(preview.m_nCrc, kvrelay_test::crcOf(block));
        // The value's end is one byte short of the body's end, because the call's closing 'z' is
        // not part of the argument.
        EXPECT_EQ(static_cast<const char*>(preview.m_pEnd), body.data() + body.size() - 1);  // before 'z'
        // The frame's checksum put together from the span sums is the plain one.
        const std::string frame = buildRequestFrame(9, "http://h/sbt/backup/1", body);
        const unsigned char* f = reinterpret_cast<const unsigned char*>(frame.data());
        // The body ends 4 bytes before the frame does, so its start is found by counting back from
        // the end. The checksum below leaves out the first 4 and the last 4 bytes, hence size
        // minus 8.
        const std::size_t bodyAt = frame.size() - 4 - body.size();
        // The preview is taken again because its spans must point into the frame's copy of the
        // body, not into the separate string.
        previewBinaryArgument(f + bodyAt, static_cast<unsigned int>(body.size()), preview);
        EXPECT_EQ(crc32WithSpans(f + 4, frame.size() - 8, preview), storedRequestCrc(f, frame.size()));
    }
}

TEST(BinaryPreview, OtherCallsAndBrokenBodiesHaveNoPreview) {
    std::string truncated = kvrelay_test::sendDataCall(std::string(100, 'x'));
    // Cuts inside the 100-byte block, so the chunk head announces more data than is left.
    truncated.resize(50);
    const std::string bodies[] = {kvrelay_test::callBody("keepAlive"), kvrelay_test::receiveCall(5),
                                  kvrelay_test::callBody("SendMoreData"), truncated, std::string("junk")};
    for (const std::string& body : bodies) {
        CBinaryPreview preview;
        previewBinaryArgument(body.data(), static_cast<unsigned int>(body.size()), preview);
        EXPECT_FALSE(preview.m_bFound);
        const unsigned char* b = reinterpret_cast<const unsigned char*>(body.data());
        // Without a preview the function must fall back to reading all bytes itself.
        EXPECT_EQ(crc32WithSpans(b, body.size(), preview), CCrc32::update(0, b, body.size()));
    }
}

}  // namespace
}  // namespace kvrelay
