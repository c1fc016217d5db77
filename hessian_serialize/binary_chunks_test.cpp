// The binary chunk walker and planner against the generic chunked writer and
// reader: the same bytes, the same spans, the same refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "binary_chunks.h"
#include "chunked_codec.h"
#include "hessian_serialize.h"
#include "test_bytes.h"

using namespace hessianser;
using hessianser_test::bytes;
using hessianser_test::header;

namespace {

// Repeatable pseudo-random bytes. The seed comes from the length, so a failing length gives the
// same data on the next run, and the varied content exposes payloads that are swapped or shifted,
// which a constant fill would hide.
std::string sample(std::size_t n) {
    std::string out(n, '\0');
    std::uint32_t seed = static_cast<std::uint32_t>(n) + 1;
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        out[i] = static_cast<char>(seed >> 16);
    }
    return out;
}

// The generic chunked writer in byte mode, which the planner must agree with.
std::string chunkedWriterBytes(const std::string& value) {
    std::string out;
    detail::write_chunked(value, detail::kBinaryChunks, out);
    return out;
}

// A data size and the number of chunks it must be split into.
struct Length {
    std::size_t size;
    std::size_t chunks;
};

// The sizes sit on both sides of the chunk limit, where rounding mistakes show. An exact multiple
// such as 2 * 0x7FFF must not gain an empty chunk at the end. 262144 bytes are 8 full chunks
// (262136 bytes) and a rest of 8, so 9 chunks; 1 << 20 bytes are 32 full chunks and a rest of 32,
// so 33.
const Length kLengths[] = {
    {0, 1},          {1, 1},      {0x7FFE, 1},   {0x7FFF, 1},        {0x8000, 2},
    {2 * 0x7FFF, 2}, {262144, 9}, {1 << 20, 33},
};

// Runs `read` on a heap block of exactly wire's length, so that the sanitizer
// build catches a read past it. Returns the error text, or "" on success;
// `moved` tells whether the cursor moved.
template <typename Read>
std::string refusal(const std::string& wire, Read read, bool& moved) {
    std::unique_ptr<char[]> block(new char[wire.size() ? wire.size() : 1]);
    std::memcpy(block.get(), wire.data(), wire.size());
    const void* p = block.get();
    unsigned int n = static_cast<unsigned int>(wire.size());
    std::string error;
    try {
        read(p, n);
    } catch (const serialize_exception& e) {
        error = e.what();
    }
    // Either half of the cursor counts as a move, so a reader that changed only the pointer or
    // only the count before raising is noticed too.
    moved = p != block.get() || n != wire.size();
    return error;
}

// Has the parameters refusal() passes to its reader. The spans are dropped, since what matters
// here is the exception next() may raise and where the cursor ends up.
void walkAll(const void*& p, unsigned int& n) {
    CBinarySpan span;
    for (CBinaryChunkWalker walker(p, n); walker.next(span);) {
    }
}

}  // namespace

