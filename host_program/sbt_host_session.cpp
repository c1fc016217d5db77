/*
 * Drives a backup library through its entry table: construction loads it, open() starts the
 * session, pieces are then restored, backed up, listed or removed, and end() closes it. These
 * calls pass the one context that the loader member owns. Where a failure must reach the caller,
 * raise() fetches the library's error and throws it as host_error. The destructor ends only a
 * session that open() has marked as open.
 */
#include "sbt_host_session.h"

#include <cstring>
#include <memory>

// Static, because it runs in the initializer list before the members exist. The loader can't be
// copied or moved, so the returned object is built directly in m_library.
CSbtLibraryLoader CSbtHostSession::load(const std::string& libraryPath, const std::string& traceFile) {
    try {
        return CSbtLibraryLoader(libraryPath, traceFile);
    } catch (const sbt_load_exception& e) {
        throw host_error(e.what());
    }
}

CSbtHostSession::CSbtHostSession(const std::string& libraryPath, const std::string& traceFile,
                                 std::uint64_t traceLevel)
    : m_library(load(libraryPath, traceFile)), m_pTable(&m_library.table()), m_nTraceLevel(traceLevel) {}

void CSbtHostSession::open() {
    if (m_library.init2(m_nTraceLevel) != 0)
        raise("sbtinit2");
    // Set only after success, so the destructor skips sbtend for a session that never opened.
    m_bOpen = true;
}

CSbtHostSession::~CSbtHostSession() {
    if (m_bOpen)
        m_pTable->sbtend(m_library.context(), 0);
}

// With code 7501 and text "config broken", a failed sbtinit2 reads "sbtinit2 failed: SBT ERROR
// 7501 (config broken)".
void CSbtHostSession::raise(const char* call) {
    std::uint64_t code = 0;
    char* nativeText = nullptr;
    char* utf8Text = nullptr;
    m_pTable->sbterror(m_library.context(), 0, &code, &nativeText, &utf8Text);
    throw host_error(std::string(call) + " failed: SBT ERROR " + std::to_string(code) + " (" +
                     (nativeText ? nativeText : "") + ")");
}

// The pointers borrow the strings of names, which must outlive the list unchanged; {"a", "b"}
// becomes a, b, null.
std::vector<char*> CSbtHostSession::nameList(const std::vector<std::string>& names) {
    std::vector<char*> list;
    for (const std::string& name : names)
        list.push_back(const_cast<char*>(name.c_str()));
    list.push_back(nullptr);
    return list;
}

std::uint64_t CSbtHostSession::restore(const std::string& name, std::uint64_t blockSize,
                                       const std::function<bool(const char*, std::size_t)>& sink) {
    sbt_ctx* ctx = m_library.context();
    if (m_pTable->sbtrestore(ctx, 0, name.c_str(), blockSize) != 0)
        raise("sbtrestore");
    std::unique_ptr<char[]> block(new char[blockSize]);
    std::uint64_t blocks = 0;
    for (;;) {
        // The end of the data arrives as a failed read, so the error code tells a normal end from
        // a real failure.
        if (m_pTable->sbtread2(ctx, 0, block.get()) != 0) {
            std::uint64_t code = 0;
            char* nativeText = nullptr;
            char* utf8Text = nullptr;
            m_pTable->sbterror(ctx, 0, &code, &nativeText, &utf8Text);
            if (code == SBT_ERROR_EOF)
                break;
            raise("sbtread2");
        }
        // Counted before the sink is asked, so the block it stops on is included.
        ++blocks;
        if (!sink(block.get(), blockSize))
            break;
    }
    if (m_pTable->sbtclose2(ctx, 0) != 0)
        raise("sbtclose2");
    return blocks;
}

std::uint64_t CSbtHostSession::backup(const std::string& name, std::uint64_t blockSize, std::uint64_t maxSizeMiB,
                                      const std::function<std::size_t(char*, std::size_t)>& source) {
    sbt_ctx* ctx = m_library.context();
    char database[] = "VQKHOST";
    sbtobject info[] = {{SBT_OBJECT_DB_NAME, database}, {SBT_OBJECT_END, nullptr}};
    if (m_pTable->sbtbackup(ctx, 0, name.c_str(), info, blockSize, maxSizeMiB, 1, 0) != 0)
        raise("sbtbackup");
    std::unique_ptr<char[]> block(new char[blockSize]);
    std::uint64_t blocks = 0;
    try {
        for (;;) {
            const std::size_t filled = source(block.get(), blockSize);
            if (filled == 0)
                break;
            // The buffer is reused, so without this a short block would carry bytes of the one
            // before it: with blockSize 8 and filled 5, bytes 5 to 7 are cleared.
            std::memset(block.get() + filled, 0, blockSize - filled);
            if (m_pTable->sbtwrite2(ctx, 0, block.get()) != 0)
                raise("sbtwrite2");
            ++blocks;
        }
    } catch (...) {
        // Reached when a write fails or source throws. The exception already holds its own text,
        // so this call can't change the error reported.
        m_pTable->sbtclose2(ctx, SBT_FLAG_ABORT);
        throw;
    }
    if (m_pTable->sbtclose2(ctx, 0) != 0)
        raise("sbtclose2");
    return blocks;
}

std::vector<PieceInfo> CSbtHostSession::list(const std::vector<std::string>& names) {
    std::vector<char*> list = nameList(names);
    sbtbfinfo* result = nullptr;
    if (m_pTable->sbtinfo2(m_library.context(), 0, list.data(), &result) != 0)
        raise("sbtinfo2");
    std::vector<PieceInfo> pieces;
    // A name entry starts a piece and later entries describe the latest one: name a, label x, name
    // b, not found gives a found with label x, and b not found.
    for (const sbtbfinfo* item = result; item && item->code != SBT_BFINFO_END; ++item) {
        if (item->code == SBT_BFINFO_NAME) {
            pieces.push_back(PieceInfo{static_cast<const char*>(item->value), true, std::string()});
        } else if (!pieces.empty() && item->code == SBT_BFINFO_NOT_FOUND) {
            pieces.back().found = false;
        } else if (!pieces.empty() && item->code == SBT_BFINFO_LABEL && item->value) {
            pieces.back().label = static_cast<const char*>(item->value);
        }
    }
    return pieces;
}

void CSbtHostSession::remove(const std::vector<std::string>& names) {
    std::vector<char*> list = nameList(names);
    if (m_pTable->sbtremove2(m_library.context(), 0, list.data()) != 0)
        raise("sbtremove2");
}

void CSbtHostSession::end() {
    // Cleared before the call, so the destructor does not call sbtend again when this one fails.
    m_bOpen = false;
    if (m_pTable->sbtend(m_library.context(), 0) != 0)
        raise("sbtend");
}
