#include "sbt_host_session.h"

#include <dlfcn.h>

#include <cstring>
#include <memory>

CSbtHostSession::CSbtHostSession(const std::string& libraryPath, const std::string& traceFile,
                                 std::uint64_t traceLevel)
    : m_nTraceLevel(traceLevel) {
    m_pLibrary = ::dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_pLibrary)
        throw host_error("Failed to load '" + libraryPath + "': " + ::dlerror());
    try {
        auto sbtinit = reinterpret_cast<sbtinit_fn>(::dlsym(m_pLibrary, "sbtinit"));
        if (!sbtinit)
            throw host_error("'" + libraryPath + "' has no sbtinit");
        sbt_error_record error{};
        sbtinit_input input[] = {{SBT_INIT_TRACE_NAME, const_cast<char*>(traceFile.c_str())}, {SBT_INIT_END, nullptr}};
        sbtinit_output* output = nullptr;
        if (sbtinit(&error, input, &output) != 0)
            throw host_error("sbtinit failed with error " + std::to_string(error.oracle_error) + " - " +
                             std::to_string(error.system_error));
        std::uint64_t contextSize = 0;
        for (const sbtinit_output* item = output; item && item->code != SBT_INIT_END; ++item) {
            if (item->code == SBT_INIT_CTX_SIZE && item->value)
                contextSize = *static_cast<const std::uint64_t*>(item->value);
            else if (item->code == SBT_INIT_FUNC_TABLE)
                m_pTable = static_cast<const sbt_func_table*>(item->value);
        }
        if (contextSize == 0 || !m_pTable)
            throw host_error("sbtinit gave no context size or no version-2 entry table");
        m_context.assign(contextSize, '\0');
    } catch (...) {
        ::dlclose(m_pLibrary);
        throw;
    }
}

void CSbtHostSession::open() {
    sbtinit2_input init2[] = {{SBT_INIT2_TRACE_LEVEL, &m_nTraceLevel}, {SBT_INIT2_END, nullptr}};
    if (m_pTable->sbtinit2(reinterpret_cast<sbt_ctx*>(m_context.data()), 0, init2, nullptr) != 0)
        raise("sbtinit2");
    m_bOpen = true;
}

CSbtHostSession::~CSbtHostSession() {
    if (m_bOpen)
        m_pTable->sbtend(reinterpret_cast<sbt_ctx*>(m_context.data()), 0);
    ::dlclose(m_pLibrary);
}

void CSbtHostSession::raise(const char* call) {
    std::uint64_t code = 0;
    char* nativeText = nullptr;
    char* utf8Text = nullptr;
    m_pTable->sbterror(reinterpret_cast<sbt_ctx*>(m_context.data()), 0, &code, &nativeText, &utf8Text);
    throw host_error(std::string(call) + " failed: SBT ERROR " + std::to_string(code) + " (" +
                     (nativeText ? nativeText : "") + ")");
}

std::vector<char*> CSbtHostSession::nameList(const std::vector<std::string>& names) {
    std::vector<char*> list;
    for (const std::string& name : names)
        list.push_back(const_cast<char*>(name.c_str()));
    list.push_back(nullptr);
    return list;
}

std::uint64_t CSbtHostSession::restore(const std::string& name, std::uint64_t blockSize,
                                       const std::function<bool(const char*, std::size_t)>& sink) {
    sbt_ctx* ctx = reinterpret_cast<sbt_ctx*>(m_context.data());
    if (m_pTable->sbtrestore(ctx, 0, name.c_str(), blockSize) != 0)
        raise("sbtrestore");
    std::unique_ptr<char[]> block(new char[blockSize]);
    std::uint64_t blocks = 0;
    for (;;) {
        if (m_pTable->sbtread2(ctx, 0, block.get()) != 0) {
            std::uint64_t code = 0;
            char* nativeText = nullptr;
            char* utf8Text = nullptr;
            m_pTable->sbterror(ctx, 0, &code, &nativeText, &utf8Text);
            if (code == SBT_ERROR_EOF)
                break;
            raise("sbtread2");
        }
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
    sbt_ctx* ctx = reinterpret_cast<sbt_ctx*>(m_context.data());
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
            std::memset(block.get() + filled, 0, blockSize - filled);
            if (m_pTable->sbtwrite2(ctx, 0, block.get()) != 0)
                raise("sbtwrite2");
            ++blocks;
        }
    } catch (...) {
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
    if (m_pTable->sbtinfo2(reinterpret_cast<sbt_ctx*>(m_context.data()), 0, list.data(), &result) != 0)
        raise("sbtinfo2");
    std::vector<PieceInfo> pieces;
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
    if (m_pTable->sbtremove2(reinterpret_cast<sbt_ctx*>(m_context.data()), 0, list.data()) != 0)
        raise("sbtremove2");
}

void CSbtHostSession::end() {
    m_bOpen = false;
    if (m_pTable->sbtend(reinterpret_cast<sbt_ctx*>(m_context.data()), 0) != 0)
        raise("sbtend");
}
