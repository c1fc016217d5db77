/*
 * Drives the entry points as a host would: sbtinit sets the trace path, sbtinit2 opens a session
 * on raw memory, the data calls run on it and sbtend closes it. Results are judged by return
 * codes, by the error kept in the context and by the entries in a trace file. The session tests
 * work on a disk source in a temporary directory. The trace path is global to the library, so each
 * of them sets it before opening its session.
 */
#include "context_wrappers.h"

#include "apicallprocessor.h"
#include "proxy_operations.h"
#include "sbt_test_support.h"
#include "temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using sbt_test::ScopedEnv;
using sbt_test::containsInOrder;
using sbt_test::traceEntries;
using vqktest_support::TempDir;
using vqktest_support::readFile;
using vqktest_support::writeFile;

namespace {

// As the Linux library puts itself together: its KV-Relay sessions run in the
// proxy program.
const CKvRelaySessionInstaller g_proxySessions([] {
    // Runs for each processor that sbtinit2 creates, so sessions do not share an object.
    return std::unique_ptr<IKvRelaySession>(new CProxyOperations());
});

// Gives sbtinit a trace path (empty: tracing off).
void setTracePath(const std::string& path) {
    // The path outlives this call inside the library and holds until another sbtinit changes it.
    sbt_error_record error{};
    sbtinit_input input[] = {{SBT_INIT_TRACE_NAME, const_cast<char*>(path.c_str())}, {SBT_INIT_END, nullptr}};
    sbtinit_output* output = nullptr;
    ASSERT_EQ(0, sbtinit(&error, input, &output));
}

TEST(SbtInitTest, EmptyInputSucceedsAndHandsOutTheFacts) {
    // The -5 values are markers: a successful call must leave the error record as it was.
    sbt_error_record error{-5, -5};
    sbtinit_input input[] = {{SBT_INIT_END, nullptr}};
    sbtinit_output* output = nullptr;
    ASSERT_EQ(0, sbtinit(&error, input, &output));
    EXPECT_EQ(-5, error.oracle_error);
    EXPECT_STREQ("", getTraceFileName());
    ASSERT_NE(nullptr, output);
    // The order matters as well as the codes, since the checks below pick values by position; the
    // closing 1 is the end item, whose value is null.
    const std::vector<std::uint64_t> codes = {3, 4, 5, 6, 7, 8, 1};
    for (std::size_t i = 0; i < codes.size(); ++i)
        EXPECT_EQ(codes[i], output[i].code) << i;
    EXPECT_EQ(0u, *static_cast<std::uint64_t*>(output[0].value));
    EXPECT_EQ(0x200u, *static_cast<std::uint64_t*>(output[1].value));
    EXPECT_STREQ("KV-Relay SBT Library", static_cast<const char*>(output[2].value));
    // The context size the host must allocate: 8 bytes of code, 1024 of text and 8 of pointer.
    EXPECT_EQ(1040u, *static_cast<std::uint64_t*>(output[4].value));
    EXPECT_EQ(0x0E010000u, *static_cast<std::uint64_t*>(output[5].value));
    EXPECT_EQ(nullptr, output[6].value);

    // The function table is read as a plain array of pointers, which the size check below
    // supports. Comparing slot by slot catches two entries that were swapped.
    void* const* slots = static_cast<void* const*>(output[3].value);
    const std::vector<void*> expected = {
        reinterpret_cast<void*>(&sbtbackup_impl),  reinterpret_cast<void*>(&sbtclose2_impl),
        reinterpret_cast<void*>(&sbtcommand_impl), reinterpret_cast<void*>(&sbtend_impl),
        reinterpret_cast<void*>(&sbterror_impl),   reinterpret_cast<void*>(&sbtinfo2_impl),
        reinterpret_cast<void*>(&sbtinit2_impl),   reinterpret_cast<void*>(&sbtread2_impl),
        reinterpret_cast<void*>(&sbtremove2_impl), reinterpret_cast<void*>(&sbtrestore_impl),
        reinterpret_cast<void*>(&sbtwrite2_impl)};
    static_assert(sizeof(sbt_func_table) == 21 * sizeof(void*), "21 slots");
    // Eleven slots are filled, 0 to 10; slots 11 to 20 must be null.
    for (std::size_t i = 0; i < 21; ++i)
        EXPECT_EQ(i < expected.size() ? expected[i] : nullptr, slots[i]) << "slot " << i;
}

TEST(SbtInitTest, TracePathLengthLimit) {
    // 512 characters is the longest path accepted, and one more is refused.
    const std::string ok(512, 'p');
    setTracePath(ok);
    EXPECT_EQ(ok, getTraceFileName());

    const std::string tooLong(513, 'q');
    sbt_error_record error{};
    sbtinit_input input[] = {{SBT_INIT_TRACE_NAME, const_cast<char*>(tooLong.c_str())}, {SBT_INIT_END, nullptr}};
    sbtinit_output* output = nullptr;
    EXPECT_EQ(-1, sbtinit(&error, input, &output));
    EXPECT_EQ(7110, error.oracle_error);
    EXPECT_EQ(36, error.system_error);
    // A refusal hands out no output, and the path set earlier stays in force.
    EXPECT_EQ(nullptr, output);
    EXPECT_EQ(ok, getTraceFileName());
}

TEST(SbtInitTest, LaterPathWinsAndOtherCodesAreSkipped) {
    std::uint64_t other = 5;
    // Two paths come before the end item, so the second replaces the first. Code 99 between them
    // is passed over, and the path behind the end item must not be read.
    sbtinit_input input[] = {{SBT_INIT_TRACE_NAME, const_cast<char*>("/first")},
                             {99, &other},
                             {SBT_INIT_TRACE_NAME, const_cast<char*>("/second")},
                             {SBT_INIT_END, nullptr},
                             {SBT_INIT_TRACE_NAME, const_cast<char*>("/after-end")}};
    sbt_error_record error{};
    sbtinit_output* output = nullptr;
    EXPECT_EQ(0, sbtinit(&error, input, &output));
    EXPECT_STREQ("/second", getTraceFileName());
}

TEST(SbtVersionOneTest, DataCallsRefuseWithTheirCodes) {
    struct Case {
        const char* name;
        // Wrapped to a bool because the refusals differ in type: -1 from five calls, a null
        // pointer from sbtinfo.
        std::function<bool(sbt_error_record*)> call;  // true when the result is the refusal
        int code;
    };
    const std::vector<Case> cases = {
        {"sbtopen", [](sbt_error_record* e) { return sbtopen(e, "f", 0) == -1; }, 7012},
        {"sbtclose", [](sbt_error_record* e) { return sbtclose(e, 0) == -1; }, 7024},
        {"sbtwrite", [](sbt_error_record* e) { return sbtwrite(e, 0, nullptr) == -1; }, 7044},
        {"sbtread", [](sbt_error_record* e) { return sbtread(e, 0, nullptr) == -1; }, 7065},
        {"sbtremove", [](sbt_error_record* e) { return sbtremove(e, "f", nullptr) == -1; }, 7086},
        {"sbtinfo", [](sbt_error_record* e) { return sbtinfo(e, "f", nullptr) == nullptr; }, 7095},
    };
    for (const Case& c : cases) {
        // A new record for each call, so a code left by the previous one cannot pass the check.
        sbt_error_record error{};
        EXPECT_TRUE(c.call(&error)) << c.name;
        EXPECT_EQ(c.code, error.oracle_error) << c.name;
        EXPECT_EQ(22, error.system_error) << c.name;
    }
}

TEST(SbtErrorTest, NullContextAndTextPointers) {
    std::uint64_t code = 0;
    char* native = nullptr;
    char* utf8 = nullptr;
    EXPECT_EQ(-1, sbterror_impl(nullptr, 0, &code, &native, &utf8));

    // No session is opened on this memory: recording and fetching an error must work without
    // touching the processor field.
    std::vector<char> memory(g_initCtxSize, '\x5A');
    sbt_ctx* ctx = reinterpret_cast<sbt_ctx*>(memory.data());
    // 2000 characters go in and 1023 must come out, the array size less the terminator.
    set_exception_error(ctx, 7501, std::string(2000, 'x').c_str());
    EXPECT_EQ(0, sbterror_impl(ctx, 0, &code, &native, &utf8));
    EXPECT_EQ(7501u, code);
    EXPECT_EQ(native, utf8);
    EXPECT_EQ(std::string(1023, 'x'), native);
    EXPECT_EQ(0, sbtcommand_impl(ctx, 0, const_cast<char*>("anything")));
}

// A session on a context the test owns, with a disk source configured.
class SessionTest : public ::testing::Test {
protected:
    // The trace path has to be set before sbtinit2, because each processor takes its copy when it
    // is created.
    void SetUp() override {
        std::filesystem::create_directories(m_sSource);
        writeFile(m_sConfig, "Disk Source: " + m_sSource + "\n");
        setTracePath(m_sTrace);
    }
    void TearDown() override {
        // Relies on every test having called init: until sbtinit2 writes the pointer, it holds the
        // 0xA5 fill and would be taken for a live processor.
        if (ctx()->m_pProcessor)
            sbtend_impl(ctx(), 0);
    }
    // The vector is never resized, so the context keeps its address for the whole test.
    sbt_ctx* ctx() { return reinterpret_cast<sbt_ctx*>(m_context.data()); }
    // Opens the session at the given trace level; the input array need only last for this call.
    int init(std::uint64_t level) {
        sbtinit2_input input[] = {{SBT_INIT2_TRACE_LEVEL, &level}, {SBT_INIT2_END, nullptr}};
        return sbtinit2_impl(ctx(), 0, input, nullptr);
    }
    // Joins code and text, as in "7501 Failed to open ...", so one comparison covers both.
    std::string errorText() {
        std::uint64_t code = 0;
        char* native = nullptr;
        char* utf8 = nullptr;
        sbterror_impl(ctx(), 0, &code, &native, &utf8);
        return std::to_string(code) + " " + native;
    }
    std::vector<std::string> entries() { return traceEntries(m_sTrace); }

