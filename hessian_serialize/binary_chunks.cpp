/*
 * Reads and plans binary chunks, leaving the head format to the shared chunk functions. The walker
 * advances a private position and writes it back to the caller's cursor at the last chunk, so an
 * exception on the way leaves the cursor alone. The plan stores two numbers and derives a chunk
 * from its index, so chunks may be asked for in any order.
 */
#include "binary_chunks.h"

#include "chunked_codec.h"
#include "serialize_exception.h"

namespace hessianser {

CBinaryChunkWalker::CBinaryChunkWalker(const void*& data, unsigned int& len)
    : m_pCursor(data), m_nCursorLen(len), m_pAt(static_cast<const char*>(data)), m_nLeft(len) {}

bool CBinaryChunkWalker::next(CBinarySpan& payload) {
    if (m_bDone) return false;
    // Raises unless head and payload both fit in m_nLeft, so the subtraction below cannot wrap.
    const detail::ChunkHead head = detail::read_chunk_head(detail::kBinaryChunks, m_pAt, m_nLeft);
    const unsigned int chunkBytes = static_cast<unsigned int>(kBinaryChunkHeadSize) + head.length;
    payload.m_pData = m_pAt + kBinaryChunkHeadSize;
    payload.m_nLength = head.length;
    m_pAt += chunkBytes;
    m_nLeft -= chunkBytes;
    if (head.last) {
        m_bDone = true;
        m_pCursor = m_pAt;
        m_nCursorLen = m_nLeft;
    }
    return true;
}

// Rounds up: 0x8000 bytes give 0x7FFF / 0x7FFF + 1 = 2 chunks. Zero is handled apart because size
// - 1 would wrap.
CBinaryChunkPlan::CBinaryChunkPlan(std::size_t size)
    : m_nSize(size), m_nChunks(size == 0 ? 1 : (size - 1) / detail::kMaxChunkLength + 1) {}

CBinaryChunk CBinaryChunkPlan::chunk(std::size_t index) const {
    if (index >= m_nChunks) throw serialize_exception("Binary chunk index beyond the planned chunks");
    CBinaryChunk chunk;
    chunk.m_nDataOffset = index * detail::kMaxChunkLength;
    const std::size_t rest = m_nSize - chunk.m_nDataOffset;
    chunk.m_nLength = rest < detail::kMaxChunkLength ? rest : detail::kMaxChunkLength;
    // The chunks before this one are full and have a head each: for 0x8000 bytes, chunk 1 has data
    // offset 32767 and encoded offset 32767 + 3 = 32770.
    chunk.m_nEncodedOffset = chunk.m_nDataOffset + index * kBinaryChunkHeadSize;
    const bool last = index + 1 == m_nChunks;
    detail::put_chunk_head(last ? detail::kBinaryChunks.last : detail::kBinaryChunks.more,
                           static_cast<unsigned int>(chunk.m_nLength), chunk.m_head);
    return chunk;
}

}  // namespace hessianser
