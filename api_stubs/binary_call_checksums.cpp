#include "binary_call_checksums.h"

#include "binary_chunks.h"
#include "crc32.h"
#include "serialize_exception.h"

namespace hessiancln {

namespace {

// Every chunk but the last has the full size, so its combining operator is
// made once instead of for each chunk.
std::uint32_t joined(std::uint32_t first, std::uint32_t second, std::size_t secondSize) {
    static const CCrc32::CCombiner fullChunk(hessianser::kBinaryChunkMaxLength);
    if (secondSize == fullChunk.lengthB())
        return fullChunk(first, second);
    return CCrc32::combine(first, second, secondSize);
}

}  // namespace

CBinaryCallChecksums checksumBinaryCall(const std::string& call, std::size_t binaryOffset) {
    if (binaryOffset > call.size())
        throw hessianser::serialize_exception("Binary value starts outside the call");
    const char* const begin = call.data();
    const char* const end = begin + call.size();
    const void* cursor = begin + binaryOffset;
    // Reader cursors count in 32 bits; the binary must end within the first
    // 4 GiB after its start.
    const std::size_t rest = call.size() - binaryOffset;
    unsigned int left = rest > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned int>(rest);
    CBinaryCallChecksums sums;
    sums.call = CCrc32::update(0, begin, binaryOffset);
    const char* at = begin + binaryOffset;  // the first byte not yet in sums.call
    try {
        hessianser::CBinarySpan payload;
        for (hessianser::CBinaryChunkWalker walker(cursor, left); walker.next(payload);) {
            // The chunk head, then the payload's CRC, joined into both sums.
            sums.call = CCrc32::update(sums.call, at, static_cast<std::size_t>(payload.m_pData - at));
            const std::uint32_t chunk = CCrc32::update(0, payload.m_pData, payload.m_nLength);
            sums.call = joined(sums.call, chunk, payload.m_nLength);
            sums.data = joined(sums.data, chunk, payload.m_nLength);
            at = payload.m_pData + payload.m_nLength;
        }
    } catch (const hessianser::serialize_exception&) {
        throw hessianser::serialize_exception("Binary value ends outside the call");
    }
    sums.call = CCrc32::update(sums.call, at, static_cast<std::size_t>(end - at));
    return sums;
}

}  // namespace hessiancln