    // The order of these members matters: the paths are built from the directory, and the
    // environment variable from the config path.
    TempDir m_dir;
    std::string m_sConfig = m_dir.file("sbt.conf");
    std::string m_sSource = m_dir.file("pieces");
    std::string m_sTrace = m_dir.file("trace.txt");
    ScopedEnv m_env{"CONNECT_INFO", m_sConfig.c_str()};
    // Host memory is not cleared: the library must not rely on its content.
    std::vector<char> m_context = std::vector<char>(g_initCtxSize, '\xA5');
};

TEST_F(SessionTest, FullDiskSessionTracesEveryStepAtLevelOne) {
    writeFile(m_sSource + "/p1", std::string(100, 'd'));
    ASSERT_EQ(0, init(1));
    std::vector<char> block(64);
    // The piece has 100 bytes and the block 64, so it takes two reads: 64 bytes, then the
    // remaining 36.
    ASSERT_EQ(0, sbtrestore_impl(ctx(), 0, "p1", block.size()));
    ASSERT_EQ(0, sbtread2_impl(ctx(), 0, block.data()));
    ASSERT_EQ(0, sbtread2_impl(ctx(), 0, block.data()));
    // The short last block is filled up with 28 zero bytes, and the read still returns 0.
    EXPECT_EQ(std::string(36, 'd') + std::string(28, '\0'), std::string(block.data(), 64));
    ASSERT_EQ(0, sbtclose2_impl(ctx(), 0));
    // p1 exists and p2 does not, so one call covers both outcomes.
    const char* names[] = {"p1", "p2", nullptr};
    sbtbfinfo* info = nullptr;
    ASSERT_EQ(0, sbtinfo2_impl(ctx(), 0, const_cast<char**>(names), &info));
    ASSERT_NE(nullptr, info);
    EXPECT_STREQ("p1", static_cast<const char*>(info[0].value));
    // The found piece takes items 0 to 4, the name p2 is item 5, and item 6 says that it was not
    // found.
    EXPECT_EQ(8u, info[6].code);
    // The absent p2 does not make the removal fail.
    ASSERT_EQ(0, sbtremove2_impl(ctx(), 0, const_cast<char**>(names)));
    EXPECT_FALSE(std::filesystem::exists(m_sSource + "/p1"));
    ASSERT_EQ(0, sbtend_impl(ctx(), 0));
    EXPECT_EQ(nullptr, ctx()->m_pProcessor);
    // The destructor's entry comes before "sbtend: LEAVE", which shows that the last entry is
    // written after the processor is gone.
    EXPECT_TRUE(containsInOrder(entries(), {"CApiCallProcessor::initialize: ENTER", "CApiCallProcessor::initialize: LEAVE",
                                            "sbtrestore: ENTER", "sbtrestore: LEAVE", "sbtread2: ENTER",
                                            "CApiCallProcessor::read ENTER", "sbtread2: LEAVE", "sbtclose2: ENTER",
                                            "sbtclose2: LEAVE", "sbtinfo2: ENTER", "sbtinfo2: LEAVE",
                                            "sbtremove2: ENTER", "sbtremove2: LEAVE", "sbtend: ENTER",
                                            "sbtend Parameters: flags = 0", "CApiCallProcessor::end: ENTER",
                                            "~CApiCallProcessor: LEAVE", "sbtend: LEAVE"}))
        << readFile(m_sTrace);
}

TEST_F(SessionTest, ParametersAreTracedAtLevelTwo) {
    // Byte values 0 to 39 make the cut visible: the dump must stop after 0x1F, the 32nd byte,
    // although the block holds 40.
    std::string data(40, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i);
    writeFile(m_sSource + "/p1", data);
    ASSERT_EQ(0, init(2));
    std::vector<char> block(40, '\x11');
    ASSERT_EQ(0, sbtrestore_impl(ctx(), 0, "p1", block.size()));
    ASSERT_EQ(0, sbtread2_impl(ctx(), 0, block.data()));
    // Flag 1 asks for an abort, which still closes with success and appears in the trace.
    ASSERT_EQ(0, sbtclose2_impl(ctx(), 1));
    // The block was filled with 0x11, so its 32 dumped bytes read as 64 ones.
    const std::string in = "0x" + std::string(64, '1');
    const std::string out = "0x000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
    EXPECT_TRUE(containsInOrder(entries(), {"sbtrestore Parameters:\n  flags      = 0\n  file_name  = p1\n  block_size = 40",
                                            "sbtread2 Parameters:\n  flags       = 0\n  buffer (in) = " + in,
                                            "sbtread2 Parameters:\n  buffer (out)= " + out,
                                            "sbtclose2 Parameters:\n  flags      = 1"}))
        << readFile(m_sTrace);
}

TEST_F(SessionTest, ShortBlocksAreDumpedOnlyAsFarAsTheyGo) {
    // Three bytes in a 4-byte block: the dump before the read is four times 22, and the one after
    // it is 616263 with one zero byte of fill. Neither may run on to 32 bytes.
    writeFile(m_sSource + "/p1", "abc");
    ASSERT_EQ(0, init(2));
    std::vector<char> block(4, '\x22');
    ASSERT_EQ(0, sbtrestore_impl(ctx(), 0, "p1", block.size()));
    ASSERT_EQ(0, sbtread2_impl(ctx(), 0, block.data()));
    EXPECT_TRUE(containsInOrder(entries(), {"sbtread2 Parameters:\n  flags       = 0\n  buffer (in) = 0x22222222",
                                            "sbtread2 Parameters:\n  buffer (out)= 0x61626300"}))
        << readFile(m_sTrace);
}

TEST_F(SessionTest, BackupFileInfoIsTracedItemByItem) {
    ASSERT_EQ(0, init(2));
    // The info array below mixes text, numbers and an item without a value, so that each branch of
    // the item trace is taken.
    std::uint64_t dbId = 1234;
    std::uint64_t fileType = 3;
    sbtobject info[] = {{SBT_OBJECT_DB_NAME, const_cast<char*>("ORCL")},
                        {SBT_OBJECT_DB_ID, &dbId},
                        {SBT_OBJECT_FILE_TYPE, &fileType},
                        {7, nullptr},
                        {SBT_OBJECT_END, nullptr}};
    // A disk source refuses backups, yet the parameters and all four items must be traced before
    // the failure.
    EXPECT_EQ(-1, sbtbackup_impl(ctx(), 0, "piece", info, 8192, 100, 1, 2));
    EXPECT_EQ("7501 Disk source interface does not support data backup", errorText());
    EXPECT_TRUE(containsInOrder(entries(), {"sbtbackup: ENTER",
                                            "sbtbackup Parameters:\n  flags      = 0\n  file_name  = 'piece'\n"
                                            "  file_info  = <NOT EXPANDED>\n  block_size = 8192\n  max_size   = 100\n"
                                            "  cpy_nr     = 1\n  media_pool = 2",
                                            "file_info: 0 database name: ORCL", "file_info: 1 database ID: 1234",
                                            "file_info: 2 file type: 3", "file_info: 3 o_flag: 7",
                                            "sbtbackup failed: Disk source interface does not support data backup"}))
        << readFile(m_sTrace);
}

TEST_F(SessionTest, FailuresAreReportedAtLevelZero) {
    ASSERT_EQ(0, init(0));
    std::vector<char> block(8);
    EXPECT_EQ(-1, sbtrestore_impl(ctx(), 0, "absent", block.size()));
    const std::string text = "Failed to open '" + m_sSource + "/absent'";
    EXPECT_EQ("7501 " + text, errorText());
    // At level 0 the failure is the sole entry: no enter or parameters entry comes with it.
    EXPECT_EQ(std::vector<std::string>{"sbtrestore failed: " + text}, entries());
    // The processor stays; a later call still works and leaves the error in place.
    EXPECT_EQ(0, sbtclose2_impl(ctx(), 0));
    EXPECT_EQ("7501 " + text, errorText());
    // A write fails here as well: no backup has been started in this session.
    EXPECT_EQ(-1, sbtwrite2_impl(ctx(), 0, block.data()));
    // The message concerns the name, not a failed open, so a name that leads out of the source
    // directory is refused as such.
    EXPECT_EQ(-1, sbtrestore_impl(ctx(), 0, "../x", block.size()));
    EXPECT_EQ("7501 Invalid backup piece name '../x'", errorText());
}

TEST_F(SessionTest, FailedInitLeavesNoProcessorAndOnlyDestructorLines) {
    std::string longPath = m_dir.path();
    // Grows the path past 2000 characters, so that the error text quoting it has to be cut.
    while (longPath.size() < 2000)
        longPath += "/" + std::string(100, 'z');
    writeFile(m_sConfig, "Disk Source: " + longPath + "\n");
    ASSERT_EQ(-1, init(1));
    EXPECT_EQ(nullptr, ctx()->m_pProcessor);
    const std::string text = errorText();
    // "7501 " takes 5 characters and the cut text 1023, so the sum is 1028.
    EXPECT_EQ(5u + 1023u, text.size());
    EXPECT_EQ(0u, text.find("7501 Path '"));
    EXPECT_TRUE(containsInOrder(entries(), {"~CApiCallProcessor: ENTER", "~CApiCallProcessor: LEAVE"}));
    // sbtinit2 keeps its failure in the context and writes no failure entry, unlike the data
    // calls.
    for (const std::string& entry : entries())
        EXPECT_EQ(std::string::npos, entry.find("failed")) << entry;
    // With the pointer null after the failed start, ending the session is a success with nothing
    // to do.
    EXPECT_EQ(0, sbtend_impl(ctx(), 0));
}

TEST_F(SessionTest, KvRelayModeFailureLeavesNoProcessor) {
    // Nothing listens on port 1: whether or not a proxy is installed, the set-up fails.
    writeFile(m_sConfig, "KV-Relay: 127.0.0.1:1\nUser: u\nPassword: p\nBackup Set: s\n");
    ASSERT_EQ(-1, init(0));
    // Only the code is compared, as the text depends on which step of the set-up fails.
    EXPECT_EQ(0u, errorText().find("7501 ")) << errorText();
    EXPECT_EQ(nullptr, ctx()->m_pProcessor);
}

TEST_F(SessionTest, EndWithAbortBitOrWithoutProcessorDoesNothing) {
    ASSERT_EQ(0, init(1));
    CApiCallProcessor* processor = ctx()->m_pProcessor;
    // Flag 1 is the abort bit: the call succeeds, and the same processor must still be in place.
    EXPECT_EQ(0, sbtend_impl(ctx(), 1));
    EXPECT_EQ(processor, ctx()->m_pProcessor);
    EXPECT_EQ(0, sbtend_impl(ctx(), 0));
    // The second end finds a null pointer, and the next has no context at all; both count as
    // success.
    EXPECT_EQ(0, sbtend_impl(ctx(), 0));
    EXPECT_EQ(0, sbtend_impl(nullptr, 0));
}

TEST_F(SessionTest, TraceFailureIsTheCallsFailure) {
    // The directory does not exist, so the trace file cannot be created.
    setTracePath(m_dir.file("missing-dir/trace.txt"));
    ASSERT_EQ(0, init(0));  // nothing is traced at level 0
    // Set on the processor directly, so that tracing starts only once the session is open.
    ctx()->m_pProcessor->setTraceLevel(1);
    writeFile(m_sSource + "/p", "x");
    std::vector<char> block(8);
    // The piece exists, so the failure comes from the enter entry, which is written before the
    // restore begins.
    EXPECT_EQ(-1, sbtrestore_impl(ctx(), 0, "p", block.size()));
    EXPECT_EQ(0u, errorText().find("7501 Failed to trace to '" + m_dir.file("missing-dir/trace.txt") + "'"))
        << errorText();
    // sbtend fails at its own enter entry, before the processor is ended, so the session remains
    // open.
    EXPECT_EQ(-1, sbtend_impl(ctx(), 0));
    // Back to level 0, where sbtend traces nothing and TearDown can release the processor.
    ctx()->m_pProcessor->setTraceLevel(0);
}

TEST_F(SessionTest, MissingConnectInfoFailsInit) {
    // Takes away the variable that the fixture has set, for the length of this test.
    ScopedEnv env("CONNECT_INFO", nullptr);
    EXPECT_EQ(-1, init(2));
    EXPECT_EQ("7501 Environment variable 'CONNECT_INFO' not defined", errorText());
}

}  // namespace
