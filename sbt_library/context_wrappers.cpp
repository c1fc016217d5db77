/*
 * Carries each host call to the processor stored in the context and turns exceptions into a return
 * code plus an error kept there. sbtinit2 creates the processor, the data calls use it, and sbtend
 * deletes it and nulls the pointer. Most data calls share one traced pattern, while restore and
 * read spell it out because they map certain outcomes to error codes of their own. Tracing depends
 * on the processor's level and file, so without a processor the trace checks are false.
 */
#include "context_wrappers.h"

#include "apicallprocessor.h"
#include "process_exception.h"
#include "tracing.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Upper limit of a buffer dump: 32 bytes, shown as 64 hex digits.
constexpr std::size_t kParamDumpBytes = 32;
// Set while the library loads, before the host can call sbtinit2.
KvRelaySessionMaker g_pfnMakeKvRelaySession = nullptr;
// An exception with exactly this text means that the piece was not found; restore and read compare
// against it to report SBT_ERROR_NOT_FOUND instead of SBT_ERROR_MM.
const char* const kRestoreFail = "RESTORE_FAIL";

// The texts one wrapper writes.
struct WrapperTexts {
    const char* enter;
    const char* leave;
    const char* parameters;
    const char* failure;
};

const WrapperTexts kBackup = {"sbtbackup: ENTER", "sbtbackup: LEAVE", "sbtbackup Parameters:", "sbtbackup failed: "};
const WrapperTexts kWrite2 = {"sbtwrite2: ENTER", "sbtwrite2: LEAVE", "sbtwrite2 Parameters:", "sbtwrite2 failed: "};
const WrapperTexts kRead2 = {"sbtread2: ENTER", "sbtread2: LEAVE", "sbtread2 Parameters:", "sbtread2 failed: "};
const WrapperTexts kRestore = {"sbtrestore: ENTER", "sbtrestore: LEAVE", "sbtrestore Parameters:", "sbtrestore failed: "};
const WrapperTexts kClose2 = {"sbtclose2: ENTER", "sbtclose2: LEAVE", "sbtclose2 Parameters:", "sbtclose2 failed: "};
const WrapperTexts kInfo2 = {"sbtinfo2: ENTER", "sbtinfo2: LEAVE", "sbtinfo2 Parameters:", "sbtinfo2 failed: "};
const WrapperTexts kRemove2 = {"sbtremove2: ENTER", "sbtremove2: LEAVE", "sbtremove2 Parameters:", "sbtremove2 failed: "};

const char* textOrEmpty(const char* text) {
    return text ? text : "";
}

// Returned by value, so the name does not depend on the processor's lifetime.
std::string traceFileOf(const sbt_ctx* ctx) {
    return ctx && ctx->m_pProcessor ? ctx->m_pProcessor->getTraceFile() : std::string();
}

// The callers run this inside their try block, so a call after sbtend or after a failed sbtinit2
// ends as an ordinary error with this text and never follows a null pointer.
CApiCallProcessor& processorOf(sbt_ctx* ctx) {
    if (!ctx->m_pProcessor)
        throw process_exception("No session is open on this context");
    return *ctx->m_pProcessor;
}

// A dump of the start of the block; never reads past the transfer block.
trace::binary blockStart(const sbt_ctx* ctx, const void* buffer) {
    // The context must not be null here; the wrappers have checked it. A 4-byte block gives a
    // 4-byte dump, an 8192-byte block gives 32, and a null buffer or an absent processor gives 0.
    const std::uint64_t blockSize = ctx->m_pProcessor ? ctx->m_pProcessor->getTransferBlockSize() : 0;
    return trace::binary(buffer, buffer ? static_cast<std::size_t>(std::min<std::uint64_t>(kParamDumpBytes, blockSize)) : 0);
}

// Uses the raising writer: a trace file that cannot be written makes the calling wrapper fail.
void traceEntry(const sbt_ctx* ctx, const char* text) {
    file_trace(traceFileOf(ctx), true) << text << trace::flush;
}

// Step 5 of every wrapper: the failure goes into the context and, whatever
// the trace level, into the trace file with a writer that never raises.
int reportFailure(sbt_ctx* ctx, const WrapperTexts& texts, const std::exception& e) {
    // Recorded before tracing, so the host can fetch the error even if the trace entry is lost.
    set_exception_error(ctx, SBT_ERROR_MM, e.what());
    try {
        file_trace(traceFileOf(ctx), false) << texts.failure << e.what() << trace::flush;
    } catch (...) {
        // The failure is already in the context; a lost trace entry changes nothing.
    }
    return -1;
}

