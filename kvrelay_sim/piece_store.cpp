/*
 * Keeps backup pieces as pairs of files and an in-memory map of the committed ones. A piece starts
 * in create(), which claims an id and opens a writer in the work directory; commit() then renames
 * the data into the pieces directory, writes the metadata and only then enters the piece in the
 * map. At start-up load() rebuilds the map from the files and clears what an interrupted run left.
 * The mutex guards the map and the next id, while writing, renaming and scanning files for these
 * steps happen without it.
 */
#include "piece_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <fcntl.h>

namespace kvrelay {

namespace fs = boost::filesystem;

namespace {

// Whole seconds, so a piece started and committed within one second has equal times.
std::int32_t nowSeconds() { return static_cast<std::int32_t>(std::time(nullptr)); }

// Opening read-only is enough for fsync and also works for a directory, which commit() needs.
// Failures are ignored, so this flush is best effort.
void syncPath(const std::string& path) {
    CUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.valid())
        (void)::fsync(fd.get());
}

// Leading decimal id of a file name such as "17.data"; -1 when there is none.
long long idOfFileName(const std::string& file) {
    char* end = nullptr;
    // strtoll reports overflow only through errno, which it does not clear on success.
    errno = 0;
    long long id = std::strtoll(file.c_str(), &end, 10);
    // "17.data" and "17.meta.tmp" both give 17; "17" without a dot, "0.data" and "x.data" give -1.
    // An accepted id fits in 32 bits, and -1 never raises a running maximum.
    if (end == file.c_str() || *end != '.' || errno != 0 || id <= 0 || id > INT32_MAX)
        return -1;
    return id;
}

}  // namespace

// The order and spelling of the keys must match the table in parsePieceMeta(), which accepts no
// other order. The name comes last and unescaped because it may contain newlines.
std::string formatPieceMeta(const CPieceInfo& info) {
    std::ostringstream out;
    out << "id " << info.m_nId << "\nset " << info.m_nSetId << "\nsize " << info.m_nSize << "\ncrc " << info.m_nCrc
        << "\ncreate_time " << info.m_nCreateTime << "\nwrite_time " << info.m_nWriteTime << "\nname "
        << info.m_sName;  // the name runs to the end of the file, so it may hold anything
    return out.str();
}

// Fills info only after every check has passed, so a failed parse leaves the caller's value as it
// was.
bool parsePieceMeta(const std::string& text, CPieceInfo& info) {
    const char* keys[] = {"id ", "set ", "size ", "crc ", "create_time ", "write_time "};
    long long values[6];
    std::size_t pos = 0;
    for (int k = 0; k < 6; ++k) {
        std::size_t keyLen = std::strlen(keys[k]);
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string::npos || text.compare(pos, keyLen, keys[k]) != 0)
            return false;
        // For "id 5\nset 7\n" the first round has pos 0, keyLen 3 and eol 4, which gives "5"; pos
        // then moves to 5, the start of "set ".
        std::string number = text.substr(pos + keyLen, eol - pos - keyLen);
        char* end = nullptr;
        errno = 0;
        values[k] = std::strtoll(number.c_str(), &end, 10);
        // The empty case needs its own test: strtoll turns an empty string into 0 with neither
        // trailing text nor an error.
        if (number.empty() || *end != '\0' || errno != 0)
            return false;
        pos = eol + 1;
    }
    if (text.compare(pos, 5, "name ") != 0)
        return false;
    // Checked while the values are still 64 bits wide, since a cast would silently wrap a large id
    // into a valid-looking one. Set ids may be negative; piece ids start at 1.
    if (values[0] <= 0 || values[0] > INT32_MAX || values[1] < INT32_MIN || values[1] > INT32_MAX || values[2] < 0 ||
        values[3] < 0 || values[3] > UINT32_MAX)
        return false;
    info.m_nId = static_cast<std::int32_t>(values[0]);
    info.m_nSetId = static_cast<std::int32_t>(values[1]);
    info.m_nSize = values[2];
    info.m_nCrc = static_cast<std::uint32_t>(values[3]);
    info.m_nCreateTime = static_cast<std::int32_t>(values[4]);
    info.m_nWriteTime = static_cast<std::int32_t>(values[5]);
    info.m_sName = text.substr(pos + 5);
    return true;
}

