// The stand-in's durable catalogue of backup pieces in one directory: data
// files plus a small metadata file per committed piece, and a work area for
// pieces being written. A piece is listed only once committed; the work area
// is emptied at start-up, so a half-written piece is never visible.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mutex.h"
#include "piece_writer.h"
#include "thread_annotations.h"
#include "unique_fd.h"

namespace kvrelay {

struct CPieceInfo {
    std::int32_t m_nId = 0;
    std::int32_t m_nSetId = 0;
    std::string m_sName;
    std::int32_t m_nCreateTime = 0;  // seconds since 1970, when the backup started
    std::int32_t m_nWriteTime = 0;   // seconds since 1970, when it was committed
    std::int64_t m_nSize = 0;
    std::uint32_t m_nCrc = 0;
};

// Layout under the root: pieces/<id>.data and pieces/<id>.meta for committed
// pieces, work/<id>.data for pieces being written.
class CPieceStore {
public:
    // Creates the directories when missing, removes the work area's leftovers
    // and loads the catalogue. Throws std::runtime_error when the root is
    // unusable. With sync, commits flush data and metadata to disk.
    CPieceStore(const std::string& root, bool sync);

    // Starts a new piece with a fresh id; throws std::runtime_error.
    std::unique_ptr<CPieceWriter> create(std::int32_t setId, const std::string& name) EXCLUDES(m_mtx);
    // Makes the piece visible under its id; throws std::runtime_error (the
    // piece is then discarded).
    CPieceInfo commit(CPieceWriter& writer) EXCLUDES(m_mtx);

    // Committed pieces of the set in ascending id order.
    std::vector<CPieceInfo> list(std::int32_t setId) const EXCLUDES(m_mtx);
    // The newest committed piece of the set with exactly this name.
    bool find(std::int32_t setId, const std::string& name, CPieceInfo& info) const EXCLUDES(m_mtx);
    // Opens a committed piece for reading; an invalid handle when it is gone.
    CUniqueFd open(const CPieceInfo& info) const;
    // Removes those of the ids that are pieces of the set; returns how many.
    int remove(std::int32_t setId, const std::vector<std::int32_t>& ids) EXCLUDES(m_mtx);

private:
    void load() EXCLUDES(m_mtx);
    std::string dataPath(std::int32_t id) const;
    std::string metaPath(std::int32_t id) const;
    void writeMeta(const CPieceInfo& info) const;

    const std::string m_sRoot;
    const bool m_bSync;
    mutable CMutex m_mtx;
    std::map<std::int32_t, CPieceInfo> m_mPieces GUARDED_BY(m_mtx);  // committed pieces by id
    std::int32_t m_nNextId GUARDED_BY(m_mtx) = 1;
};

// Renders and reads the metadata file's text; reading fails (false) on any
// missing or malformed field.
std::string formatPieceMeta(const CPieceInfo& info);
bool parsePieceMeta(const std::string& text, CPieceInfo& info);

}  // namespace kvrelay
