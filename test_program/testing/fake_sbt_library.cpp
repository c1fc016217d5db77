// A stand-in SBT library for the test program's tests: serves three pieces of
// known content and fails where the FAKE_SBT_MODE environment variable says.
// Each call is appended to the file FAKE_SBT_LOG names. For tests only.
#include "sbt_api.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Laid over the caller's sbt_ctx memory, whose required size sbtinit announces through
// g_contextSize. It holds the last failure of that context until fakeError reads it.
struct FakeContext {
    std::uint64_t code;
    char text[256];
};

// Read anew at each call, so a change of the variable takes effect at once. A value that no check
// names acts like "ok".
std::string mode() {
    const char* value = std::getenv("FAKE_SBT_MODE");
    return value ? value : "ok";
}

void logCall(const std::string& line) {
    const char* path = std::getenv("FAKE_SBT_LOG");
    if (path)
        std::ofstream(path, std::ios::app) << line << "\n";
}

// Cuts text to 255 characters; strncpy alone would leave a longer one unterminated. Returns -1 so
// that callers can return the result directly.
int fail(sbt_ctx* ctx, std::uint64_t code, const char* text) {
    FakeContext* fake = reinterpret_cast<FakeContext*>(ctx);
    fake->code = code;
    std::strncpy(fake->text, text, sizeof fake->text - 1);
    fake->text[sizeof fake->text - 1] = '\0';
    return -1;
}

// fakeRestore sets these three and fakeRead relies on them. They belong to the process, not to a
// context, so only one restore can be in progress.
int g_piece = -1;  // 0, 1, 2 for the three pieces
std::uint64_t g_blockSize = 0;
long g_blocksRead = 0;

// Piece 2 has no blocks, so its first read already reports the end; an unknown piece (-1) behaves
// the same.
long blocksOf(int piece) {
    if (piece == 0)
        return mode() == "short_first" ? 5 : 1200;
    return piece == 1 ? 3 : 0;
}

int pieceIndex(const char* name) {
    const char* names[] = {"8ul41gss_1_1", "8vl41gtv_1_1", "9el41j39_1_1"};
    for (int i = 0; i < 3; ++i) {
        if (std::strcmp(name, names[i]) == 0)
            return i;
    }
    return -1;
}

int fakeInit2(sbt_ctx* ctx, std::uint64_t, sbtinit2_input*, sbtinit2_output*) {
    logCall("sbtinit2");
    return mode() == "init2_fail" ? fail(ctx, 7501, "config broken") : 0;
}

int fakeRestore(sbt_ctx* ctx, std::uint64_t, const char* name, std::uint64_t blockSize) {
    logCall(std::string("sbtrestore ") + name + " " + std::to_string(blockSize));
    g_piece = pieceIndex(name);
    g_blockSize = blockSize;
    g_blocksRead = 0;
    // The state is set before this check, so a restore refused by "restore_fail_2" still leaves
    // piece 1 selected.
    if (g_piece < 0 || (g_piece == 1 && mode() == "restore_fail_2"))
        return fail(ctx, 7501, "File missing");
    return 0;
}

int fakeRead(sbt_ctx* ctx, std::uint64_t, void* buffer) {
    // Fails on the second block of piece 1, after one good read, so the caller meets the error in
    // mid-piece.
    if (g_piece == 1 && g_blocksRead == 1 && mode() == "read_fail") {
        logCall("sbtread2 failed");
        return fail(ctx, 7501, "Read failed hard");
    }
    // The end of a piece is also a failed call; only code 7504 tells it from a real error, 7501.
    if (g_blocksRead >= blocksOf(g_piece)) {
        logCall("sbtread2 end");
        return fail(ctx, 7504, "RSTEOF");
    }
    // Each block is filled with one byte that shows its piece and position: the third block of
    // piece 1 holds 16 + 2 = 18. The value wraps at 256, so blocks 0 and 256 of piece 0 look
    // alike.
    std::memset(buffer, (g_piece * 16 + g_blocksRead) & 0xFF, g_blockSize);
    ++g_blocksRead;
    return 0;
}

int fakeClose(sbt_ctx*, std::uint64_t flags) {
    logCall("sbtclose2 after " + std::to_string(g_blocksRead));
    return 0;
}

// Hands out pointers into the context, not copies; the next failure on it overwrites the text.
int fakeError(sbt_ctx* ctx, std::uint64_t, std::uint64_t* code, char** native, char** utf8) {
    FakeContext* fake = reinterpret_cast<FakeContext*>(ctx);
    *code = fake->code;
    *native = fake->text;
    *utf8 = fake->text;
    return 0;
}

int fakeEnd(sbt_ctx*, std::uint64_t) {
    logCall("sbtend");
    return 0;
}

std::uint64_t g_contextSize = sizeof(FakeContext);
sbt_func_table g_table = {nullptr, fakeClose, nullptr, fakeEnd, fakeError, nullptr,
                          fakeInit2, fakeRead, nullptr, fakeRestore, nullptr, {}};
// The tables are static because sbtinit returns pointers to them, which must outlive the call.
sbtinit_output g_full[] = {{SBT_INIT_CTX_SIZE, &g_contextSize}, {SBT_INIT_FUNC_TABLE, &g_table}, {SBT_INIT_END, nullptr}};
sbtinit_output g_noContext[] = {{SBT_INIT_FUNC_TABLE, &g_table}, {SBT_INIT_END, nullptr}};
sbtinit_output g_noTable[] = {{SBT_INIT_CTX_SIZE, &g_contextSize}, {SBT_INIT_END, nullptr}};

}  // namespace

extern "C" __attribute__((visibility("default"))) int sbtinit(sbt_error_record* error, sbtinit_input* input,
                                                              sbtinit_output** output) {
    for (sbtinit_input* item = input; item->code != SBT_INIT_END; ++item) {
        if (item->code == SBT_INIT_TRACE_NAME)
            logCall(std::string("sbtinit trace ") + static_cast<const char*>(item->value));
    }
    const std::string m = mode();
    if (m == "init_fail") {
        error->oracle_error = 7110;
        error->system_error = 36;
        return -1;
    }
    *output = m == "no_ctx" ? g_noContext : m == "no_table" ? g_noTable : g_full;
    return 0;
}
