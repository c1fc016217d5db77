// vqktest: loads the SBT library by path the way the database does and
// restores three pieces, printing an MD5 digest of each one's data. It uses
// only the published entry points; every message goes to standard output.
#include "dynamic_library.h"
#include "hex.h"
#include "sbt_api.h"
#include "vqktest_log.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace {

// One block is 0x40000, or 262144, bytes. sbtrestore is told this size, the buffer has it, and
// each successful sbtread2 is digested as one full block.
constexpr std::uint64_t kBlockSize = 0x40000;
// Block counts are at least 1 when compared, so -1 never matches and the piece is read to its end.
constexpr long kNoFailureBlock = -1;
const char* const kTraceFile = "/tmp/test_trace.txt";

// A failure of the test run, with its message.
class test_error : public std::exception {
public:
    // The attribute's 2 and 3 count the hidden this pointer as argument 1. Text beyond 2047
    // characters is cut.
    explicit test_error(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(m_szText, sizeof m_szText, format, args);
        va_end(args);
    }
    const char* what() const noexcept override { return m_szText; }

private:
    // The text is copied into the exception itself, so a message taken from the library stays
    // readable after the library is unloaded.
    char m_szText[2048];
};

// Unloads the library when the run leaves, on every path.
class DLLAutoClose {
public:
    explicit DLLAutoClose(void* handle) : m_pHandle(handle) {}
    ~DLLAutoClose() { dynamic_library::unload(m_pHandle); }
    DLLAutoClose(const DLLAutoClose&) = delete;
    DLLAutoClose& operator=(const DLLAutoClose&) = delete;

private:
    void* m_pHandle;
};

// Frees a malloc block when the run leaves, on every path.
class AutoFree {
public:
    explicit AutoFree(void* block) : m_pBlock(block) {}
    ~AutoFree() { std::free(m_pBlock); }
    AutoFree(const AutoFree&) = delete;
    AutoFree& operator=(const AutoFree&) = delete;
    void* get() const { return m_pBlock; }

private:
    void* m_pBlock;
};

// Ends an opened session that a failure left behind, so the library can
// release it before it is unloaded.
class SessionGuard {
public:
    SessionGuard(sbt_ctx* ctx, const sbt_func_table* table) : m_pCtx(ctx), m_pTable(table) {}
    ~SessionGuard() {
        // The result is ignored because a destructor may run during unwinding and must not throw.
        if (m_pCtx)
            m_pTable->sbtend(m_pCtx, 0);
    }
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;
    void ended() { m_pCtx = nullptr; }

private:
    sbt_ctx* m_pCtx;
    const sbt_func_table* m_pTable;
};

// MD5 of the restored data; the digest printed in upper-case hexadecimal.
class Md5 {
public:
    Md5() : m_pContext(EVP_MD_CTX_new()) {
        // When this throws, m_pContext is already constructed, so its deleter still frees the
        // context.
        if (!m_pContext || EVP_DigestInit_ex(m_pContext.get(), EVP_md5(), nullptr) != 1)
            throw test_error("MD5 digest could not be started");
    }
    void update(const void* data, std::size_t size) {
        if (EVP_DigestUpdate(m_pContext.get(), data, size) != 1)
            throw test_error("MD5 digest could not be updated");
    }
    std::string finish() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        // Set by OpenSSL to the digest length, 16 for MD5, which gives 32 digits.
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(m_pContext.get(), digest, &size) != 1)
            throw test_error("MD5 digest could not be finished");
        return Bytes2Hex(digest, size);
    }

private:
    struct Deleter {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Deleter> m_pContext;
};

// Returns normally only for the end of the data when that is accepted.
void context_error(sbt_ctx* ctx, const sbt_func_table* table, bool acceptEndOfData) {
    std::uint64_t code = 0;
    char* nativeText = nullptr;
    char* utf8Text = nullptr;
    table->sbterror(ctx, 0, &code, &nativeText, &utf8Text);
    if (acceptEndOfData && code == SBT_ERROR_EOF)
        return;
    // Passing null to %s is undefined, so missing text becomes an empty string.
    throw test_error("SBT ERROR: %ld (%s)", static_cast<long>(code), nativeText ? nativeText : "");
}

