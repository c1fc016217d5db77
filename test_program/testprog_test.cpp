/*
 * Runs the vqktest program as a child process and checks its exit status and printed text. Each
 * test has its own temporary directory, which is the program's current directory and so receives
 * vqktest.log. Most tests load a fake library whose behaviour is chosen through FAKE_SBT_MODE; it
 * records the calls it gets in the file named by FAKE_SBT_LOG, and some tests compare that record
 * to prove the order of calls. The others use a missing file, a library without sbtinit and the
 * real library.
 */
#include "child_process.h"
#include "md5_digest.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

using vqktest_support::TempDir;
using vqktest_support::readFile;
using vqktest_support::runProgram;

namespace {

// Must equal the program's block size, or the expected digests no longer match.
constexpr std::size_t kBlockSize = 0x40000;

// The output holds standard output and standard error together, as runProgram collects them.
struct ProgramRun {
    int status;
    std::string output;
};

// Runs vqktest in `dir` with the given arguments and extra environment.
ProgramRun runTest(const std::string& dir, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env = {}) {
    // After -c and the script, the shell takes dir as $0 and the program with its arguments as
    // "$@", so paths need no quoting. exec replaces the shell, which makes the status the
    // program's own.
    std::vector<std::string> shellArgs = {"-c", "cd \"$0\" && exec \"$@\"", dir, VQKTEST_PROGRAM};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    ProgramRun run;
    run.status = runProgram("/bin/sh", shellArgs, run.output, env);
    return run;
}

// MD5 of `blocks` blocks whose bytes hold the value first + block index.
std::string md5OfBlocks(int first, int blocks) {
    vqktest_support::Md5Digest md5;
    std::string block(kBlockSize, '\0');
    for (int i = 0; i < blocks; ++i) {
        // With first 16 and 3 blocks, the blocks are filled with the bytes 16, 17 and 18; the mask
        // wraps values above 255.
        block.assign(kBlockSize, static_cast<char>((first + i) & 0xFF));
        md5.add(block.data(), block.size());
    }
    return md5.hex();
}

bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

class TestProgramTest : public ::testing::Test {
protected:
    ProgramRun runFake(const std::string& mode) {
        return runTest(m_dir.path(), {VQKTEST_FAKE_LIBRARY}, {{"FAKE_SBT_MODE", mode}, {"FAKE_SBT_LOG", log()}});
    }
    std::string log() const { return m_dir.file("calls.log"); }
    // The start of the output up to the context size. The table address that follows changes
    // between runs and is left out.
    std::string header() const {
        return std::string("Loading: ") + VQKTEST_FAKE_LIBRARY + "\nInit done. Parsing result..\n   Got context size: 264\n";
    }
    TempDir m_dir;
};

TEST_F(TestProgramTest, WrongArgumentCountPrintsUsage) {
    // No argument gives argc 1 and two give argc 3; both miss the required 2.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
        const ProgramRun run = runTest(m_dir.path(), args);
        EXPECT_EQ(1, run.status);
        EXPECT_EQ(std::string("Usage: ") + VQKTEST_PROGRAM + " [lib_name]\n", run.output);
    }
    // The usage text is printed before the log is opened.
    EXPECT_FALSE(exists(m_dir.file("vqktest.log")));
}

TEST_F(TestProgramTest, UnloadableLibraryIsReported) {
    const std::string path = m_dir.file("missing.so");
    const ProgramRun run = runTest(m_dir.path(), {path});
    EXPECT_EQ(2, run.status);
    const std::string expected = "Loading: " + path + "\n!!!ERROR: Failed to open '" + path + "': ";
    // Only the start is compared, because the rest is the system loader's own wording; the reason
    // is looked for separately.
    EXPECT_EQ(expected, run.output.substr(0, expected.size())) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("No such file or directory")) << run.output;
    // Unlike the usage case, the log is opened before the library is loaded.
    EXPECT_TRUE(exists(m_dir.file("vqktest.log")));
}

TEST_F(TestProgramTest, LibraryWithoutSbtinitIsReported) {
    // This library loads, so the run gets past the open check and stops at the symbol lookup.
    const ProgramRun run = runTest(m_dir.path(), {VQKTEST_NO_SBTINIT_LIBRARY});
    EXPECT_EQ(2, run.status);
    EXPECT_EQ(std::string("Loading: ") + VQKTEST_NO_SBTINIT_LIBRARY + "\n!!!ERROR: Could not find sbtinit: " +
                  VQKTEST_NO_SBTINIT_LIBRARY + "\n",
              run.output);
}

TEST_F(TestProgramTest, StartFailuresEndWithStatusTwo) {
    struct Case {
        const char* mode;
        std::string tail;  // output after "Loading: ..."
    };
    const std::string parsed = "Init done. Parsing result..\n";
    // The cases follow the order of the checks in do_test: sbtinit, context size, function table,
    // sbtinit2. Lines printed before the failing check show how far the run came.
    const std::vector<Case> cases = {
        {"init_fail", "!!!ERROR: sbtinit failed with error 7110 - 36\n"},
        {"no_ctx", parsed + "   Got MMS ptr:      *\n!!!ERROR: Got no context size.\n"},
        {"no_table", parsed + "   Got context size: 264\n!!!ERROR: Got no MMS structure (api version 2 requires this) .\n"},
        {"init2_fail", parsed + "   Got context size: 264\n   Got MMS ptr:      *\n!!!ERROR: SBT ERROR: 7501 (config broken)\n"},
    };
    for (const Case& c : cases) {
        const ProgramRun run = runFake(c.mode);
        EXPECT_EQ(2, run.status) << c.mode;
        // The table address differs from run to run.
        std::string output = run.output;
        // init_fail and no_table print no such line, so their output is compared unchanged.
        const std::size_t pointer = output.find("Got MMS ptr:      ");
        if (pointer != std::string::npos) {
            // The searched text is 18 characters long, so start is the first character of the
            // address, which is replaced up to the line's end.
            const std::size_t start = pointer + 18;
            output.replace(start, output.find('\n', start) - start, "*");
        }
        EXPECT_EQ(std::string("Loading: ") + VQKTEST_FAKE_LIBRARY + "\n" + c.tail, output) << c.mode;
    }
}