// Builds each encoded value from the plan in two ways, by filling a buffer at the planned offsets
// and by appending heads and data slices in order. Both must equal the output of the generic
// writer.
TEST(BinaryChunks, PlanLaysOutTheSameBytesAsTheChunkedWriter) {
    for (const Length& length : kLengths) {
        const std::string value = sample(length.size);
        const std::string expected = chunkedWriterBytes(value);
        const CBinaryChunkPlan plan(value.size());
        ASSERT_EQ(plan.chunkCount(), length.chunks) << length.size;
        EXPECT_EQ(plan.dataSize(), value.size());
        EXPECT_EQ(plan.encodedSize(), expected.size()) << length.size;

        // A buffer with gaps: heads first, then the payloads into the gaps.
        std::string gapped(plan.encodedSize(), '\0');
        // A gathered write: heads kept alive beside slices of the data.
        std::vector<CBinaryChunk> chunks;
        // Running totals kept apart from the plan. Comparing them with the planned offsets shows
        // that chunks follow each other without a gap or overlap, and after the loop that they
        // cover the data and the encoded size in full.
        std::size_t dataAt = 0;
        std::size_t encodedAt = 0;
        for (std::size_t i = 0; i < plan.chunkCount(); ++i) {
            const CBinaryChunk chunk = plan.chunk(i);
            EXPECT_EQ(chunk.m_nDataOffset, dataAt) << length.size << " chunk " << i;
            EXPECT_EQ(chunk.m_nEncodedOffset, encodedAt) << length.size << " chunk " << i;
            EXPECT_LE(chunk.m_nLength, 0x7FFFu);
            std::memcpy(&gapped[chunk.m_nEncodedOffset], chunk.m_head, kBinaryChunkHeadSize);
            std::memcpy(&gapped[chunk.m_nEncodedOffset + kBinaryChunkHeadSize], value.data() + chunk.m_nDataOffset,
                        chunk.m_nLength);
            chunks.push_back(chunk);
            dataAt += chunk.m_nLength;
            encodedAt += kBinaryChunkHeadSize + chunk.m_nLength;
        }
        EXPECT_EQ(dataAt, value.size());
        EXPECT_EQ(encodedAt, plan.encodedSize());
        EXPECT_TRUE(gapped == expected) << length.size;

        std::string gathered;
        for (const CBinaryChunk& chunk : chunks) {
            gathered.append(reinterpret_cast<const char*>(chunk.m_head), kBinaryChunkHeadSize);
            gathered.append(value, chunk.m_nDataOffset, chunk.m_nLength);
        }
        EXPECT_TRUE(gathered == expected) << length.size;

        // The public writer and its size function are held to the same bytes, so a buffer sized by
        // either the plan or size_binary fits what write_binary produces.
        std::string written;
        write_binary(value, written);
        EXPECT_TRUE(written == expected) << length.size;
        EXPECT_EQ(size_binary(value), expected.size()) << length.size;
    }
}

TEST(BinaryChunks, ChunkIndexBeyondThePlanIsRefused) {
    // An empty plan still has chunk 0, so 1 is the first index refused. 0x8000 bytes make chunks 0
    // and 1, so there it is 2.
    EXPECT_THROW(CBinaryChunkPlan(0).chunk(1), serialize_exception);
    EXPECT_THROW(CBinaryChunkPlan(0x8000).chunk(2), serialize_exception);
}

TEST(BinaryChunks, WalkerYieldsEveryPayloadInPlaceAndMovesTheCursorLast) {
    for (const Length& length : kLengths) {
        const std::string value = sample(length.size);
        // One foreign byte on each side of the value. The walk starts behind the "I" and must stop
        // in front of the "z", which leaves a count of 1.
        const std::string wire = "I" + chunkedWriterBytes(value) + "z";
        const void* p = wire.data() + 1;
        unsigned int n = static_cast<unsigned int>(wire.size() - 1);
        std::string joined;
        std::size_t spans = 0;
        CBinarySpan span;
        for (CBinaryChunkWalker walker(p, n); walker.next(span); ++spans) {
            // The span has to lie inside the wire string itself, behind the first head and before
            // the trailing byte, which a pointer into a copy would not. For the empty value both
            // bounds meet at the same address.
            EXPECT_GE(span.m_pData, wire.data() + 1 + kBinaryChunkHeadSize);
            EXPECT_LE(span.m_pData + span.m_nLength, wire.data() + wire.size() - 1);
            joined.append(span.m_pData, span.m_nLength);
            // The walker holds references to p and n, so an early move would be visible here
            // between two calls. On the last chunk the check is skipped, because the cursor has
            // moved by then.
            if (spans + 1 < length.chunks) {
                EXPECT_EQ(p, static_cast<const void*>(wire.data() + 1)) << "cursor moved before the last chunk";
            }
        }
        EXPECT_EQ(spans, length.chunks) << length.size;
        EXPECT_TRUE(joined == value) << length.size;
        EXPECT_EQ(p, static_cast<const void*>(wire.data() + wire.size() - 1)) << length.size;
        EXPECT_EQ(n, 1u);

        std::string read;
        const void* q = wire.data() + 1;
        unsigned int m = static_cast<unsigned int>(wire.size() - 1);
        // Reading the same value from a fresh cursor must stop where the walker stopped, so code
        // can switch between the two without losing its place.
        read_binary(read, q, m);
        EXPECT_TRUE(read == value) << length.size;
        EXPECT_EQ(q, p);
    }
}