CPieceStore::CPieceStore(const std::string& root, bool sync) : m_sRoot(root), m_bSync(sync) {
    boost::system::error_code ec;
    fs::create_directories(fs::path(root) / "pieces", ec);
    fs::create_directories(fs::path(root) / "work", ec);
    // Decides alone whether the root is usable; the error codes above are not looked at.
    if (!fs::is_directory(fs::path(root) / "pieces") || !fs::is_directory(fs::path(root) / "work"))
        throw std::runtime_error("cannot use store directory '" + root + "'");
    load();
}

std::string CPieceStore::dataPath(std::int32_t id) const {
    return m_sRoot + "/pieces/" + std::to_string(id) + ".data";
}

std::string CPieceStore::metaPath(std::int32_t id) const {
    return m_sRoot + "/pieces/" + std::to_string(id) + ".meta";
}

// Collects everything in local variables and takes the lock only to publish the result. Each file
// name with a valid id raises the highest id seen, even if the file is then deleted or ignored, so
// new pieces do not collide with it.
void CPieceStore::load() {
    std::map<std::int32_t, CPieceInfo> pieces;
    long long highest = 0;
    // Pieces that were being written when the server stopped are gone for good.
    for (fs::directory_iterator it(fs::path(m_sRoot) / "work"), end; it != end; ++it) {
        highest = std::max(highest, idOfFileName(it->path().filename().string()));
        boost::system::error_code ec;
        fs::remove(it->path(), ec);
    }
    // Deleted only after the scan, so that the directory does not change under the iterator.
    std::vector<fs::path> orphans;
    for (fs::directory_iterator it(fs::path(m_sRoot) / "pieces"), end; it != end; ++it) {
        const std::string file = it->path().filename().string();
        const long long id = idOfFileName(file);
        highest = std::max(highest, id);
        // A name such as "5.meta.tmp" is left when writeMeta() was interrupted before its rename.
        if (it->path().extension() == ".tmp") {
            orphans.push_back(it->path());
        } else if (it->path().extension() == ".data") {
            if (!fs::exists(metaPath(static_cast<std::int32_t>(id))))
                orphans.push_back(it->path());  // renamed in, metadata never written
        } else if (it->path().extension() == ".meta") {
            std::ifstream in(it->path().string(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            CPieceInfo info;
            // The id inside must equal the one in the file name, so metadata copied under another
            // number is not listed. Damaged files stay on disk.
            if (!parsePieceMeta(text.str(), info) || info.m_nId != id) {
                std::cerr << "kvrelay_sim: ignoring damaged piece metadata '" << it->path().string() << "'\n";
                continue;
            }
            boost::system::error_code ec;
            // Only the length is compared; the CRC is not recomputed here. A missing data file
            // sets ec and is refused too.
            if (fs::file_size(dataPath(info.m_nId), ec) != static_cast<std::uintmax_t>(info.m_nSize) || ec) {
                std::cerr << "kvrelay_sim: ignoring piece " << info.m_nId << " whose data file is missing or damaged\n";
                continue;
            }
            pieces[info.m_nId] = info;
        }
    }
    for (const fs::path& p : orphans) {
        boost::system::error_code ec;
        fs::remove(p, ec);
    }
    // Keeps the addition below within 32 bits. With a highest id of INT32_MAX - 1 the store still
    // loads, but create() then refuses new pieces.
    if (highest >= INT32_MAX)
        throw std::runtime_error("piece ids of store '" + m_sRoot + "' are exhausted");
    CMutexLock lock(m_mtx);
    m_mPieces.swap(pieces);
    m_nNextId = static_cast<std::int32_t>(highest + 1);
}

// The id is claimed under the lock and the file opened outside it, so concurrent callers get
// different ids without waiting for each other's disk access. An id is not given back when opening
// fails or the writer is dropped, so ids may have gaps.
std::unique_ptr<CPieceWriter> CPieceStore::create(std::int32_t setId, const std::string& name) {
    std::int32_t id;
    {
        CMutexLock lock(m_mtx);
        // INT32_MAX itself is never handed out, which keeps the increment from overflowing.
        if (m_nNextId == INT32_MAX)
            throw std::runtime_error("piece ids are exhausted");
        id = m_nNextId++;
    }
    return std::unique_ptr<CPieceWriter>(
        new CPieceWriter(id, setId, name, nowSeconds(), m_sRoot + "/work/" + std::to_string(id) + ".data"));
}

// Writes a temporary file and renames it over the final name, so load() finds complete metadata
// under that name or none.
void CPieceStore::writeMeta(const CPieceInfo& info) const {
    const std::string tmp = metaPath(info.m_nId) + ".tmp";
    const std::string text = formatPieceMeta(info);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        // Tested after the flush, because a full disk may show only when the buffer is written
        // out.
        if (!out)
            throw std::runtime_error("cannot write piece metadata '" + tmp + "'");
    }
    // Must come before the rename; otherwise a power loss could leave the final name pointing at
    // unwritten content.
    if (m_bSync)
        syncPath(tmp);
    if (::rename(tmp.c_str(), metaPath(info.m_nId).c_str()) != 0)
        throw std::runtime_error("cannot store piece metadata: " + std::string(std::strerror(errno)));
}

CPieceInfo CPieceStore::commit(CPieceWriter& writer) {
    CPieceInfo info;
    info.m_nId = writer.id();
    info.m_nSetId = writer.setId();
    info.m_sName = writer.name();
    info.m_nCreateTime = writer.createTime();
    info.m_nWriteTime = nowSeconds();
    info.m_nSize = writer.bytes();
    info.m_nCrc = writer.crc();
    const std::string target = dataPath(info.m_nId);
    try {
        writer.finish(m_bSync);
        // Data first, metadata last: a piece counts only once both are there.
        if (::rename(writer.path().c_str(), target.c_str()) != 0)
            throw std::runtime_error("cannot store piece data: " + std::string(std::strerror(errno)));
        writeMeta(info);
        // Flushing the directory makes both renames durable, not just the contents of the files.
        if (m_bSync)
            syncPath(m_sRoot + "/pieces");
    } catch (...) {
        // The failure may have come before or after the data was renamed, so both places are
        // cleared. Removing a name that does not exist does no harm here.
        writer.discard();
        ::unlink(target.c_str());
        throw;
    }
    CMutexLock lock(m_mtx);
    m_mPieces[info.m_nId] = info;
    return info;
}

std::vector<CPieceInfo> CPieceStore::list(std::int32_t setId) const {
    std::vector<CPieceInfo> result;
    CMutexLock lock(m_mtx);
    for (const auto& entry : m_mPieces)
        if (entry.second.m_nSetId == setId)
            result.push_back(entry.second);
    return result;
}

// Walks the ids downwards, so newest means started last, not committed last: if piece 5 is
// committed before piece 4 of the same name, 5 is still found. Leaves info unchanged when nothing
// matches.
bool CPieceStore::find(std::int32_t setId, const std::string& name, CPieceInfo& info) const {
    CMutexLock lock(m_mtx);
    for (auto it = m_mPieces.rbegin(); it != m_mPieces.rend(); ++it) {
        if (it->second.m_nSetId == setId && it->second.m_sName == name) {
            info = it->second;
            return true;
        }
    }
    return false;
}

// Uses only the id from info and does not consult the map. A handle opened before remove() stays
// readable, as the system keeps unlinked data until the last handle closes.
CUniqueFd CPieceStore::open(const CPieceInfo& info) const {
    return CUniqueFd(::open(dataPath(info.m_nId).c_str(), O_RDONLY | O_CLOEXEC));
}

int CPieceStore::remove(std::int32_t setId, const std::vector<std::int32_t>& ids) {
    int removed = 0;
    CMutexLock lock(m_mtx);
    for (std::int32_t id : ids) {
        auto it = m_mPieces.find(id);
        // Erased ids are no longer found, so an id given twice counts once.
        if (it == m_mPieces.end() || it->second.m_nSetId != setId)
            continue;
        // Metadata first: without it the piece is gone even if the data stays.
        ::unlink(metaPath(id).c_str());
        ::unlink(dataPath(id).c_str());
        m_mPieces.erase(it);
        ++removed;
    }
    return removed;
}

}  // namespace kvrelay
