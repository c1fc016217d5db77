// The data of the pieces end-to-end tests write through a host process:
// block i of piece NAME is derived from the name and the index alone, so a
// test can tell from outside what every committed byte must be.
#pragma once

#include <cstdint>
#include <string>

namespace vqk_e2e {

std::string pieceBlock(const std::string& name, std::size_t blockSize, std::uint64_t index);
// The first `blocks` blocks of the piece, one after another.
std::string pieceData(const std::string& name, std::size_t blockSize, std::uint64_t blocks);

}  // namespace vqk_e2e
