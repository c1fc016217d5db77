#include "binary_call_checksums.h"

#include "serialize_exception.h"

#include <zlib.h>

namespace hessiancln {

namespace {

const std::size_t kChunkHeaderSize = 3;  // tag and 16-bit length

std::uint32_t crcOf(std::uint32_t crc, const unsigned char* data, std::size_t size) {
    return static_cast<std::uint32_t>(::crc32(crc, data, static_cast<uInt>(size)));
}

const std::size_t kFullChunkSize = 0x7FFF;

// Every chunk but the last has the full size, so its combining operator is
// made once instead of for each chunk.
std::uint32_t joined(std::uint32_t first, std::uint32_t second, std::size_t secondSize) {
    static const uLong fullChunkOperator = ::crc32_combine_gen(static_cast<z_off_t>(kFullChunkSize));
    if (secondSize == kFullChunkSize)
        return static_cast<std::uint32_t>(::crc32_combine_op(first, second, fullChunkOperator));
    return static_cast<std::uint32_t>(::crc32_combine(first, second, static_cast<z_off_t>(secondSize)));
}

}  // namespace

CBinaryCallChecksums checksumBinaryCall(const std::string& call, std::size_t binaryOffset) {
    if (binaryOffset > call.size())
        throw hessianser::serialize_exception("Binary value starts outside the call");
    const unsigned char* const begin = reinterpret_cast<const unsigned char*>(call.data());
    const unsigned char* const end = begin + call.size();
    const unsigned char* at = begin + binaryOffset;
    CBinaryCallChecksums sums;
    sums.call = crcOf(0, begin, binaryOffset);
    for (bool last = false; !last;) {
        if (static_cast<std::size_t>(end - at) < kChunkHeaderSize || (at[0] != 'b' && at[0] != 'B'))
            throw hessianser::serialize_exception("Binary value ends outside the call");
        last = at[0] == 'B';
        const std::size_t size = (static_cast<std::size_t>(at[1]) << 8) | at[2];
        if (static_cast<std::size_t>(end - at) - kChunkHeaderSize < size)
            throw hessianser::serialize_exception("Binary value ends outside the call");
        sums.call = crcOf(sums.call, at, kChunkHeaderSize);
        at += kChunkHeaderSize;
        const std::uint32_t chunk = crcOf(0, at, size);
        sums.call = joined(sums.call, chunk, size);
        sums.data = joined(sums.data, chunk, size);
        at += size;
    }
    sums.call = crcOf(sums.call, at, static_cast<std::size_t>(end - at));
    return sums;
}

}  // namespace hessiancln