// The common pattern: enter entry, parameters entry, the operation, leave
// entry; any failure is recorded and reported.
template <typename WriteParameters, typename Operation>
int runWrapped(sbt_ctx* ctx, const WrapperTexts& texts, WriteParameters writeParameters, Operation operation) {
    // Without a context there is nowhere to keep an error text, so the return code is the whole
    // report.
    if (!ctx)
        return -1;
    // The trace entries are inside the try block as well: if the enter or parameters entry cannot
    // be written, the call fails before the operation has started.
    try {
        if (TRACE_ENTRY_EXIT(ctx))
            traceEntry(ctx, texts.enter);
        if (TRACE_PARAM_VALUES(ctx)) {
            // One writer collects the heading and the values and is flushed once, so they form a
            // single trace entry.
            file_trace entry(traceFileOf(ctx), true);
            entry << texts.parameters;
            writeParameters(entry);
            entry << trace::flush;
        }
        operation(processorOf(ctx));
        // Reached only when the operation did not throw; a failed call therefore shows an enter
        // entry and a failure entry, but no leave entry.
        if (TRACE_ENTRY_EXIT(ctx))
            traceEntry(ctx, texts.leave);
        return 0;
    } catch (const std::exception& e) {
        return reportFailure(ctx, texts, e);
    }
}

void traceFileInfo(const sbt_ctx* ctx, const sbtobject* fileInfo) {
    if (!fileInfo || !TRACE_PARAM_VALUES(ctx))
        return;
    // The array has no length, so it must finish with SBT_OBJECT_END. An item with another code,
    // or with a null value, is shown by its code alone: {7, nullptr} at index 3 gives "file_info:
    // 3 o_flag: 7".
    for (std::size_t index = 0; fileInfo[index].code != SBT_OBJECT_END; ++index) {
        const sbtobject& item = fileInfo[index];
        file_trace entry(traceFileOf(ctx), true);
        entry << "file_info: " << index;
        if (item.code == SBT_OBJECT_DB_NAME && item.value)
            entry << " database name: " << static_cast<const char*>(item.value);
        else if (item.code == SBT_OBJECT_DB_ID && item.value)
            entry << " database ID: " << *static_cast<const std::uint64_t*>(item.value);
        else if (item.code == SBT_OBJECT_FILE_TYPE && item.value)
            entry << " file type: " << *static_cast<const std::uint64_t*>(item.value);
        else
            entry << " o_flag: " << item.code;
        entry << trace::flush;
    }
}

}  // namespace

void installKvRelaySessionMaker(KvRelaySessionMaker maker) {
    g_pfnMakeKvRelaySession = maker;
}

// Writes the code and text without reading the context, so it also works on memory the host has
// not initialised.
void set_exception_error(sbt_ctx* ctx, std::uint64_t code, const char* text) {
    if (!ctx)
        return;
    ctx->m_nErrorCode = code;
    // The scan stops at 1023 characters, which leaves room for the terminator: a text of 2000 is
    // cut to 1023, and a null text is stored as an empty one.
    const std::size_t length = ::strnlen(textOrEmpty(text), sizeof ctx->m_szErrorText - 1);
    std::memcpy(ctx->m_szErrorText, textOrEmpty(text), length);
    ctx->m_szErrorText[length] = '\0';
}

// The null checks come first, so this can be asked of a context whose session failed to open or
// has ended.
bool TRACE_ENTRY_EXIT(const sbt_ctx* ctx) {
    return ctx && ctx->m_pProcessor && TRACE_ENTRY_EXIT(ctx->m_pProcessor->getTraceLevel());
}

bool TRACE_PARAM_VALUES(const sbt_ctx* ctx) {
    return ctx && ctx->m_pProcessor && TRACE_PARAM_VALUES(ctx->m_pProcessor->getTraceLevel());
}

