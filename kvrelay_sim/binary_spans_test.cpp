/*
 * Holds the span reader and the file-backed writer to the serializer's own results: same data,
 * same bytes on the wire, same error messages. Sizes around the chunk limit are run through both
 * directions, and failing input must leave the cursor or the reply as it was.
 */
#include "binary_spans.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "hessian_serialize.h"
#include "temp_dir.h"

namespace kvrelay {
namespace {

std::string data(std::size_t size) {
    std::string s(size, '\0');
    // The values repeat only after 256 bytes, so data that is shifted or joined in the wrong order
    // is very unlikely to compare equal.
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(i * 7 + 3);
    return s;
}

std::string joined(const std::vector<struct iovec>& spans) {
    std::string s;
    for (const struct iovec& span : spans)
        s.append(static_cast<const char*>(span.iov_base), span.iov_len);
    return s;
}

// Besides empty and one byte, the sizes sit just below, at and just above 0x7FFF, and at and above
// twice that (0xFFFE, 0xFFFF), where one more chunk may become necessary. The last ones need many
// chunks.
const std::size_t kSizes[] = {0, 1, 0x7FFE, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF, 262144, 393216 + 5};

TEST(BinarySpans, ReadsWhatTheSerializerWritesWithoutCopying) {
    for (std::size_t size : kSizes) {
        const std::string value = data(size);
        std::string wire;
        hessianser::write_binary(value, wire);
        // A byte after the value shows that the cursor stops exactly behind it, with a length of 1
        // left.
        wire += "z";
        const void* p = wire.data();
        unsigned int n = static_cast<unsigned int>(wire.size());
        std::vector<struct iovec> spans;
        readBinarySpans(spans, p, n);
        EXPECT_EQ(joined(spans), value) << size;
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(*static_cast<const char*>(p), 'z');
        for (const struct iovec& span : spans) {
            // Spans that lie within the wire string itself prove that nothing was copied.
            EXPECT_GE(static_cast<const char*>(span.iov_base), wire.data());
            EXPECT_LE(static_cast<const char*>(span.iov_base) + span.iov_len, wire.data() + wire.size());
        }
    }
}

TEST(BinarySpans, FailsLikeTheSerializerAndLeavesTheCursor) {
    // Empty input, a missing length, a wrong type tag, a chunk shorter than its length, and values
    // whose non-final chunk 'b' is followed by nothing, by a short chunk or by another type.
    // Explicit lengths are given because the strings contain NUL bytes.
    const std::string cases[] = {
        std::string(),
        std::string("B\x00", 2),
        std::string("S\x00\x01x", 4),
        std::string("B\x00\x05" "abcd", 7),
        std::string("b\x00\x01x", 4),
        std::string("b\x00\x01xB\x00\x02y", 8),
        std::string("b\x00\x01xN", 5),
    };
    // The expected text comes from the serializer at run time, so the two cannot drift apart in
    // their messages.
    for (const std::string& wire : cases) {
        std::string expected;
        try {
            std::string value;
            const void* p = wire.data();
            unsigned int n = static_cast<unsigned int>(wire.size());
            hessianser::read_binary(value, p, n);
            ADD_FAILURE() << "serializer accepted case";
        } catch (const hessianser::serialize_exception& e) {
            expected = e.what();
        }
        const void* p = wire.data();
        unsigned int n = static_cast<unsigned int>(wire.size());
        std::vector<struct iovec> spans;
        try {
            readBinarySpans(spans, p, n);
            ADD_FAILURE() << "accepted: " << expected;
        } catch (const hessianser::serialize_exception& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
        // Cases that fail after a good first chunk matter most here: the cursor must not be left
        // behind that chunk.
        EXPECT_EQ(p, static_cast<const void*>(wire.data()));
        EXPECT_EQ(n, wire.size());
    }
}

TEST(BinarySpans, ReplyFromFileEqualsTheSerializersBinary) {
    vqktest_support::TempDir dir;
    // Long enough for the largest read: offset 12345 plus 393221 bytes ends at 405566.
    const std::string content = data(600000);
    vqktest_support::writeFile(dir.file("piece"), content);
    CUniqueFd fd(::open(dir.file("piece").c_str(), O_RDONLY));
    ASSERT_TRUE(fd.valid());
    for (std::size_t size : kSizes) {
        for (off_t offset : {off_t(0), off_t(12345)}) {
            std::string expected = "prefix";
            hessianser::write_binary(content.substr(static_cast<std::size_t>(offset), size), expected);
            // Existing reply text must survive, as the value is appended behind it.
            std::string out = "prefix";
            ASSERT_TRUE(appendBinaryFromFile(fd.get(), offset, size, out));
            EXPECT_EQ(out, expected) << size << " at " << offset;
        }
    }
}

TEST(BinarySpans, ShortFileLeavesTheReplyUntouched) {
    vqktest_support::TempDir dir;
    vqktest_support::writeFile(dir.file("piece"), data(100));
    CUniqueFd fd(::open(dir.file("piece").c_str(), O_RDONLY));
    std::string out("r\x01\x00", 3);
    // Bytes 50 to 99 are the last 50 of the file, so asking for 51 falls one short, while 50
    // succeeds below.
    EXPECT_FALSE(appendBinaryFromFile(fd.get(), 50, 51, out));
    EXPECT_EQ(out, std::string("r\x01\x00", 3));
    EXPECT_TRUE(appendBinaryFromFile(fd.get(), 50, 50, out));
}

}  // namespace
}  // namespace kvrelay
