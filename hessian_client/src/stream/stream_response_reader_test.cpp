/*
 * Drives CStreamResponseReader without a socket: feed() copies a prepared frame into the buffers
 * the reader hands out and records the size of each read and the capacity at that moment. The
 * tests use these records to check the data as well as the way the buffer grows, within one
 * response and from one response to the next on the same reader. Failures are checked by their
 * message texts, which failureOf() collects.
 */
#include "stream/stream_response_reader.h"

#include "dispatch/invoke_exception.h"
#include "testing/frame_test_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using hessiancln::CStreamResponseReader;
using transport_testing::makeResponseFrame;

namespace {

const std::size_t kStep = CStreamResponseReader::kResponseReadStep;
const std::size_t kHead = frame_format::kResponseHeadSize;

// What a connection sees of one response fed through the reader, as the
// socket would fill the buffers it hands out. With takeOver the data string
// is swapped out, as a reply handler that keeps the reply does.
struct CFed {
    std::string data;
    std::int32_t id = 0;
    std::vector<std::size_t> steps;       // bytes asked for by each read
    std::vector<std::size_t> capacities;  // the buffer's capacity at each read
};

// Keeps the order the reader needs: head, headReceived(), then nextStep() and stepReceived() in
// turn until the latter returns true, and only then verifiedData(). The frame must hold at least a
// whole head.
CFed feed(CStreamResponseReader& reader, const std::string& frame, bool takeOver = false) {
    boost::asio::mutable_buffer head = reader.headBuffer();
    EXPECT_EQ(head.size(), kHead);
    std::memcpy(head.data(), frame.data(), kHead);
    reader.headReceived();
    CFed fed;
    std::size_t at = kHead;
    // Runs at least once, as even an empty response has its 4 checksum bytes to read.
    for (bool whole = false; !whole;) {
        boost::asio::mutable_buffer step = reader.nextStep();
        fed.steps.push_back(step.size());
        fed.capacities.push_back(reader.capacity());
        EXPECT_LE(at + step.size(), frame.size());
        std::memcpy(step.data(), frame.data() + at, step.size());
        at += step.size();
        whole = reader.stepReceived();
        EXPECT_EQ(reader.received(), at - kHead);
    }
    EXPECT_EQ(at, frame.size());
    std::string& data = reader.verifiedData();
    // Swapping leaves the reader with an empty string, so the next response needs a new buffer;
    // copying leaves the capacity in place for reuse.
    if (takeOver)
        fed.data.swap(data);
    else
        fed.data = data;
    fed.id = reader.responseId();
    return fed;
}

// The i / 251 term breaks the 256-byte period of i * 7, so data put in the wrong place shows: byte
// 256 is 1 where byte 0 is 0, and byte kStep is 70.
std::string patterned(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(i * 7 + i / 251);
    return data;
}

std::string failureOf(CStreamResponseReader& reader, const std::string& frame) {
    try {
        feed(reader, frame);
    } catch (const hessiancln::invoke_exception& e) {
        return e.what();
    }
    // Matches none of the expected texts, so a frame that is wrongly accepted fails the
    // comparison.
    return "no failure";
}

TEST(StreamResponseReader, ResponsesOfAnySizeArriveWholeWithoutTheirChecksum) {
    // With its checksum, kStep - 4 fills one step exactly, while kStep goes four bytes past it.
    const std::size_t sizes[] = {0, 1, 1023, kStep - frame_format::kCrcSize, kStep, kStep + 5, 3 * kStep + 17};
    for (std::size_t size : sizes) {
        CStreamResponseReader reader;  // a fresh connection: nothing trusted yet
        const std::string data = patterned(size);
        const CFed fed = feed(reader, makeResponseFrame(-7, data));
        EXPECT_EQ(fed.id, -7) << size;
        EXPECT_TRUE(fed.data == data) << size;
        for (std::size_t step : fed.steps)
            EXPECT_GT(step, 0u) << size;
    }
}

TEST(StreamResponseReader, AnAnnouncedLengthCommitsMemoryOnlyAsItsDataArrives) {
    CStreamResponseReader reader;
    const std::string data = patterned(5 * kStep + 3);
    const CFed fed = feed(reader, makeResponseFrame(1, data));
    ASSERT_TRUE(fed.data == data);
    // Nothing has arrived and no earlier response is on record, so the announced five steps count
    // for nothing yet.
    EXPECT_EQ(fed.capacities.front(), kStep);
    std::size_t received = 0;
    // The reader asks for room for one, two and four steps in turn, then for the rest. The 1023
    // allows for rounding up to whole KiB.
    for (std::size_t i = 0; i < fed.steps.size(); ++i) {
        // Never more than twice what has arrived (one step before anything has).
        EXPECT_LE(fed.capacities[i], std::max(kStep, 2 * received) + 1023) << i;
        received += fed.steps[i];
    }
}

TEST(StreamResponseReader, ABufferSetUpForTheLargestResponseSoFarTakesTheNextInOneRead) {
    CStreamResponseReader reader;
    const std::string large = patterned(3 * kStep);
    EXPECT_GT(feed(reader, makeResponseFrame(1, large), true).steps.size(), 1u);
    // The first buffer was taken over, so the single read comes from the remembered largest size
    // and not from leftover capacity.
    const CFed next = feed(reader, makeResponseFrame(2, large), true);
    EXPECT_EQ(next.steps.size(), 1u);
    EXPECT_TRUE(next.data == large);
    // A smaller one fits the buffer as it is.
    const CFed small = feed(reader, makeResponseFrame(3, "abc"));
    EXPECT_EQ(small.steps.size(), 1u);
    EXPECT_EQ(small.data, "abc");
}

TEST(StreamResponseReader, BadHeadsLengthsAndChecksumsFailWithTheirTexts) {
    std::string notAResponse = makeResponseFrame(1, "abc");
    notAResponse.replace(0, 4, "HTTP");
    std::string corrupt = makeResponseFrame(1, "abc");
    corrupt.back() = static_cast<char>(corrupt.back() ^ 1);
    std::string negative = makeResponseFrame(1, "");
    std::memset(&negative[frame_format::kDataLengthOffset], 0xFF, frame_format::kDataLengthSize);
    negative[kHead - 1] = static_cast<char>(0xFB);  // -5
    std::string tooLong = makeResponseFrame(1, "");
    // The fifth of eight length bytes counts in units of 2^24, and 0x40 of them make 2^30.
    tooLong[frame_format::kDataLengthOffset + 4] = 0x40;  // 2^30 + 1
    tooLong[kHead - 1] = 1;
    struct Case {
        const char* what;
        std::string frame;
        std::string text;
    };
    // The texts count the checksum too: -5 + 4 = -1, and 2^30 + 1 + 4 rounded up to a multiple of
    // 1024 is 1073742848.
    const Case cases[] = {
        {"another magic", notAResponse, "Remote side did not send a response back. (48545450000000010000000000000003)"},
        {"negative length", negative, "Failed to allocate -1 bytes for data receiving"},
        {"length beyond the largest", tooLong, "Failed to allocate 1073742848 bytes for data receiving"},
        {"wrong checksum", corrupt, "Response checksums mismatch: "},
    };
    for (const Case& c : cases) {
        CStreamResponseReader reader;
        const std::string text = failureOf(reader, c.frame);
        // Only the beginning is compared, because the mismatch text goes on with the two
        // checksums.
        EXPECT_EQ(text.substr(0, c.text.size()), c.text) << c.what;
    }
}

}  // namespace
