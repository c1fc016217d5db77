#include "store_audit.h"

#include "piece_store.h"
#include "sim_test_client.h"
#include "temp_dir.h"

#include <algorithm>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <sys/uio.h>

namespace vqk_e2e {

std::vector<StoredPiece> auditStore(const std::string& storeDir) {
    namespace fs = boost::filesystem;
    std::vector<StoredPiece> pieces;
    boost::system::error_code ec;
    for (fs::directory_iterator it(fs::path(storeDir) / "pieces", ec), end; !ec && it != end; ++it) {
        if (it->path().extension() != ".meta")
            continue;
        // The store removes a piece's metadata before its data, so a piece
        // whose metadata is gone by the time it has been read was being
        // removed while the audit ran (a stand-in resumed with a removal
        // still queued, say): it is not listed, whole or damaged.
        const auto removedMeanwhile = [&] {
            boost::system::error_code statusError;
            return !fs::exists(it->path(), statusError);
        };
        StoredPiece piece;
        kvrelay::CPieceInfo info;
        if (!kvrelay::parsePieceMeta(vqktest_support::readFile(it->path().string()), info)) {
            if (removedMeanwhile())
                continue;
            piece.name = "<damaged>";
            pieces.push_back(piece);
            continue;
        }
        piece.id = info.m_nId;
        piece.name = info.m_sName;
        piece.size = info.m_nSize;
        piece.crc = info.m_nCrc;
        piece.data = vqktest_support::readFile(storeDir + "/pieces/" + std::to_string(info.m_nId) + ".data");
        piece.whole = static_cast<std::int64_t>(piece.data.size()) == info.m_nSize &&
                      kvrelay_test::crcOf(piece.data) == info.m_nCrc;
        if (!piece.whole && removedMeanwhile())
            continue;
        pieces.push_back(piece);
    }
    std::sort(pieces.begin(), pieces.end(), [](const StoredPiece& a, const StoredPiece& b) { return a.id < b.id; });
    return pieces;
}

void seedPiece(const std::string& storeDir, std::int32_t setId, const std::string& name, const std::string& data) {
    kvrelay::CPieceStore store(storeDir, false);
    std::unique_ptr<kvrelay::CPieceWriter> writer = store.create(setId, name);
    struct iovec span = {const_cast<char*>(data.data()), data.size()};
    writer->append(&span, 1, kvrelay_test::crcOf(data), data.size());
    store.commit(*writer);
}

}  // namespace vqk_e2e