// Restores one piece: sbtrestore, then sbtread2 until the end or failureBlock, then sbtclose2. An
// error throws past sbtclose2, and the session guard in do_test then calls sbtend.
void restore_file(sbt_ctx* ctx, const sbt_func_table* table, const char* name, long failureBlock) {
    std::cout << "Testing restore of file: " << name << std::endl;
    if (table->sbtrestore(ctx, 0, name, kBlockSize) != 0)
        context_error(ctx, table, false);

    AutoFree buffer(std::malloc(kBlockSize));
    if (!buffer.get())
        throw test_error("Out of memory");
    Md5 digest;
    long blockCount = 0;
    bool stoppedEarly = false;
    for (;;) {
        // Nonzero means either end of data or a real error. context_error throws for the latter,
        // so the break is reached only at the end.
        if (table->sbtread2(ctx, 0, buffer.get()) != 0) {
            context_error(ctx, table, true);
            break;
        }
        // Counted before the comparison: with failureBlock 1011 the loop stops after 1011 blocks,
        // 265027584 bytes, have been read and digested.
        ++blockCount;
        digest.update(buffer.get(), kBlockSize);
        if (blockCount == failureBlock) {
            std::cout << "  => Artificial failure point at block " << blockCount << std::endl;
            // Without the pause the close would follow the last read at once.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::cout << "  => Slept to allow data buffers to fill. Now closing." << std::endl;
            stoppedEarly = true;
            break;
        }
    }
    // An early stop prints no digest, since it would cover only part of the piece. Both ways go on
    // to sbtclose2.
    if (!stoppedEarly) {
        const std::string md5 = digest.finish();
        std::cout << "  => Done. Closing the file. " << std::endl;
        std::cout << "  => Block count: " << blockCount << std::endl;
        std::cout << "  => Data MD5:    " << md5 << std::endl;
    }
    if (table->sbtclose2(ctx, 0) != 0)
        context_error(ctx, table, false);
}

// All three pieces use one session, so the second also shows whether a restore works after the
// first was closed before its end. If the first has fewer than 1011 blocks, it is simply read to
// its end.
void perform_test(sbt_ctx* ctx, const sbt_func_table* table) {
    std::cout << "Starting tests ... " << std::endl;
    restore_file(ctx, table, "8ul41gss_1_1", 1011);
    restore_file(ctx, table, "8vl41gtv_1_1", kNoFailureBlock);
    restore_file(ctx, table, "9el41j39_1_1", kNoFailureBlock);
}

void do_test(const char* libraryPath) {
    void* handle = dynamic_library::load(libraryPath);
    std::cout << "Loading: " << libraryPath << std::endl;
    if (!handle)
        throw test_error("Failed to open '%s': %s", libraryPath, dynamic_library::lastError().c_str());
    // Locals are destroyed in reverse order, so declaring this first unloads the library last,
    // after the guard's sbtend and the release of the context.
    DLLAutoClose library(handle);

    auto sbtinit = reinterpret_cast<sbtinit_fn>(dynamic_library::symbol(handle, "sbtinit"));
    if (!sbtinit)
        throw test_error("Could not find sbtinit: %s", libraryPath);

    sbt_error_record error{};
    sbtinit_input input[] = {{SBT_INIT_TRACE_NAME, const_cast<char*>(kTraceFile)}, {SBT_INIT_END, nullptr}};
    sbtinit_output* output = nullptr;
    if (sbtinit(&error, input, &output) != 0)
        throw test_error("sbtinit failed with error %d - %d", error.oracle_error, error.system_error);

    std::cout << "Init done. Parsing result.." << std::endl;
    std::uint64_t contextSize = 0;
    const sbt_func_table* table = nullptr;
    // Entries may come in either order, and other codes are skipped. A null list, or an entry with
    // a null value, leaves its variable unset for the checks below.
    for (const sbtinit_output* item = output; item && item->code != SBT_INIT_END; ++item) {
        if (item->code == SBT_INIT_CTX_SIZE && item->value) {
            contextSize = *static_cast<const std::uint64_t*>(item->value);
            std::cout << "   Got context size: " << contextSize << std::endl;
        } else if (item->code == SBT_INIT_FUNC_TABLE) {
            table = static_cast<const sbt_func_table*>(item->value);
            std::cout << "   Got MMS ptr:      " << item->value << std::endl;
        }
    }
    if (contextSize == 0)
        throw test_error("Got no context size.");
    if (!table)
        throw test_error("Got no MMS structure (api version 2 requires this) .");

    // The program owns the context memory; the library only says how large it must be.
    AutoFree context(std::malloc(contextSize));
    if (!context.get())
        throw test_error("Out of memory");
    sbt_ctx* ctx = static_cast<sbt_ctx*>(context.get());
    sbtinit2_input init2Input[] = {{SBT_INIT2_END, nullptr}};
    sbtinit2_output* init2Output = nullptr;
    // A failure here throws before the guard exists, so sbtend is not called for a session that
    // did not open.
    if (table->sbtinit2(ctx, 0, init2Input, init2Output) != 0)
        context_error(ctx, table, false);
    SessionGuard session(ctx, table);
    perform_test(ctx, table);
    // Disarmed before the explicit call: if sbtend fails and context_error throws, the guard must
    // not call it a second time.
    session.ended();
    if (table->sbtend(ctx, 0) != 0)
        context_error(ctx, table, false);
    std::cout << "Session terminated" << std::endl;
}

}  // namespace

// Exit status is 0 for a full run, 1 for a wrong argument count and 2 for a failure. The usage
// check returns before the log is created, so a wrong call leaves no vqktest.log.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cout << "Usage: " << argv[0] << " [lib_name]" << std::endl;
        return 1;
    }
    // The log file is opened; nothing logs to it.
    CVqktestLog log;
    try {
        do_test(argv[1]);
    } catch (const std::exception& e) {
        std::cout << "!!!ERROR: " << e.what() << std::endl;
        return 2;
    }
    return 0;
}
