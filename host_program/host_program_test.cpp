// vqk_host end to end against a disk source: the real library, loaded by path.
#include "child_process.h"
#include "sim_test_client.h"
#include "temp_dir.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using vqktest_support::TempDir;
using vqktest_support::readFile;
using vqktest_support::runProgram;
using vqktest_support::writeFile;

namespace {

// Repeatable bytes from a fixed seed: the same size gives the same content, and a shorter piece is
// a prefix of a longer one. Blocks that were swapped or lost would show up in a comparison, which
// constant data would hide.
std::string pieceData(std::size_t size) {
    std::string data(size, '\0');
    std::uint32_t state = 12345;
    for (char& c : data) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return data;
}

// Runs the program against a directory of pieces. Each test gets its own temporary directory,
// holding the source directory and a configuration file that points to it.
class HostProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Creates the source directory along with its subdirectory, which the test of a piece name
        // containing a slash needs.
        boost::filesystem::create_directories(m_sSource + "/sub");
        writeFile(m_sConfig, "Disk Source: " + m_sSource + "\n");
    }
    // Starts the program as a new process and returns its exit status. The output holds standard
    // output and standard error together, which is why tests can compare error messages with it.
    int host(const std::vector<std::string>& args, std::string& output) {
        return runProgram(VQK_HOST_PROGRAM, args, output, {{"CONNECT_INFO", m_sConfig}});
    }

    // Has to stay the first member: the two paths below are initialised from it.
    TempDir m_dir;
    std::string m_sSource = m_dir.file("pieces");
    std::string m_sConfig = m_dir.file("sbt.conf");
};

TEST_F(HostProgramTest, ListRestoreAndRemoveAPiece) {
    // 197842 bytes, which is three full blocks of 65536 and a part of a fourth.
    const std::string data = pieceData(3 * 65536 + 1234);
    writeFile(m_sSource + "/db_piece_1", data);
    std::string output;

    // The missing piece is asked for first but reported second, so this also fixes the order of
    // the answer.
    ASSERT_EQ(0, host({"list", "zz_missing", "db_piece_1"}, output)) << output;
    EXPECT_EQ("db_piece_1: found (On-Disk Data)\nzz_missing: not found\n", output);

    const std::string restored = m_dir.file("restored");
    // The exact size cuts the padding off: four blocks are read, 262144 bytes, and 197842 of them
    // are kept.
    ASSERT_EQ(0, host({"--block-size", "65536", "--size", std::to_string(data.size()), "restore", "db_piece_1", restored},
                      output))
        << output;
    EXPECT_EQ("restore db_piece_1: 4 blocks of 65536 bytes, " + std::to_string(data.size()) + " bytes written to " +
                  restored + "\n",
              output);
    EXPECT_TRUE(readFile(restored) == data);

    // One of the two names does not exist, and the command must succeed all the same.
    ASSERT_EQ(0, host({"remove", "db_piece_1", "zz_missing"}, output)) << output;
    EXPECT_FALSE(boost::filesystem::exists(m_sSource + "/db_piece_1"));
    ASSERT_EQ(0, host({"list", "db_piece_1"}, output)) << output;
    EXPECT_EQ("db_piece_1: not found\n", output);
}

TEST_F(HostProgramTest, RestoreSizesOnBlockBoundaries) {
    const std::string data = pieceData(8192);
    writeFile(m_sSource + "/sub/p", data);
    struct Case {
        std::size_t size;
        std::size_t blocks;
    };
    // The sizes lie around the limits of two 4096-byte blocks. 4096 must stop after one block,
    // 4097 needs a second one for a single byte, and 10000 asks for a third block beyond the 8192
    // bytes of the piece.
    for (const Case& c : std::vector<Case>{{1, 1}, {4096, 1}, {4097, 2}, {8192, 2}, {10000, 3}}) {
        std::string output;
        const std::string restored = m_dir.file("out");
        ASSERT_EQ(0, host({"--block-size", "4096", "--size", std::to_string(c.size), "restore", "sub/p", restored}, output))
            << output;
        // The colon and blank before the number keep a count such as 13 from passing for 3.
        EXPECT_NE(std::string::npos, output.find(": " + std::to_string(c.blocks) + " blocks of 4096")) << output;
        // Past the end of the piece a disk source delivers zeros.
        std::string expected = data.substr(0, c.size);
        // Lengthens the text only in the case of 10000, where substr yields 8192 bytes and 1808
        // zeros are added.
        expected.resize(c.size, '\0');
        EXPECT_TRUE(readFile(restored) == expected) << c.size;
    }
}

