// The chunk layout of a Hessian binary value for code that moves bulk data
// without copying it: a walker that yields the payload spans of an encoded
// value in place, and a plan of the chunks a writer puts around N bytes of
// data. Neither copies data nor ever reads outside the bytes it is given.
#pragma once

#include <cstddef>

#include "chunk_layout.h"

namespace hessianser {

// Size of a chunk head: its tag and 16-bit length.
const std::size_t kBinaryChunkHeadSize = detail::kChunkHeadSize;
// Payload bytes of every chunk but the last.
const std::size_t kBinaryChunkMaxLength = detail::kMaxChunkLength;

// Payload bytes of one chunk, pointing into the encoded value.
struct CBinarySpan {
    const char* m_pData = nullptr;
    std::size_t m_nLength = 0;
};

// Walks the chunks of the binary value at a cursor pair (as read_binary
// takes it) and yields each chunk's payload in order, an empty one included.
// The cursor moves past the value once its last chunk has been read, and not
// at all when the value is broken. The cursor must outlive the walker.
class CBinaryChunkWalker {
public:
    CBinaryChunkWalker(const void*& data, unsigned int& len);

    // The next chunk's payload; false once the last chunk has been yielded.
    // Raises serialize_exception with read_binary's texts for a truncated
    // value or a tag other than 'b' and 'B'.
    bool next(CBinarySpan& payload);

private:
    const void*& m_pCursor;    // moved only after the last chunk
    unsigned int& m_nCursorLen;
    const char* m_pAt;         // the next chunk head
    unsigned int m_nLeft;      // bytes from m_pAt to the end of the input
    bool m_bDone = false;
};

// One chunk of a planned binary value.
struct CBinaryChunk {
    unsigned char m_head[kBinaryChunkHeadSize] = {};  // tag and length, ready to write
    std::size_t m_nDataOffset = 0;     // where the payload starts in the data
    std::size_t m_nLength = 0;         // payload bytes
    std::size_t m_nEncodedOffset = 0;  // where the head starts in the encoded value; the payload follows it
};

// The chunks write_binary puts around `size` bytes of data: chunks of the
// largest length, then the rest, each headed by 'b' except the last ('B');
// no data is one empty last chunk. A writer sends the heads and slices of the
// data as a gathered write, or fills a buffer of encodedSize() bytes whose
// payload gaps are read into in place.
class CBinaryChunkPlan {
public:
    explicit CBinaryChunkPlan(std::size_t size);

    std::size_t dataSize() const { return m_nSize; }
    std::size_t chunkCount() const { return m_nChunks; }
    // Heads and payloads together.
    std::size_t encodedSize() const { return m_nSize + m_nChunks * kBinaryChunkHeadSize; }
    // Chunk `index`; raises serialize_exception unless it is below chunkCount().
    CBinaryChunk chunk(std::size_t index) const;

private:
    std::size_t m_nSize;
    std::size_t m_nChunks;
};

}  // namespace hessianser
