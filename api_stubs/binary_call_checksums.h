// CRC-32s of an encoded call that carries bulk data as borrowed runs: of the
// whole call, which the stream transport puts into its frame checksum, and of
// the borrowed data alone, which a backup adds to the piece's checksum. Both
// come from one pass over the data; the run CRCs are joined with combine.
#pragma once

#include "gathered_bytes.h"

#include <cstdint>

namespace hessiancln {

struct CBinaryCallChecksums {
    std::uint32_t call = 0;  // the whole encoded call
    std::uint32_t data = 0;  // the borrowed runs, in order, without the bytes around them
};

CBinaryCallChecksums checksumGatheredCall(const hessianser::CGatheredBytes& call);

}  // namespace hessiancln
