// sbtinit, its output list and entry table, and the refusing version-1 calls.
#include "context_wrappers.h"

#include <cstring>

namespace {

constexpr std::size_t kMaxTracePath = 512;
// The extra byte holds the terminator, so a path of exactly 512 bytes still fits.
char g_traceFileName[kMaxTracePath + 1] = "";

// A caller may pass no error record; the failure then shows only in the return value of the call.
void setError(sbt_error_record* error, int oracleError, int systemError) {
    if (error) {
        error->oracle_error = oracleError;
        error->system_error = systemError;
    }
}

}  // namespace

// g_InitOutput holds the addresses of these variables, so they need static storage: the caller
// reads them after sbtinit has returned.
std::uint64_t g_initMaxFileSize = 0;
std::uint64_t g_initSBTApiVer = 0x200;
char g_initMediaName[] = "KV-Relay SBT Library";
std::uint64_t g_initCtxSize = sizeof(_tag_sbt_backup_ctx);
std::uint64_t g_initOurVersion = 0x0E010000;

// The entries are matched to the table's members by position, so their order must follow the
// declaration of sbt_func_table.
sbt_func_table g_initFuncPointers = {
    sbtbackup_impl, sbtclose2_impl,  sbtcommand_impl, sbtend_impl,     sbterror_impl, sbtinfo2_impl,
    sbtinit2_impl,  sbtread2_impl,   sbtremove2_impl, sbtrestore_impl, sbtwrite2_impl, {},
};

// sbtinit hands out this list without a count, so the SBT_INIT_END entry must stay last.
sbtinit_output g_InitOutput[] = {
    {SBT_INIT_MAX_FILE_SIZE, &g_initMaxFileSize},
    {SBT_INIT_API_VERSION, &g_initSBTApiVer},
    {SBT_INIT_MEDIA_NAME, g_initMediaName},
    {SBT_INIT_FUNC_TABLE, &g_initFuncPointers},
    {SBT_INIT_CTX_SIZE, &g_initCtxSize},
    {SBT_INIT_MMS_VERSION, &g_initOurVersion},
    {SBT_INIT_END, nullptr},
};

const char* getTraceFileName() {
    return g_traceFileName;
}

extern "C" {

int sbtinit(sbt_error_record* error, sbtinit_input* input, sbtinit_output** output) {
    // A null input skips the loop. If the trace name is given twice, the later one wins.
    for (sbtinit_input* item = input; item && item->code != SBT_INIT_END; ++item) {
        if (item->code != SBT_INIT_TRACE_NAME || !item->value)
            continue;
        const char* path = static_cast<const char*>(item->value);
        // Looks at no more than 513 bytes: a result of 512 is accepted, while 513 means the path
        // is too long. Such a path is refused rather than cut, leaving the stored name and *output
        // unchanged.
        const std::size_t length = ::strnlen(path, kMaxTracePath + 1);
        if (length > kMaxTracePath) {
            setError(error, 7110, 36);
            return -1;
        }
        std::memcpy(g_traceFileName, path, length);
        g_traceFileName[length] = '\0';
    }
    if (output)
        *output = g_InitOutput;
    return 0;
}

int sbtopen(sbt_error_record* error, ...) {
    setError(error, 7012, 22);
    return -1;
}

int sbtclose(sbt_error_record* error, ...) {
    setError(error, 7024, 22);
    return -1;
}

int sbtwrite(sbt_error_record* error, ...) {
    setError(error, 7044, 22);
    return -1;
}

int sbtread(sbt_error_record* error, ...) {
    setError(error, 7065, 22);
    return -1;
}

int sbtremove(sbt_error_record* error, ...) {
    setError(error, 7086, 22);
    return -1;
}

void* sbtinfo(sbt_error_record* error, ...) {
    setError(error, 7095, 22);
    return nullptr;
}

}  // extern "C"
