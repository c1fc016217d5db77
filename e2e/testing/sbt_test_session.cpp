#include "sbt_test_session.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <dlfcn.h>

namespace vqk_e2e {

CSbtTestSession::CSbtTestSession(const std::string& libraryPath, const std::string& traceFile,
                                 std::uint64_t traceLevel) {
    m_pLibrary = ::dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_pLibrary) {
        m_opening = {-1, 0, std::string("dlopen: ") + ::dlerror()};
        return;
    }
    auto sbtinit = reinterpret_cast<sbtinit_fn>(::dlsym(m_pLibrary, "sbtinit"));
    if (!sbtinit) {
        m_opening = {-1, 0, "no sbtinit"};
        return;
    }
    sbt_error_record error{};
    sbtinit_input input[] = {{SBT_INIT_TRACE_NAME, const_cast<char*>(traceFile.c_str())}, {SBT_INIT_END, nullptr}};
    sbtinit_output* output = nullptr;
    if (sbtinit(&error, input, &output) != 0) {
        m_opening = {-1, static_cast<std::uint64_t>(error.oracle_error), "sbtinit failed"};
        return;
    }
    std::uint64_t contextSize = 0;
    for (const sbtinit_output* item = output; item && item->code != SBT_INIT_END; ++item) {
        if (item->code == SBT_INIT_CTX_SIZE && item->value)
            contextSize = *static_cast<const std::uint64_t*>(item->value);
        else if (item->code == SBT_INIT_FUNC_TABLE)
            m_pTable = static_cast<const sbt_func_table*>(item->value);
    }
    if (contextSize == 0 || !m_pTable) {
        m_opening = {-1, 0, "no context size or entry table"};
        return;
    }
    m_context.assign(contextSize, '\0');
    sbtinit2_input init2[] = {{SBT_INIT2_TRACE_LEVEL, &traceLevel}, {SBT_INIT2_END, nullptr}};
    m_opening = outcome(m_pTable->sbtinit2(ctx(), 0, init2, nullptr));
    m_bOpen = m_opening.ok();
}

CSbtTestSession::~CSbtTestSession() {
    if (m_bOpen)
        end();
    if (m_pLibrary)
        ::dlclose(m_pLibrary);
}

SbtOutcome CSbtTestSession::outcome(int rc) {
    SbtOutcome result;
    result.rc = rc;
    if (rc != 0) {
        std::uint64_t code = 0;
        char* nativeText = nullptr;
        char* utf8Text = nullptr;
        m_pTable->sbterror(ctx(), 0, &code, &nativeText, &utf8Text);
        result.code = code;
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
    for (std::size_t at = 0; at < data.size(); at += blockSize) {
        const std::size_t size = std::min<std::size_t>(blockSize, data.size() - at);
        std::memcpy(block.get(), data.data() + at, size);
        std::memset(block.get() + size, 0, blockSize - size);
        SbtOutcome written = write(block.get());
        if (!written.ok()) {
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
            if (read.code != SBT_ERROR_EOF)
                failure = read;
            break;
        }
        data.append(block.get(), blockSize);
    }
    SbtOutcome closed = close();
    return failure.ok() ? closed : failure;
}

SbtOutcome CSbtTestSession::list(const std::vector<std::string>& names, std::vector<SbtListedPiece>& pieces) {
    pieces.clear();
    std::vector<char*> list;
    for (const std::string& name : names)
        list.push_back(const_cast<char*>(name.c_str()));
    list.push_back(nullptr);
    sbtbfinfo* result = nullptr;
    SbtOutcome listed = outcome(m_pTable->sbtinfo2(ctx(), 0, list.data(), &result));
    if (!listed.ok())
        return listed;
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
    m_bOpen = false;
    return outcome(m_pTable->sbtend(ctx(), 0));
}

}  // namespace vqk_e2e