TEST(BinaryChunks, WalkerRefusesBrokenValuesAsTheChunkedReaderDoes) {
    // The cases cover an empty input, a head cut short, wrong tags in the first and in a later
    // chunk, a payload shorter than its length says, and a 'b' chunk with no complete chunk after
    // it. The later-chunk cases matter most for the cursor, as a valid chunk has already been
    // passed when the error comes up.
    std::vector<std::string> cases = {
        std::string(),
        bytes({'B', 0}),
        header('S', 1) + "x",
        header('s', 1) + "x" + header('B', 0),
        header('N', 0),
        header('B', 5) + "abcd",
        header('b', 1) + "x",
        header('b', 1) + "x" + header('B', 2) + "y",
        header('b', 1) + "x" + "N",
        header('b', 0) + header('X', 0),
    };
    // Every prefix of a two-chunk value: cut heads and cut payloads.
    const std::string whole = chunkedWriterBytes(sample(0x7FFF + 5));
    for (std::size_t cut = 0; cut < whole.size(); cut += (cut < 8 || cut + 8 > whole.size() ||
                                                          (cut > 0x7FFF && cut < 0x7FFF + 8)) ? 1 : 1021)
        cases.push_back(whole.substr(0, cut));

    for (const std::string& wire : cases) {
        bool moved = false;
        const std::string expected = refusal(
            wire, [](const void*& p, unsigned int& n) {
                std::string value;
                detail::read_chunked(value, detail::kBinaryChunks, p, n);
            },
            moved);
        // refusal() returns an empty text on success. Without this check, a case that all readers
        // accept would compare equal and pass unnoticed.
        ASSERT_FALSE(expected.empty()) << "the chunked reader accepted a case of " << wire.size() << " bytes";
        // The error texts are compared, not just the fact of an exception, so the walker must also
        // find the same fault first. The call overwrites moved, so the check after it is about the
        // walker alone.
        EXPECT_EQ(refusal(wire, walkAll, moved), expected) << wire.size();
        EXPECT_FALSE(moved) << wire.size();
        const std::string viaReadBinary = refusal(
            wire, [](const void*& p, unsigned int& n) {
                std::string value;
                read_binary(value, p, n);
            },
            moved);
        EXPECT_EQ(viaReadBinary, expected) << wire.size();
        EXPECT_FALSE(moved) << wire.size();
    }
}

TEST(BinaryChunks, ALastChunkEndsTheValueWhateverFollows) {
    // Two chunks of four bytes each, the closing one first. The walk ends at the 'B' chunk and
    // leaves the count at 8 - 4 = 4.
    const std::string wire = header('B', 1) + "x" + header('b', 1) + "y";
    const void* p = wire.data();
    unsigned int n = static_cast<unsigned int>(wire.size());
    std::vector<std::string> payloads;
    CBinarySpan span;
    for (CBinaryChunkWalker walker(p, n); walker.next(span);) payloads.emplace_back(span.m_pData, span.m_nLength);
    EXPECT_EQ(payloads, std::vector<std::string>{"x"});
    EXPECT_EQ(n, 4u);
    // Starts at the cursor the first walker moved. The "y" is yielded before the missing
    // continuation is noticed, because each call checks one chunk only; the count then stays at 4,
    // since no last chunk was reached.
    CBinaryChunkWalker done(p, n);
    ASSERT_TRUE(done.next(span));
    EXPECT_EQ(std::string(span.m_pData, span.m_nLength), "y");
    EXPECT_THROW(done.next(span), serialize_exception);  // a 'b' chunk with nothing after it
    EXPECT_EQ(n, 4u);
}
