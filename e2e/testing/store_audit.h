// Looks into a stopped or running stand-in's store from outside, for tests
// that must prove no partial piece is ever listed: every committed piece with
// whether its data file holds exactly what its metadata promises, and seeding
// a store with committed pieces before the stand-in starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vqk_e2e {

struct StoredPiece {
    std::int32_t id = 0;
    std::string name;
    std::int64_t size = 0;
    std::uint32_t crc = 0;
    bool whole = false;  // the data file has the size and CRC-32 the metadata gives
    std::string data;
};

// Every piece the store would list, in ascending id order. A metadata file
// that cannot be read is returned with whole false and the name "<damaged>";
// a piece removed while the audit reads it is left out.
std::vector<StoredPiece> auditStore(const std::string& storeDir);

// Writes a committed piece into a store that no stand-in is serving yet.
void seedPiece(const std::string& storeDir, std::int32_t setId, const std::string& name, const std::string& data);

}  // namespace vqk_e2e
