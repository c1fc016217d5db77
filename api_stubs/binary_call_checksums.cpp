#include "binary_call_checksums.h"

#include "binary_chunks.h"
#include "serialize_exception.h"

#include <zlib.h>

namespace hessiancln {

namespace {

std::uint32_t crcOf(std::uint32_t crc, const char* data, std::size_t size) {
    return static_cast<std::uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

// Every chunk but the last has the full size, so its combining operator is
// made once instead of for each chunk.
std::uint32_t joined(std::uint32_t first, std::uint32_t second, std::size_t secondSize) {
    static const uLong fullChunkOperator =
        ::crc32_combine_gen(static_cast<z_off_t>(hessianser::kBinaryChunkMaxLength));
    if (secondSize == hessianser::kBinaryChunkMaxLength)
        return static_cast<std::uint32_t>(::crc32_combine_op(first, second, fullChunkOperator));
    return static_cast<std::uint32_t>(::crc32_combine(first, second, static_cast<z_off_t>(secondSize)));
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
    sums.call = crcOf(0, begin, binaryOffset);
    const char* at = begin + binaryOffset;  // the first byte not yet in sums.call
    try {
        hessianser::CBinarySpan payload;
        for (hessianser::CBinaryChunkWalker walker(cursor, left); walker.next(payload);) {
            sums.call = crcOf(sums.call, at, static_cast<std::size_t>(payload.m_pData - at));  // the chunk head
            const std::uint32_t chunk = crcOf(0, payload.m_pData, payload.m_nLength);
            sums.call = joined(sums.call, chunk, payload.m_nLength);
            sums.data = joined(sums.data, chunk, payload.m_nLength);
            at = payload.m_pData + payload.m_nLength;
        }
    } catch (const hessianser::serialize_exception&) {
        throw hessianser::serialize_exception("Binary value ends outside the call");
    }
    sums.call = crcOf(sums.call, at, static_cast<std::size_t>(end - at));
    return sums;
}

}  // namespace hessiancln
