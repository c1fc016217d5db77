// The SBT entry points: sbtinit and the refusing version-1 calls (the only
// exported symbols), and the version-2 wrappers the host reaches through the
// entry table. Each wrapper traces, forwards to the session's processor and
// turns every failure into an SBT error code and text; none lets an exception
// escape to the host.
#pragma once

#include "sbt_api.h"
#include "session_operations.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class CApiCallProcessor;

// The session context the host allocates for each channel (1040 bytes).
struct _tag_sbt_backup_ctx {
    std::uint64_t m_nErrorCode;
    char m_szErrorText[1024];  // always NUL-terminated within the array
    CApiCallProcessor* m_pProcessor;  // owned from sbtinit2 to sbtend
};
static_assert(sizeof(_tag_sbt_backup_ctx) == 1040, "the host allocates 1040 bytes");

#ifdef _WIN32
// The Windows library exports them through its module definition file.
#define VQK_SBT_EXPORT
#else
#define VQK_SBT_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
VQK_SBT_EXPORT int sbtinit(sbt_error_record* error, sbtinit_input* input, sbtinit_output** output);
// Version-1 data calls: they only set their error code and system error 22.
VQK_SBT_EXPORT int sbtopen(sbt_error_record* error, ...);
VQK_SBT_EXPORT int sbtclose(sbt_error_record* error, ...);
VQK_SBT_EXPORT int sbtwrite(sbt_error_record* error, ...);
VQK_SBT_EXPORT int sbtread(sbt_error_record* error, ...);
VQK_SBT_EXPORT int sbtremove(sbt_error_record* error, ...);
VQK_SBT_EXPORT void* sbtinfo(sbt_error_record* error, ...);
}

// Makes the KV-Relay session of each processor that sbtinit2 creates. Each
// library installs its own while it loads, from its entry stub
// (library_main.cpp): the proxy's pipe exchanges in the Linux library, the
// session core in the host's process in the Windows one. Without one, a
// session in KV-Relay mode fails to start.
typedef std::unique_ptr<IKvRelaySession> (*KvRelaySessionMaker)();
void installKvRelaySessionMaker(KvRelaySessionMaker maker);

// Installs a maker when it is constructed: one static object in an entry
// stub.
struct CKvRelaySessionInstaller {
    explicit CKvRelaySessionInstaller(KvRelaySessionMaker maker) { installKvRelaySessionMaker(maker); }
};

extern std::uint64_t g_initCtxSize;
extern sbt_func_table g_initFuncPointers;
extern sbtinit_output g_InitOutput[];
// The trace file name given to sbtinit; copied into each new processor.
const char* getTraceFileName();

int sbtinit2_impl(sbt_ctx* ctx, std::uint64_t flags, sbtinit2_input* input, sbtinit2_output* output);
int sbtbackup_impl(sbt_ctx* ctx, std::uint64_t flags, const char* fileName, sbtobject* fileInfo,
                   std::uint64_t blockSize, std::uint64_t maxSize, std::uint32_t copyNumber, std::uint32_t mediaPool);
int sbtwrite2_impl(sbt_ctx* ctx, std::uint64_t flags, void* buffer);
int sbtrestore_impl(sbt_ctx* ctx, std::uint64_t flags, const char* fileName, std::uint64_t blockSize);
int sbtread2_impl(sbt_ctx* ctx, std::uint64_t flags, void* buffer);
int sbtclose2_impl(sbt_ctx* ctx, std::uint64_t flags);
int sbtinfo2_impl(sbt_ctx* ctx, std::uint64_t flags, char** fileNames, sbtbfinfo** result);
int sbtremove2_impl(sbt_ctx* ctx, std::uint64_t flags, char** fileNames);
int sbtend_impl(sbt_ctx* ctx, std::uint64_t flags);
int sbterror_impl(sbt_ctx* ctx, std::uint64_t flags, std::uint64_t* code, char** nativeText, char** utf8Text);
int sbtcommand_impl(sbt_ctx* ctx, std::uint64_t flags, char* command);

// Records a failure in the context: the code and the text, cut to 1023
// characters and terminated.
void set_exception_error(sbt_ctx* ctx, std::uint64_t code, const char* text);

bool TRACE_ENTRY_EXIT(const sbt_ctx* ctx);
bool TRACE_PARAM_VALUES(const sbt_ctx* ctx);