int sbtinit2_impl(sbt_ctx* ctx, std::uint64_t flags, sbtinit2_input* input, sbtinit2_output* output) {
    if (!ctx)
        return -1;
    // The host's context is uninitialised memory: the processor field is only written.
    ctx->m_pProcessor = nullptr;
    try {
        // Stored in the context at once, so the handler below can delete it if a later step
        // throws. If the constructor itself throws, the pointer is still null and the delete does
        // nothing.
        ctx->m_pProcessor = new CApiCallProcessor(
            getTraceFileName(), g_pfnMakeKvRelaySession ? g_pfnMakeKvRelaySession() : nullptr);
        // Levels are applied before initialize so that its own steps are traced at the requested
        // level. A null input is accepted, and the last level given wins.
        for (sbtinit2_input* item = input; item && item->code != SBT_INIT2_END; ++item) {
            if (item->code == SBT_INIT2_TRACE_LEVEL && item->value)
                ctx->m_pProcessor->setTraceLevel(*static_cast<const std::uint64_t*>(item->value));
        }
        ctx->m_pProcessor->initialize();
        return 0;
    } catch (const std::exception& e) {
        set_exception_error(ctx, SBT_ERROR_MM, e.what());
        delete ctx->m_pProcessor;
        // A null pointer makes later data calls report that no session is open, and lets sbtend
        // return 0.
        ctx->m_pProcessor = nullptr;
        return -1;
    }
}

int sbtbackup_impl(sbt_ctx* ctx, std::uint64_t flags, const char* fileName, sbtobject* fileInfo,
                   std::uint64_t blockSize, std::uint64_t maxSize, std::uint32_t copyNumber, std::uint32_t mediaPool) {
    // Replaced before the lambdas use it, so the trace and the processor both get a valid string.
    const char* name = textOrEmpty(fileName);
    return runWrapped(
        ctx, kBackup,
        [&](file_trace& entry) {
            entry << "\n  flags      = " << flags << "\n  file_name  = '" << name << "'"
                  << "\n  file_info  = <NOT EXPANDED>" << "\n  block_size = " << blockSize
                  << "\n  max_size   = " << maxSize << "\n  cpy_nr     = " << copyNumber
                  << "\n  media_pool = " << mediaPool;
        },
        [&](CApiCallProcessor& processor) {
            // Comes before startbackup, so the items are in the trace even when the backup is
            // refused.
            traceFileInfo(ctx, fileInfo);
            processor.startbackup(name, blockSize, maxSize);
        });
}

int sbtwrite2_impl(sbt_ctx* ctx, std::uint64_t flags, void* buffer) {
    return runWrapped(
        ctx, kWrite2,
        [&](file_trace& entry) { entry << "\n  flags      = " << flags << "\n  buff       = " << blockStart(ctx, buffer); },
        [&](CApiCallProcessor& processor) { processor.write(buffer); });
}

int sbtrestore_impl(sbt_ctx* ctx, std::uint64_t flags, const char* fileName, std::uint64_t blockSize) {
    if (!ctx)
        return -1;
    const char* name = textOrEmpty(fileName);
    try {
        if (TRACE_ENTRY_EXIT(ctx))
            traceEntry(ctx, kRestore.enter);
        if (TRACE_PARAM_VALUES(ctx))
            file_trace(traceFileOf(ctx), true) << kRestore.parameters << "\n  flags      = " << flags
                                               << "\n  file_name  = " << name << "\n  block_size = " << blockSize
                                               << trace::flush;
        processorOf(ctx).startrestore(name, blockSize);
        if (TRACE_ENTRY_EXIT(ctx))
            traceEntry(ctx, kRestore.leave);
        return 0;
    } catch (const std::exception& e) {
        // A missing piece gets its own code and text and returns without a failure entry in the
        // trace; other exceptions go through reportFailure.
        if (std::strcmp(e.what(), kRestoreFail) == 0) {
            set_exception_error(ctx, SBT_ERROR_NOT_FOUND, "File not found in the KV-Relay Backup Set");
            return -1;
        }
        return reportFailure(ctx, kRestore, e);
    }
}

int sbtread2_impl(sbt_ctx* ctx, std::uint64_t flags, void* buffer) {
    if (!ctx)
        return -1;
    try {
        int result = 0;
        if (TRACE_ENTRY_EXIT(ctx))
            traceEntry(ctx, kRead2.enter);
        if (TRACE_PARAM_VALUES(ctx))
            file_trace(traceFileOf(ctx), true) << kRead2.parameters << "\n  flags       = " << flags
                                               << "\n  buffer (in) = " << blockStart(ctx, buffer) << trace::flush;
        // The end of the piece is a result, not an exception: the host gets -1 with SBT_ERROR_EOF,
        // while the output dump and the leave entry are still written.
        if (!processorOf(ctx).read(buffer)) {
            set_exception_error(ctx, SBT_ERROR_EOF, "RSTEOF");
            result = -1;
        }
        // Dumped after the read, so the trace shows the block both before and after it was filled.
        if (TRACE_PARAM_VALUES(ctx))
            file_trace(traceFileOf(ctx), true) << kRead2.parameters << "\n  buffer (out)= " << blockStart(ctx, buffer)
                                               << trace::flush;
        if (TRACE_ENTRY_EXIT(ctx))
            traceEntry(ctx, kRead2.leave);
        return result;
    } catch (const std::exception& e) {
        if (std::strcmp(e.what(), kRestoreFail) == 0) {
            set_exception_error(ctx, SBT_ERROR_NOT_FOUND, "Read failed: file not found in the KV-Relay Backup Set");
            return -1;
        }
        return reportFailure(ctx, kRead2, e);
    }
}