TEST_F(HostProgramTest, FailuresEndWithStatusTwoAndTheLibrarysText) {
    std::string output;
    const std::string restored = m_dir.file("out");
    // The output file is created before the session is asked for the piece, so its absence
    // afterwards shows that the failed restore removed it.
    EXPECT_EQ(2, host({"--size", "10", "restore", "absent", restored}, output));
    EXPECT_EQ("vqk_host: sbtrestore failed: SBT ERROR 7501 (Failed to open '" + m_sSource + "/absent')\n", output);
    EXPECT_FALSE(boost::filesystem::exists(restored));

    // This file lies beside the source directory, just where "../outside" would lead from there.
    // Its content is read back to show that the refused name removed nothing.
    writeFile(m_dir.file("outside"), "keep");
    EXPECT_EQ(2, host({"remove", "../outside"}, output));
    EXPECT_EQ("vqk_host: sbtremove2 failed: SBT ERROR 7501 (Invalid backup piece name '../outside')\n", output);
    EXPECT_EQ("keep", readFile(m_dir.file("outside")));

    // Each call starts a new process that reads the configuration afresh, so rewriting the file is
    // enough to make the next session fail to open.
    writeFile(m_sConfig, "Disk Source: " + m_dir.file("nowhere") + "\n");
    EXPECT_EQ(2, host({"list", "x"}, output));
    EXPECT_EQ("vqk_host: sbtinit2 failed: SBT ERROR 7501 (Path '" + m_dir.file("nowhere") + "' is not a directory )\n",
              output);
}

TEST_F(HostProgramTest, TraceFileRecordsTheSession) {
    writeFile(m_sSource + "/p", "data");
    std::string output;
    const std::string trace = m_dir.file("trace.txt");
    // Both trace options precede the command, since parsing of options stops there.
    ASSERT_EQ(0, host({"--trace", trace, "--trace-level", "1", "list", "p"}, output)) << output;
    const std::string text = readFile(trace);
    // Looks for the entry and exit lines of the listing call and of the call that ends the
    // session. Only their presence is checked, not their order or the rest of the trace.
    for (const char* line : {"sbtinfo2: ENTER", "sbtinfo2: LEAVE", "sbtend: ENTER", "sbtend: LEAVE"})
        EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
}

TEST_F(HostProgramTest, BadCommandLinesPrintUsage) {
    // Covers no command at all, wrong argument counts, an unknown command and an unknown option,
    // an option without its value, and numbers out of range. 2147483648 is one more than the
    // largest block size, and the negative numbers fail because only digits are accepted.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"list"}, {"restore", "p"}, {"copy", "p"}, {"--block-size", "0", "list", "p"},
        {"--block-size", "2147483648", "list", "p"}, {"--size", "-1", "restore", "p", "f"}, {"--bogus", "1", "list", "p"},
        {"--library"}, {"backup", "f"}, {"backup", "f", "n", "x"}, {"check", "x"}, {"--progress-ms", "-1", "check"}};
    for (const auto& args : cases) {
        std::string output;
        EXPECT_EQ(1, host(args, output));
        EXPECT_NE(std::string::npos, output.find("Usage: ")) << output;
    }
}

TEST_F(HostProgramTest, LibraryThatCannotBeLoaded) {
    std::string output;
    EXPECT_EQ(2, host({"--library", m_dir.file("none.so"), "list", "p"}, output));
    // Only the start is compared, because the text after the colon is the reason given by the
    // system's loader.
    EXPECT_EQ(0u, output.find("vqk_host: Failed to load '" + m_dir.file("none.so") + "': ")) << output;
}

// The same commands against a KV-Relay stand-in, through the proxy.
class HostOnRelayTest : public ::testing::Test {
protected:
    // Not part of a SetUp, because tests start the relay with different options. It may be called
    // again within one test: the new process is then started before the old one is destroyed, and
    // the configuration is rewritten for the new one.
    void start(const std::vector<std::string>& options = {}) {
        m_pRelay.reset(new kvrelay_test::CSimProcess("user backup secret\nset 7 daily\ngrant backup 7\n", options));
        // Written after the start, since the port is known only once the relay process exists.
        // User, password and set name must agree with the script passed to the relay above.
        writeFile(m_sConfig, "KV-Relay: http://127.0.0.1:" + std::to_string(m_pRelay->streamPort()) +
                                 "\nUser: backup\nPassword: secret\nBackup Set: daily\n");
    }
    // Works like its namesake in the other fixture, but start has to be called first, as it writes
    // the configuration file.
    int host(const std::vector<std::string>& args, std::string& output) {
        return runProgram(VQK_HOST_PROGRAM, args, output, {{"CONNECT_INFO", m_sConfig}});
    }

