// vqktest against the KV-Relay stand-in: the three pieces it restores are
// first backed up through the library, then vqktest reads them back through
// the library and the proxy and prints their digests.
#include "one_set_relay_test.h"
#include "sbt_test_session.h"

#include "child_process.h"
#include "md5_digest.h"
#include "sim_test_client.h"
#include "temp_dir.h"

#include <gtest/gtest.h>


#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using vqk_e2e::CSbtTestSession;

namespace {

const std::uint64_t kBlock = 262144;
// The tests collect their digests in this order and compare them by index with what vqktest
// prints.
const char* const kPieces[] = {"8ul41gss_1_1", "8vl41gtv_1_1", "9el41j39_1_1"};

class VqktestOnRelay : public vqk_e2e::OneSetRelayTest {
protected:
    // Backs a piece of `blocks` distinct blocks up; returns its MD5.
    std::string backup(CSbtTestSession& session, const std::string& name, std::uint64_t blocks, unsigned seed) {
        std::string block = kvrelay_test::patternBlock(kBlock, seed);
        vqktest_support::Md5Digest md5;
        // EXPECT is used throughout this helper because ASSERT returns without a value, which a
        // function returning a string does not allow.
        EXPECT_TRUE(session.startBackup(name, kBlock).ok());
        for (std::uint64_t i = 0; i < blocks; ++i) {
            // The block number replaces the first eight bytes, so no two blocks of a piece are
            // equal and a lost, repeated or swapped block changes the MD5.
            std::memcpy(&block[0], &i, sizeof i);
            md5.add(block.data(), block.size());
            EXPECT_TRUE(session.write(block.data()).ok()) << name << " block " << i;
        }
        vqk_e2e::SbtOutcome closed = session.close();
        EXPECT_TRUE(closed.ok()) << closed.text;
        return md5.hex();
    }

    // Runs vqktest in the temporary directory (it writes its log file into
    // the current directory); returns its exit code.
    int runVqktest(std::string& output) {
        // With exec the shell is replaced, so the exit code is that of vqktest itself. Both macros
        // must expand to string literals, since they are joined with their neighbours at compile
        // time.
        const std::string command = "cd '" + m_dir.path() + "' && exec '" VQKTEST_PROGRAM "' '" VQK_SBT_LIBRARY "'";
        return vqktest_support::runProgram("/bin/sh", {"-c", command}, output);
    }
};

}  // namespace

TEST_F(VqktestOnRelay, CutsTheFirstPieceAtBlock1011AndPrintsTheOtherDigests) {
    std::vector<std::string> digests;
    {
        // The inner scope destroys the session before vqktest is started.
        CSbtTestSession session(VQK_SBT_LIBRARY, m_dir.file("backup.trc"), 0);
        ASSERT_TRUE(session.opened()) << session.opening().text;
        // 1020 blocks reach past the cut at 1011, while 7 and 3 stay below it, so only the first
        // piece is cut short.
        digests.push_back(backup(session, kPieces[0], 1020, 1));
        digests.push_back(backup(session, kPieces[1], 7, 2));
        digests.push_back(backup(session, kPieces[2], 3, 3));
    }
    std::string output;
    EXPECT_EQ(runVqktest(output), 0) << output;
    EXPECT_NE(output.find("  => Artificial failure point at block 1011\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("  => Data MD5:    " + digests[0]), std::string::npos) << "the cut piece has no digest";
    // Count and digest are searched for as one string, so a digest printed under another piece's
    // count does not match.
    const std::size_t second = output.find("  => Block count: 7\n  => Data MD5:    " + digests[1] + "\n");
    const std::size_t third = output.find("  => Block count: 3\n  => Data MD5:    " + digests[2] + "\n");
    EXPECT_NE(second, std::string::npos) << output;
    EXPECT_NE(third, std::string::npos) << output;
    // npos is the largest value of its type, so a missing third piece would pass this comparison;
    // the two checks before it rule that out.
    EXPECT_LT(second, third);
    EXPECT_NE(output.find("Session terminated\n"), std::string::npos) << output;
}

TEST_F(VqktestOnRelay, FirstPieceShorterThanTheCutIsReadToItsEnd) {
    std::vector<std::string> digests;
    {
        CSbtTestSession session(VQK_SBT_LIBRARY, m_dir.file("backup.trc"), 0);
        ASSERT_TRUE(session.opened()) << session.opening().text;
        // The pieces get 2, 3 and 4 blocks with seeds 10, 11 and 12, so even the longest ends far
        // below block 1011.
        for (unsigned i = 0; i < 3; ++i)
            digests.push_back(backup(session, kPieces[i], 2 + i, 10 + i));
    }
    std::string output;
    EXPECT_EQ(runVqktest(output), 0) << output;
    EXPECT_EQ(output.find("Artificial failure point"), std::string::npos) << output;
    for (unsigned i = 0; i < 3; ++i)
        EXPECT_NE(output.find("  => Block count: " + std::to_string(2 + i) + "\n  => Data MD5:    " + digests[i]),
                  std::string::npos)
            << output;
}

TEST_F(VqktestOnRelay, MissingPieceEndsTheRunWithTheNotFoundError) {
    std::string output;
    // This test backs nothing up first, so the run has to end with exit code 2 and the error text.
    EXPECT_EQ(runVqktest(output), 2) << output;
    EXPECT_NE(output.find("!!!ERROR: SBT ERROR: 7502 (File not found in the KV-Relay Backup Set)"), std::string::npos)
        << output;
}
