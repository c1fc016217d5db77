#include "binary_call_checksums.h"

#include "binary_chunks.h"
#include "crc32.h"

namespace hessiancln {

namespace {

// Runs of bulk data are mostly whole chunks, so their combining operator is
// made once instead of for each run.
std::uint32_t joined(std::uint32_t first, std::uint32_t second, std::size_t secondSize) {
    static const CCrc32::CCombiner fullChunk(hessianser::kBinaryChunkMaxLength);
    if (secondSize == fullChunk.lengthB())
        return fullChunk(first, second);
    return CCrc32::combine(first, second, secondSize);
}

}  // namespace

CBinaryCallChecksums checksumGatheredCall(const hessianser::CGatheredBytes& call) {
    CBinaryCallChecksums sums;
    for (std::size_t i = 0; i < call.runCount(); ++i) {
        const hessianser::CGatheredBytes::CRun run = call.run(i);
        if (!run.m_bBorrowed) {
            sums.call = CCrc32::update(sums.call, run.m_pData, run.m_nSize);
            continue;
        }
        const std::uint32_t crc = CCrc32::update(0, run.m_pData, run.m_nSize);
        sums.call = joined(sums.call, crc, run.m_nSize);
        sums.data = joined(sums.data, crc, run.m_nSize);
    }
    return sums;
}

}  // namespace hessiancln
