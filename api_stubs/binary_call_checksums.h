// CRC-32s of an encoded call that carries one bulk binary value: of the whole
// call, which the stream transport puts into its frame checksum, and of the
// binary's data alone, which a backup adds to the piece's checksum. Both come
// from one pass over the data; the chunk CRCs are joined by combining.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hessiancln {

struct CBinaryCallChecksums {
    std::uint32_t call = 0;  // the whole encoded call
    std::uint32_t data = 0;  // the binary value's data bytes, without chunk headers
};

// `call` holds an encoded binary value starting at `binaryOffset`. Raises
// hessianser::serialize_exception when its chunks do not lie within the call;
// never reads outside it.
CBinaryCallChecksums checksumBinaryCall(const std::string& call, std::size_t binaryOffset);

}  // namespace hessiancln