    TempDir m_dir;
    std::string m_sConfig = m_dir.file("sbt.conf");
    std::unique_ptr<kvrelay_test::CSimProcess> m_pRelay;
};

TEST_F(HostOnRelayTest, BackupListRestoreAndRemoveAPiece) {
    start();
    // 328457 bytes, five full blocks of 65536 and 777 bytes in a sixth.
    const std::string data = pieceData(5 * 65536 + 777);
    const std::string source = m_dir.file("source");
    writeFile(source, data);
    std::string output;
    // The message counts six blocks but gives the size of the file, without the padding of the
    // last block.
    ASSERT_EQ(0, host({"--block-size", "65536", "backup", source, "db_piece_9"}, output)) << output;
    EXPECT_EQ("backup db_piece_9: 6 blocks of 65536 bytes, " + std::to_string(data.size()) + " bytes read from " +
                  source + "\n",
              output);

    ASSERT_EQ(0, host({"list", "db_piece_9", "zz_missing"}, output)) << output;
    EXPECT_EQ("db_piece_9: found (KV-Relay: daily)\nzz_missing: not found\n", output);

    const std::string restored = m_dir.file("restored");
    // With the size given, the restored file equals the source without any padding.
    ASSERT_EQ(0, host({"--block-size", "65536", "--size", std::to_string(data.size()), "restore", "db_piece_9",
                       restored},
                      output))
        << output;
    EXPECT_TRUE(readFile(restored) == data);
    // Without a size the whole last block comes back, padded with zeros.
    ASSERT_EQ(0, host({"--block-size", "65536", "restore", "db_piece_9", restored}, output)) << output;
    std::string whole = data;
    // Six blocks are 393216 bytes, so 64759 zeros follow the data.
    whole.resize(6 * 65536, '\0');
    EXPECT_TRUE(readFile(restored) == whole);

    // Success of the removal alone would not prove much, so the piece is listed once more and must
    // be gone.
    ASSERT_EQ(0, host({"remove", "db_piece_9"}, output)) << output;
    ASSERT_EQ(0, host({"list", "db_piece_9"}, output)) << output;
    EXPECT_EQ("db_piece_9: not found\n", output);
}

TEST_F(HostOnRelayTest, LongTransfersShowBytesAndRateOnStandardError) {
    start();
    const std::string source = m_dir.file("source");
    // Exactly four blocks of the default size. Nothing is padded, so the restore without a size
    // reports the same 1048576 bytes as the backup.
    writeFile(source, pieceData(4 * 262144));
    std::string output;
    // An interval of 0 makes every transfer a long one.
    ASSERT_EQ(0, host({"--progress-ms", "0", "backup", source, "progress_piece"}, output)) << output;
    // The figures that follow depend on the speed of the run, so only the fixed parts of the line
    // are compared.
    EXPECT_NE(std::string::npos, output.find("backup progress_piece: 1048576 bytes, ")) << output;
    EXPECT_NE(std::string::npos, output.find(" MB/s\n")) << output;
    ASSERT_EQ(0, host({"--progress-ms", "0", "restore", "progress_piece", m_dir.file("out")}, output)) << output;
    EXPECT_NE(std::string::npos, output.find("restore progress_piece: 1048576 bytes, ")) << output;
}

TEST_F(HostOnRelayTest, BackupOfAMissingFileFailsBeforeTheSessionWrites) {
    start();
    std::string output;
    // The session is already open when the file turns out to be missing. The exact comparison of
    // the output shows that the local error is the only thing reported.
    EXPECT_EQ(2, host({"backup", m_dir.file("absent"), "p"}, output));
    EXPECT_EQ("vqk_host: Cannot open '" + m_dir.file("absent") + "'\n", output);
}

// Must repeat the titles used by runCheck word for word, since verdicts are looked up by title.
// There are nine, the number the closing line of the self-test is expected to give.
const char* const kCheckSteps[] = {"configuration file is readable",
                                   "load the library",
                                   "open a session",
                                   "backup",
                                   "catalogue lists the piece",
                                   "restore and compare every byte",
                                   "remove",
                                   "catalogue no longer lists the piece",
                                   "end the session"};

