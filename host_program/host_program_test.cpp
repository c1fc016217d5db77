// vqk_host end to end against a disk source: the real library, loaded by path.
#include "child_process.h"
#include "temp_dir.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using vqktest_support::TempDir;
using vqktest_support::readFile;
using vqktest_support::runProgram;
using vqktest_support::writeFile;

namespace {

std::string pieceData(std::size_t size) {
    std::string data(size, '\0');
    std::uint32_t state = 12345;
    for (char& c : data) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return data;
}

class HostProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        boost::filesystem::create_directories(m_sSource + "/sub");
        writeFile(m_sConfig, "Disk Source: " + m_sSource + "\n");
    }
    int host(const std::vector<std::string>& args, std::string& output) {
        return runProgram(VQK_HOST_PROGRAM, args, output, {{"CONNECT_INFO", m_sConfig}});
    }

    TempDir m_dir;
    std::string m_sSource = m_dir.file("pieces");
    std::string m_sConfig = m_dir.file("sbt.conf");
};

TEST_F(HostProgramTest, ListRestoreAndRemoveAPiece) {
    const std::string data = pieceData(3 * 65536 + 1234);
    writeFile(m_sSource + "/db_piece_1", data);
    std::string output;

    ASSERT_EQ(0, host({"list", "zz_missing", "db_piece_1"}, output)) << output;
    EXPECT_EQ("db_piece_1: found (On-Disk Data)\nzz_missing: not found\n", output);

    const std::string restored = m_dir.file("restored");
    ASSERT_EQ(0, host({"--block-size", "65536", "--size", std::to_string(data.size()), "restore", "db_piece_1", restored},
                      output))
        << output;
    EXPECT_EQ("restore db_piece_1: 4 blocks of 65536 bytes, " + std::to_string(data.size()) + " bytes written to " +
                  restored + "\n",
              output);
    EXPECT_TRUE(readFile(restored) == data);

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
    for (const Case& c : std::vector<Case>{{1, 1}, {4096, 1}, {4097, 2}, {8192, 2}, {10000, 3}}) {
        std::string output;
        const std::string restored = m_dir.file("out");
        ASSERT_EQ(0, host({"--block-size", "4096", "--size", std::to_string(c.size), "restore", "sub/p", restored}, output))
            << output;
        EXPECT_NE(std::string::npos, output.find(": " + std::to_string(c.blocks) + " blocks of 4096")) << output;
        // Past the end of the piece a disk source delivers zeros.
        std::string expected = data.substr(0, c.size);
        expected.resize(c.size, '\0');
        EXPECT_TRUE(readFile(restored) == expected) << c.size;
    }
}

TEST_F(HostProgramTest, FailuresEndWithStatusTwoAndTheLibrarysText) {
    std::string output;
    const std::string restored = m_dir.file("out");
    EXPECT_EQ(2, host({"--size", "10", "restore", "absent", restored}, output));
    EXPECT_EQ("vqk_host: sbtrestore failed: SBT ERROR 7501 (Failed to open '" + m_sSource + "/absent')\n", output);
    EXPECT_FALSE(boost::filesystem::exists(restored));

    writeFile(m_dir.file("outside"), "keep");
    EXPECT_EQ(2, host({"remove", "../outside"}, output));
    EXPECT_EQ("vqk_host: sbtremove2 failed: SBT ERROR 7501 (Invalid backup piece name '../outside')\n", output);
    EXPECT_EQ("keep", readFile(m_dir.file("outside")));

    writeFile(m_sConfig, "Disk Source: " + m_dir.file("nowhere") + "\n");
    EXPECT_EQ(2, host({"list", "x"}, output));
    EXPECT_EQ("vqk_host: sbtinit2 failed: SBT ERROR 7501 (Path '" + m_dir.file("nowhere") + "' is not a directory )\n",
              output);
}

TEST_F(HostProgramTest, TraceFileRecordsTheSession) {
    writeFile(m_sSource + "/p", "data");
    std::string output;
    const std::string trace = m_dir.file("trace.txt");
    ASSERT_EQ(0, host({"--trace", trace, "--trace-level", "1", "list", "p"}, output)) << output;
    const std::string text = readFile(trace);
    for (const char* line : {"sbtinfo2: ENTER", "sbtinfo2: LEAVE", "sbtend: ENTER", "sbtend: LEAVE"})
        EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
}

TEST_F(HostProgramTest, BadCommandLinesPrintUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"list"}, {"restore", "p"}, {"copy", "p"}, {"--block-size", "0", "list", "p"},
        {"--block-size", "2147483648", "list", "p"}, {"--size", "-1", "restore", "p", "f"}, {"--bogus", "1", "list", "p"},
        {"--library"}};
    for (const auto& args : cases) {
        std::string output;
        EXPECT_EQ(1, host(args, output));
        EXPECT_NE(std::string::npos, output.find("Usage: ")) << output;
    }
}

TEST_F(HostProgramTest, LibraryThatCannotBeLoaded) {
    std::string output;
    EXPECT_EQ(2, host({"--library", m_dir.file("none.so"), "list", "p"}, output));
    EXPECT_EQ(0u, output.find("vqk_host: Failed to load '" + m_dir.file("none.so") + "': ")) << output;
}

}  // namespace