TEST_F(TestProgramTest, RestoresThreePiecesWithDigests) {
    const ProgramRun run = runFake("ok");
    EXPECT_EQ(0, run.status) << run.output;
    // Only what follows the address line is compared here; header() covers what precedes it. The
    // second piece has three blocks starting at byte value 16. The third has none, so its digest
    // is the MD5 of empty input.
    const std::string expectedTail =
        "Starting tests ... \n"
        "Testing restore of file: 8ul41gss_1_1\n"
        "  => Artificial failure point at block 1011\n"
        "  => Slept to allow data buffers to fill. Now closing.\n"
        "Testing restore of file: 8vl41gtv_1_1\n"
        "  => Done. Closing the file. \n"
        "  => Block count: 3\n"
        "  => Data MD5:    " + md5OfBlocks(16, 3) + "\n"
        "Testing restore of file: 9el41j39_1_1\n"
        "  => Done. Closing the file. \n"
        "  => Block count: 0\n"
        "  => Data MD5:    D41D8CD98F00B204E9800998ECF8427E\n"
        "Session terminated\n";
    ASSERT_GE(run.output.size(), expectedTail.size());
    EXPECT_EQ(expectedTail, run.output.substr(run.output.size() - expectedTail.size())) << run.output;
    EXPECT_EQ(0u, run.output.find(header())) << run.output;
    // The first piece has no "sbtread2 end" line because it was closed before its end. The size
    // 262144 is 0x40000.
    EXPECT_EQ("sbtinit trace /tmp/test_trace.txt\nsbtinit2\n"
              "sbtrestore 8ul41gss_1_1 262144\nsbtclose2 after 1011\n"
              "sbtrestore 8vl41gtv_1_1 262144\nsbtread2 end\nsbtclose2 after 3\n"
              "sbtrestore 9el41j39_1_1 262144\nsbtread2 end\nsbtclose2 after 0\nsbtend\n",
              readFile(log()));
}

// Five blocks never reach the failure point at 1011, so the first piece gets a count and a digest
// like the others.
TEST_F(TestProgramTest, ShortFirstPieceIsReadToItsEnd) {
    const ProgramRun run = runFake("short_first");
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_NE(std::string::npos,
              run.output.find("Testing restore of file: 8ul41gss_1_1\n  => Done. Closing the file. \n"
                              "  => Block count: 5\n  => Data MD5:    " + md5OfBlocks(0, 5) + "\n"))
        << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("Artificial failure point")) << run.output;
}

TEST_F(TestProgramTest, PieceFailuresEndTheRun) {
    struct Case {
        const char* mode;
        const char* error;
        const char* calls;  // the calls after the first piece
    };
    // Neither case shows sbtclose2 after the failure: the exception skips it, and the session
    // guard's sbtend is the last call.
    const std::vector<Case> cases = {
        {"restore_fail_2", "!!!ERROR: SBT ERROR: 7501 (File missing)\n", "sbtrestore 8vl41gtv_1_1 262144\nsbtend\n"},
        {"read_fail", "!!!ERROR: SBT ERROR: 7501 (Read failed hard)\n",
         "sbtrestore 8vl41gtv_1_1 262144\nsbtread2 failed\nsbtend\n"},
    };
    for (const Case& c : cases) {
        // The cases share one directory, so the earlier log is removed; otherwise the search below
        // could find the first piece of the previous run.
        std::remove(log().c_str());
        const ProgramRun run = runFake(c.mode);
        EXPECT_EQ(2, run.status) << c.mode;
        const std::string error = c.error;
        ASSERT_GE(run.output.size(), error.size());
        EXPECT_EQ(error, run.output.substr(run.output.size() - error.size())) << run.output;
        // The third piece must not be started once the second has failed.
        EXPECT_EQ(std::string::npos, run.output.find("9el41j39_1_1")) << run.output;
        const std::string calls = readFile(log());
        // Everything up to this line belongs to the first piece and is cut off before the
        // comparison.
        const std::string firstPiece = "sbtclose2 after 1011\n";
        ASSERT_NE(std::string::npos, calls.find(firstPiece)) << calls;
        EXPECT_EQ(c.calls, calls.substr(calls.find(firstPiece) + firstPiece.size())) << c.mode;
    }
}

TEST_F(TestProgramTest, RealLibraryReportsMissingConfiguration) {
    const ProgramRun run = runTest(m_dir.path(), {VQKTEST_SBT_LIBRARY}, {{"CONNECT_INFO", ""}});
    EXPECT_EQ(2, run.status);
    EXPECT_EQ(0u, run.output.find(std::string("Loading: ") + VQKTEST_SBT_LIBRARY +
                                  "\nInit done. Parsing result..\n   Got MMS ptr:      0x"))
        << run.output;
    // Here the size is printed after the table address, the reverse of the fake library, so both
    // orders of output entries are covered.
    EXPECT_NE(std::string::npos, run.output.find("\n   Got context size: 1040\n")) << run.output;
    const std::string error = "!!!ERROR: SBT ERROR: 7501 (Environment variable 'CONNECT_INFO' not defined)\n";
    ASSERT_GE(run.output.size(), error.size());
    EXPECT_EQ(error, run.output.substr(run.output.size() - error.size())) << run.output;
}

}  // namespace