bool endsWith(const std::string& text, const std::string& end) {
    // The length is compared first, because the subtraction would wrap around for a text shorter
    // than the ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The verdict line of a step ("passed (...)", "FAILED - ...", "skipped (...)"),
// or "<missing>".
std::string stepVerdict(const std::string& output, const std::string& step) {
    const std::string head = "check: " + step + ": ";
    // The line break ties the match to the start of a line, so a title quoted within another line
    // is not taken. A step on the very first line would not be found, but the self-test begins
    // with a line about the library.
    std::size_t at = output.find("\n" + head);
    if (at == std::string::npos)
        return "<missing>";
    // Skips the line break as well as the head, so that the position is that of the verdict.
    at += 1 + head.size();
    // Should no line break follow, the length becomes larger than the text and substr stops at its
    // end.
    return output.substr(at, output.find('\n', at) - at);
}

TEST_F(HostOnRelayTest, CheckPassesEveryStepInOneSession) {
    start();
    std::string output;
    // 3000000 is no multiple of the default block size: the twelfth block is filled in part, so
    // the comparison of the padding is exercised too.
    ASSERT_EQ(0, host({"--check-size", "3000000", "check"}, output)) << output;
    // Compares only the start, because both transfers add their figures after "passed".
    for (const char* step : kCheckSteps)
        EXPECT_EQ(0u, stepVerdict(output, step).find("passed")) << step << "\n" << output;
    // Both transfers report their figures.
    for (const char* step : {"backup", "restore and compare every byte"}) {
        const std::string verdict = stepVerdict(output, step);
        EXPECT_EQ(0u, verdict.find("passed (")) << verdict;
        EXPECT_NE(std::string::npos, verdict.find(" s, ")) << verdict;
        EXPECT_TRUE(endsWith(verdict, " MB/s)")) << verdict;
    }
    // Begins with a line break to make sure that the verdict is a line of its own, and the last
    // one.
    EXPECT_TRUE(endsWith(output, "\ncheck: this installation can be used: all 9 steps passed\n")) << output;
    // One session: the stand-in saw one log-on, and the piece is gone again.
    const std::string log = m_pRelay->callLog();
    // The search is repeated just after the first match, so a second log-on anywhere in the log
    // fails the test.
    const std::size_t first = log.find(" sbt_connect(");
    EXPECT_NE(std::string::npos, first) << log;
    EXPECT_EQ(std::string::npos, log.find(" sbt_connect(", first + 1)) << log;
    EXPECT_NE(std::string::npos, log.find(" delete_files(")) << log;
}

TEST_F(HostOnRelayTest, CheckReportsAFailedStepWithTheLibrarysCodeAndText) {
    // The fault strikes the second data call, so the backup fails after it has begun and there is
    // something to clean up.
    start({"--fault-send-data", "2"});
    std::string output;
    EXPECT_EQ(2, host({"--check-size", "3000000", "check"}, output)) << output;
    const std::string backup = stepVerdict(output, "backup");
    EXPECT_EQ(0u, backup.find("FAILED - ")) << output;
    EXPECT_NE(std::string::npos, backup.find("SBT ERROR 7501 (")) << output;
    EXPECT_NE(std::string::npos, backup.find("Injected fault on SendMoreData call 2")) << output;
    // The lookup and the restore depend on a finished backup and are skipped; the steps after them
    // still run.
    EXPECT_EQ("skipped (nothing was backed up)", stepVerdict(output, "catalogue lists the piece")) << output;
    EXPECT_EQ("skipped (nothing was backed up)", stepVerdict(output, "restore and compare every byte")) << output;
    // The half-written piece is removed all the same.
    EXPECT_EQ("passed", stepVerdict(output, "remove")) << output;
    EXPECT_EQ("passed", stepVerdict(output, "end the session")) << output;
    // The nine steps split into six passed, one failed and two skipped: the three before the
    // backup pass, and so do the three after the restore.
    EXPECT_NE(std::string::npos,
              output.find("check: this installation cannot be used: 1 of 9 steps failed, 2 skipped\n"))
        << output;
}

// What the self-test says when no session can be opened, and why.
TEST_F(HostOnRelayTest, CheckNamesTheStepThatKeepsASessionFromOpening) {
    // One way to keep the session from opening, with the step that has to report it and the start
    // of the expected text.
    struct Case {
        const char* title;
        std::vector<std::string> relayOptions;
        std::string config;   // CONNECT_INFO
        std::string library;  // --library, when not empty
        const char* failedStep;
        std::string failure;  // the start of its text
    };
    const std::string missingConfig = m_dir.file("absent.conf");
    const std::string missingLibrary = m_dir.file("absent.so");
    // The relay is started in each case, even where the program never reaches it, so that its log
    // can prove that no backup began.
    const std::vector<Case> cases = {
        {"missing configuration file", {}, missingConfig, "", "configuration file is readable",
         "FAILED - cannot read '" + missingConfig + "': No such file or directory"},
        {"library that cannot be loaded", {}, m_sConfig, missingLibrary, "load the library",
         "FAILED - Failed to load '" + missingLibrary + "': "},
        {"refused log-on", {"--refuse-logon"}, m_sConfig, "", "open a session",
         "FAILED - sbtinit2 failed: SBT ERROR 7501 (sbtcommander::sbt_connect exception: Logon refused: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Writes the configuration to the same path each time, so the path stored in the cases
        // stays valid while the content follows the new relay's port.
        start(c.relayOptions);
        std::vector<std::string> args;
        // The option goes in front of the command, where the parser looks for it.
        if (!c.library.empty())
            args = {"--library", c.library};
        args.push_back("check");
        std::string output;
        // Calls runProgram directly because the first case needs a different CONNECT_INFO from the
        // one the fixture's host passes.
        EXPECT_EQ(2, runProgram(VQK_HOST_PROGRAM, args, output, {{"CONNECT_INFO", c.config}})) << output;
        EXPECT_EQ(0u, stepVerdict(output, c.failedStep).find(c.failure)) << output;
        for (const char* step : {"backup", "remove", "end the session"})
            EXPECT_EQ("skipped (no session)", stepVerdict(output, step)) << output;
        // Stops at the comma because the number skipped varies: seven when the configuration or
        // the library is at fault, six when the log-on is refused.
        EXPECT_NE(std::string::npos, output.find("check: this installation cannot be used: 1 of 9 steps failed, "))
            << output;
        EXPECT_EQ(std::string::npos, m_pRelay->callLog().find(" StartBackup(")) << m_pRelay->callLog();
    }
}

TEST_F(HostProgramTest, HelpForEveryCommand) {
    struct Case {
        const char* command;
        std::vector<std::string> options;  // the options its help names
        std::vector<std::string> others;   // options it does not name
    };
    const std::vector<Case> cases = {
        {"backup", {"--library", "--block-size", "--progress-ms", "--trace", "--trace-level"}, {"--size", "--check-size"}},
        {"restore", {"--library", "--block-size", "--size", "--progress-ms", "--trace"}, {"--check-size"}},
        {"list", {"--library", "--trace", "--trace-level"}, {"--block-size", "--size"}},
        {"remove", {"--library", "--trace", "--trace-level"}, {"--block-size", "--size"}},
        {"check", {"--library", "--block-size", "--check-size", "--trace", "--trace-level"}, {"--size", "--progress-ms"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::string output;
        // Help is answered before a library is loaded or a session opened, so it depends on
        // neither.
        ASSERT_EQ(0, host({c.command, "--help"}, output)) << output;
        EXPECT_EQ(0u, output.find(std::string("Usage: ") + VQK_HOST_PROGRAM + " [options] " + c.command)) << output;
        for (const std::string& option : c.options)
            EXPECT_NE(std::string::npos, output.find("  " + option + " ")) << option << "\n" << output;
        for (const std::string& option : c.others)
            EXPECT_EQ(std::string::npos, output.find("  " + option + " ")) << option << "\n" << output;
        EXPECT_NE(std::string::npos, output.find("Exit status: 0 done")) << output;
    }
    std::string output;
    ASSERT_EQ(0, host({"--help"}, output)) << output;
    // The line break and two blanks match the rows of the command table only, not a mention of a
    // command elsewhere in the text.
    for (const char* command : {"backup FILE NAME", "restore NAME FILE", "list NAME...", "remove NAME...", "check "})
        EXPECT_NE(std::string::npos, output.find(std::string("\n  ") + command)) << command << "\n" << output;
    EXPECT_NE(std::string::npos, output.find("Exit status: 0 done")) << output;
}

}  // namespace
