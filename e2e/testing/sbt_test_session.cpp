/*
 * Turns calls on a loaded SBT library into outcomes. The constructor loads the library and runs
 * sbtinit2; the later calls go through the same entry table and context, and their return codes
 * pass through outcome(), which fetches the error at once. A failed load leaves neither library
 * nor table, so opening() has to be checked before any other call. backup() and restore() run a
 * whole transfer, while the start, write, read and close calls let a test stop between steps.
 */
#include "sbt_test_session.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace vqk_e2e {

// Failures end up in m_opening instead of leaving the constructor as an exception. After a failed
// sbtinit2 the table is set but m_bOpen stays false, so the destructor does not call sbtend.
CSbtTestSession::CSbtTestSession(const std::string& libraryPath, const std::string& traceFile,
                                 std::uint64_t traceLevel) {
    try {
        m_library = std::make_unique<CSbtLibraryLoader>(libraryPath, traceFile);
    } catch (const sbt_load_exception& e) {
        m_opening = openingFailure(e);
        return;
    }
    m_pTable = &m_library->table();
    m_opening = outcome(m_library->init2(traceLevel));
    m_bOpen = m_opening.ok();
}

CSbtTestSession::~CSbtTestSession() {
    // This runs before m_library is destroyed, so sbtend still has its table and context.
    if (m_bOpen)
        end();
}

SbtOutcome CSbtTestSession::openingFailure(const sbt_load_exception& e) {
    switch (e.failedStep()) {
    case sbt_load_exception::step::load:
        return {-1, 0, "dlopen: " + e.detail()};
    case sbt_load_exception::step::find_sbtinit:
        return {-1, 0, "no sbtinit"};
    case sbt_load_exception::step::sbtinit:
        return {-1, static_cast<std::uint64_t>(e.initError().oracle_error), "sbtinit failed"};
    case sbt_load_exception::step::init_output:
        break;
    }
    return {-1, 0, "no context size or entry table"};
}

SbtOutcome CSbtTestSession::outcome(int rc) {
    SbtOutcome result;
    result.rc = rc;
    // sbterror is asked right after the failing call, before another call can replace the error.
    if (rc != 0) {
        std::uint64_t code = 0;
        char* nativeText = nullptr;
        char* utf8Text = nullptr;
        m_pTable->sbterror(ctx(), 0, &code, &nativeText, &utf8Text);
        result.code = code;
        // The text is copied into the outcome, and a null pointer becomes an empty text.
        result.text = nativeText ? nativeText : "";
    }
    return result;
}

SbtOutcome CSbtTestSession::startBackup(const std::string& name, std::uint64_t blockSize, std::uint64_t maxSizeMiB) {
    m_nBlockSize = blockSize;
    char database[] = "VQKDB";
    sbtobject info[] = {{SBT_OBJECT_DB_NAME, database}, {SBT_OBJECT_END, nullptr}};
    return outcome(m_pTable->sbtbackup(ctx(), 0, name.c_str(), info, blockSize, maxSizeMiB, 1, 0));
}

SbtOutcome CSbtTestSession::write(const char* block) {
    // No length is passed here, so block must hold as many bytes as the block size given to
    // startBackup().
    return outcome(m_pTable->sbtwrite2(ctx(), 0, const_cast<char*>(block)));
}

SbtOutcome CSbtTestSession::startRestore(const std::string& name, std::uint64_t blockSize) {
    m_nBlockSize = blockSize;
    return outcome(m_pTable->sbtrestore(ctx(), 0, name.c_str(), blockSize));
}

SbtOutcome CSbtTestSession::read(char* block) { return outcome(m_pTable->sbtread2(ctx(), 0, block)); }

SbtOutcome CSbtTestSession::close(std::uint64_t flags) { return outcome(m_pTable->sbtclose2(ctx(), flags)); }

SbtOutcome CSbtTestSession::backup(const std::string& name, const std::string& data, std::uint64_t blockSize,
                                   std::uint64_t maxSizeMiB) {
    SbtOutcome started = startBackup(name, blockSize, maxSizeMiB);
    if (!started.ok())
        return started;
    std::unique_ptr<char[]> block(new char[blockSize]);
    // With 10 bytes and a block size of 4, at takes 0, 4 and 8, and the last block gets 2 bytes of
    // data and 2 zeros. Empty data writes no block but still opens and closes the piece.
    for (std::size_t at = 0; at < data.size(); at += blockSize) {
        const std::size_t size = std::min<std::size_t>(blockSize, data.size() - at);
        std::memcpy(block.get(), data.data() + at, size);
        std::memset(block.get() + size, 0, blockSize - size);
        SbtOutcome written = write(block.get());
        if (!written.ok()) {
            // The result of the abort is dropped so that the caller sees the write error that
            // caused it.
            close(SBT_FLAG_ABORT);
            return written;
        }
    }
    return close();
}

SbtOutcome CSbtTestSession::restore(const std::string& name, std::uint64_t blockSize, std::string& data,
                                    std::uint64_t maxBlocks) {
    data.clear();
    SbtOutcome started = outcome(m_pTable->sbtrestore(ctx(), 0, name.c_str(), blockSize));
    if (!started.ok())
        return started;
    std::unique_ptr<char[]> block(new char[blockSize]);
    SbtOutcome failure;
    for (std::uint64_t blocks = 0; maxBlocks == 0 || blocks < maxBlocks; ++blocks) {
        SbtOutcome read = outcome(m_pTable->sbtread2(ctx(), 0, block.get()));
        if (!read.ok()) {
            // The end of the data leaves failure untouched, so it counts as success.
            if (read.code != SBT_ERROR_EOF)
                failure = read;
            break;
        }
        // Whole blocks are appended, so zeros that backup() added as padding are not cut off here.
        data.append(block.get(), blockSize);
    }
    SbtOutcome closed = close();
    // The transfer is closed in either case, but a read error takes precedence over the result of
    // the close.
    return failure.ok() ? closed : failure;
}

SbtOutcome CSbtTestSession::list(const std::vector<std::string>& names, std::vector<SbtListedPiece>& pieces) {
    pieces.clear();
    std::vector<char*> list;
    for (const std::string& name : names)
        list.push_back(const_cast<char*>(name.c_str()));
    // The list ends with a null pointer; its entries point into names, which must stay unchanged
    // during the call.
    list.push_back(nullptr);
    sbtbfinfo* result = nullptr;
    SbtOutcome listed = outcome(m_pTable->sbtinfo2(ctx(), 0, list.data(), &result));
    if (!listed.ok())
        return listed;
    // The result is a flat list in which a not-found item refers to the name before it: name A,
    // name B, not found gives A found and B not.
    for (const sbtbfinfo* item = result; item && item->code != SBT_BFINFO_END; ++item) {
        if (item->code == SBT_BFINFO_NAME)
            pieces.push_back(SbtListedPiece{static_cast<const char*>(item->value), true});
        else if (item->code == SBT_BFINFO_NOT_FOUND && !pieces.empty())
            pieces.back().found = false;
    }
    return listed;
}

SbtOutcome CSbtTestSession::remove(const std::vector<std::string>& names) {
    std::vector<char*> list;
    for (const std::string& name : names)
        list.push_back(const_cast<char*>(name.c_str()));
    list.push_back(nullptr);
    return outcome(m_pTable->sbtremove2(ctx(), 0, list.data()));
}

SbtOutcome CSbtTestSession::end() {
    // Cleared before the call, so the destructor does not repeat sbtend even when it fails here.
    m_bOpen = false;
    return outcome(m_pTable->sbtend(ctx(), 0));
}

}  // namespace vqk_e2e