int sbtclose2_impl(sbt_ctx* ctx, std::uint64_t flags) {
    return runWrapped(
        ctx, kClose2, [&](file_trace& entry) { entry << "\n  flags      = " << flags; },
        [&](CApiCallProcessor& processor) { processor.close((flags & SBT_FLAG_ABORT) != 0); });
}

int sbtinfo2_impl(sbt_ctx* ctx, std::uint64_t flags, char** fileNames, sbtbfinfo** result) {
    return runWrapped(
        ctx, kInfo2,
        [&](file_trace& entry) { entry << "\n  flags      = " << flags << "\n  fnamelist  = <NOT EXPANDED>"; },
        [&](CApiCallProcessor& processor) {
            // The lookup runs even when the host passes no place for the result.
            sbtbfinfo* info = processor.getFilesInfo(fileNames);
            if (result)
                *result = info;
        });
}

int sbtremove2_impl(sbt_ctx* ctx, std::uint64_t flags, char** fileNames) {
    return runWrapped(
        ctx, kRemove2,
        [&](file_trace& entry) { entry << "\n  flags      = " << flags << "\n  fnamelist  = <NOT EXPANDED>"; },
        [&](CApiCallProcessor& processor) { processor.remove_files(fileNames); });
}

int sbtend_impl(sbt_ctx* ctx, std::uint64_t flags) {
    // With the abort bit set nothing is ended: the processor stays in the context and the session
    // can go on.
    if (flags & SBT_FLAG_ABORT)
        return 0;
    if (!ctx || !ctx->m_pProcessor)
        return 0;
    // Copies, so the last entries still reach the file after the processor is gone.
    const std::uint64_t level = ctx->m_pProcessor->getTraceLevel();
    const std::string traceFile = ctx->m_pProcessor->getTraceFile();
    try {
        // Here the parameters are traced at the entry/exit level, not at the higher one the other
        // calls use for them.
        if (TRACE_ENTRY_EXIT(level)) {
            file_trace(traceFile, true) << "sbtend: ENTER" << trace::flush;
            file_trace(traceFile, true) << "sbtend Parameters: flags = " << flags << trace::flush;
        }
        // If this or an earlier trace entry throws, the delete is skipped and the context still
        // owns the processor, so a later sbtend can release it.
        ctx->m_pProcessor->end();
        delete ctx->m_pProcessor;
        // Makes a repeated sbtend a harmless success instead of a second delete.
        ctx->m_pProcessor = nullptr;
        if (TRACE_ENTRY_EXIT(level))
            file_trace(traceFile, true) << "sbtend: LEAVE" << trace::flush;
        return 0;
    } catch (const std::exception& e) {
        set_exception_error(ctx, SBT_ERROR_MM, e.what());
        try {
            // Uses the copied file name, because the processor may already be deleted when the
            // leave entry is what failed.
            file_trace(traceFile, false) << "sbtend failed: " << e.what() << trace::flush;
        } catch (...) {
            // The failure is already in the context.
        }
        return -1;
    }
}

// Hands out pointers into the context, not copies, so the next recorded error overwrites the text
// the host sees. Each output is optional, and both text pointers refer to the same characters.
// Reading does not clear the error.
int sbterror_impl(sbt_ctx* ctx, std::uint64_t flags, std::uint64_t* code, char** nativeText, char** utf8Text) {
    if (!ctx)
        return -1;
    if (code)
        *code = ctx->m_nErrorCode;
    if (nativeText)
        *nativeText = ctx->m_szErrorText;
    if (utf8Text)
        *utf8Text = ctx->m_szErrorText;
    return 0;
}

// Accepts every command, and even a null context, without doing anything.
int sbtcommand_impl(sbt_ctx* ctx, std::uint64_t flags, char* command) {
    return 0;
}
