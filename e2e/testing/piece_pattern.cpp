/*
 * Builds test data block by block: the CRC of the name plus the block index selects each pattern,
 * and a piece is blocks 0 to n-1 joined.
 */
#include "piece_pattern.h"

#include "sim_test_client.h"

namespace vqk_e2e {

std::string pieceBlock(const std::string& name, std::size_t blockSize, std::uint64_t index) {
    return kvrelay_test::patternBlock(blockSize, kvrelay_test::crcOf(name) + static_cast<unsigned>(index));
}

std::string pieceData(const std::string& name, std::size_t blockSize, std::uint64_t blocks) {
    std::string data;
    data.reserve(blockSize * blocks);
    for (std::uint64_t i = 0; i < blocks; ++i)
        data += pieceBlock(name, blockSize, i);
    return data;
}

}  // namespace vqk_e2e
