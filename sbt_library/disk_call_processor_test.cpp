/*
 * Exercises the disk source against real files in a temporary directory: block contents, zero
 * padding, reopening, catalogue items, deletion and refusal of names. Tests build their own
 * CDiskCallProcessor over the fixture's directory, and the error cases compare the exact exception
 * text through failureText. Catalogue tests pass the lists from getFilesInfo through a
 * CCatalogueResult and inspect the item array it builds.
 */
#include "disk_call_processor.h"

#include "process_exception.h"
#include "temp_dir.h"
#include "failure_text.h"

#include <filesystem>
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <set>
#include <string>
#include <vector>

using vqktest_support::TempDir;
using vqktest_support::failureText;
using vqktest_support::readFile;
using vqktest_support::writeFile;

namespace {

// Content whose bytes show their position, so a misplaced block is noticed.
std::string pattern(std::size_t size, unsigned seed = 1) {
    std::string data(size, '\0');
    // The i * 31 term alone repeats every 256 bytes, so blocks at multiples of 256 would look
    // alike; i / 251 breaks that. With seed 1, byte 0 is 7 and byte 4096 is 7 + 16 = 23.
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 31 + seed * 7 + i / 251) & 0xFF);
    return data;
}

// A disk source over a fresh directory `source` inside a temporary directory
// that also holds a file outside the source.
class DiskSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Creates the source directory and "sub" in one call. "sub" serves both as a place for
        // nested pieces and as an entry that exists but is no regular file.
        std::filesystem::create_directories(m_sSource + "/sub");
        writeFile(m_dir.file("outside"), "outside data");
    }
    std::string piece(const std::string& name) const { return m_sSource + "/" + name; }
    // The catalogue items the host gets for a query of this source, as the
    // call processor builds them.
    const sbtbfinfo* catalogue(CDiskCallProcessor& source, const std::set<std::string>& names) {
        std::list<std::string> found, missing;
        EXPECT_TRUE(source.getFilesInfo(names, found, missing));
        m_catalogue.describe(CDiskCallProcessor::kCatalogueShare, CDiskCallProcessor::kCatalogueLabel);
        return m_catalogue.build(found, missing);
    }

    // Must stay ahead of m_sSource, whose initializer calls m_dir.file; members are initialized in
    // declaration order.
    TempDir m_dir;
    std::string m_sSource = m_dir.file("source");
    // A member rather than a local of catalogue(), because the tests go on reading the returned
    // items after that helper has returned.
    CCatalogueResult m_catalogue;
};

TEST_F(DiskSourceTest, PathThatIsNoDirectoryIsRefused) {
    writeFile(piece("file"), "x");
    // Three ways to be no directory: a regular file, a path that does not exist and an empty path.
    for (const std::string& path : {piece("file"), piece("missing"), std::string()}) {
        EXPECT_EQ("Path '" + path + "' is not a directory ",
                  failureText([&] { CDiskCallProcessor source(path.c_str()); }));
    }
}

TEST_F(DiskSourceTest, BlocksAreFilledWithDataThenZeros) {
    const std::string data = pattern(10000);
    writeFile(piece("p1"), data);
    CDiskCallProcessor source(m_sSource.c_str());
    source.start_reading("p1", 4096);
    std::vector<char> block(4096, 'x');
    // The 10000 bytes split into two full blocks at offsets 0 and 4096, then 1808 bytes at 8192
    // followed by 2288 bytes of padding.
    for (std::size_t offset : {0u, 4096u}) {
        ASSERT_TRUE(source.read_more(block.data()));
        EXPECT_EQ(data.substr(offset, 4096), std::string(block.data(), 4096));
    }
    ASSERT_TRUE(source.read_more(block.data()));
    EXPECT_EQ(data.substr(8192, 1808), std::string(block.data(), 1808));
    EXPECT_EQ(std::string(2288, '\0'), std::string(block.data() + 1808, 2288));
    for (int extra = 0; extra < 3; ++extra) {
        // Refilled with 'x' so that the zeros must come from read_more itself and not from the
        // previous round.
        std::fill(block.begin(), block.end(), 'x');
        ASSERT_TRUE(source.read_more(block.data()));
        EXPECT_EQ(std::string(4096, '\0'), std::string(block.data(), 4096));
    }
    source.close();
}

TEST_F(DiskSourceTest, EmptyPieceGivesZeroBlocks) {
    writeFile(piece("empty"), "");
    CDiskCallProcessor source(m_sSource.c_str());
    source.start_reading("empty", 16);
    std::vector<char> block(16, 'x');
    // The first read gets 0 bytes and leaves the loop, so the zero fill covers all 16 bytes.
    EXPECT_TRUE(source.read_more(block.data()));
    EXPECT_EQ(std::string(16, '\0'), std::string(block.data(), 16));
}

TEST_F(DiskSourceTest, MissingPieceFailsWithPlainPath) {
    CDiskCallProcessor source(m_sSource.c_str());
    EXPECT_EQ("Failed to open '" + piece("nope") + "'", failureText([&] { source.start_reading("nope", 512); }));
    // A later restore works normally.
    writeFile(piece("p"), "abc");
    // The failed open left the stream's fail bit set; start_reading goes through close first,
    // which clears it.
    source.start_reading("p", 4);
    std::vector<char> block(4);
    source.read_more(block.data());
    // The explicit length 4 keeps the padding byte in the expected string, which would otherwise
    // end at the first zero.
    EXPECT_EQ(std::string("abc\0", 4), std::string(block.data(), 4));
}

TEST_F(DiskSourceTest, SecondRestoreClosesTheFirst) {
    writeFile(piece("a"), pattern(100, 1));
    writeFile(piece("sub/b"), pattern(100, 2));
    CDiskCallProcessor source(m_sSource.c_str());
    std::vector<char> block(64);
    source.start_reading("a", 64);
    source.read_more(block.data());
    // Piece "a" still has 36 of its 100 bytes unread here. The two pieces use different seeds, so
    // bytes left over from "a" would fail the comparison.
    source.start_reading("sub/b", 64);
    source.read_more(block.data());
    EXPECT_EQ(pattern(100, 2).substr(0, 64), std::string(block.data(), 64));
}

TEST_F(DiskSourceTest, RemoveDeletesOnlyRegularFiles) {
    writeFile(piece("p"), "x");
    CDiskCallProcessor source(m_sSource.c_str());
    source.remove("p");
    EXPECT_FALSE(std::filesystem::exists(piece("p")));
    EXPECT_NO_THROW(source.remove("p"));
    // std::filesystem::remove would delete an empty directory such as "sub"; the regular-file test
    // in remove is what keeps it.
    EXPECT_NO_THROW(source.remove("sub"));
    EXPECT_TRUE(std::filesystem::is_directory(piece("sub")));
}

TEST_F(DiskSourceTest, CatalogueListsFoundThenMissingInNameOrder) {
    writeFile(piece("a"), "x");
    writeFile(piece("c"), "x");
    CDiskCallProcessor source(m_sSource.c_str());
    const sbtbfinfo* info = catalogue(source, {"b", "c", "a", "sub"});
    struct Expected {
        std::uint64_t code;
        const char* name;
    };
    // Found names come first with five items apiece (name, method, share, order, label), then
    // missing names with two (name, not-found mark), then the end code: 5 + 5 + 2 + 2 + 1 = 15
    // items. "sub" is listed as missing because it is a directory.
    const std::vector<Expected> expected = {{1, "a"}, {2, nullptr}, {6, nullptr}, {7, nullptr}, {5, nullptr},
                                            {1, "c"}, {2, nullptr}, {6, nullptr}, {7, nullptr}, {5, nullptr},
                                            {1, "b"}, {8, nullptr}, {1, "sub"}, {8, nullptr}, {9999, nullptr}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Has to be an ASSERT: the code decides what type the value pointer is read as below, so a
        // mismatch must stop the test first.
        ASSERT_EQ(expected[i].code, info[i].code) << "item " << i;
        switch (info[i].code) {
        case 1: EXPECT_STREQ(expected[i].name, static_cast<const char*>(info[i].value)); break;
        case 2: EXPECT_EQ(1u, *static_cast<const std::uint64_t*>(info[i].value)); break;
        case 6: EXPECT_EQ(2u, *static_cast<const std::uint64_t*>(info[i].value)); break;
        case 7: EXPECT_EQ(2u, *static_cast<const std::uint64_t*>(info[i].value)); break;
        case 5: EXPECT_STREQ("On-Disk Data", static_cast<const char*>(info[i].value)); break;
        default: EXPECT_EQ(nullptr, info[i].value); break;
        }
    }
}

TEST_F(DiskSourceTest, SecondCatalogueReplacesTheFirst) {
    writeFile(piece("a"), "x");
    CDiskCallProcessor source(m_sSource.c_str());
    catalogue(source, {"a", "b"});
    // Nothing of the first result may remain: "zz" takes item 0, its not-found mark item 1 and the
    // end code item 2. An empty query gives the end code alone.
    const sbtbfinfo* info = catalogue(source, {"zz"});
    EXPECT_EQ(1u, info[0].code);
    EXPECT_STREQ("zz", static_cast<const char*>(info[0].value));
    EXPECT_EQ(8u, info[1].code);
    EXPECT_EQ(9999u, info[2].code);
    EXPECT_EQ(9999u, catalogue(source, {})[0].code);
}

TEST_F(DiskSourceTest, NamesReachingOutsideAreRefused) {
    writeFile(piece("sub/p"), "inside");
    CDiskCallProcessor source(m_sSource.c_str());
    // Covers plain and nested climbs, rooted paths, and "sub/..", which resolves to the source
    // itself but is refused for its ".." component.
    const std::vector<std::string> unsafe = {"..", "../outside", "sub/../../outside", "/etc/passwd",
                                             m_dir.file("outside"), "sub/..", "a/../../x"};
    for (const std::string& name : unsafe) {
        EXPECT_FALSE(CDiskCallProcessor::isSafePieceName(name)) << name;
        EXPECT_EQ("Invalid backup piece name '" + name + "'", failureText([&] { source.start_reading(name, 8); }));
        EXPECT_EQ("Invalid backup piece name '" + name + "'", failureText([&] { source.remove(name); }));
        const sbtbfinfo* info = catalogue(source, {name});
        // Item 0 holds the name and item 1 tells the outcome: 8 marks it as not found, where a
        // found piece has the method code 2.
        EXPECT_EQ(8u, info[1].code) << name;
    }
    EXPECT_EQ("outside data", readFile(m_dir.file("outside")));
    // The check looks at the name alone, so "p" passes although no such piece exists, and "..p"
    // passes because it is not exactly "..".
    for (const std::string name : {"sub/p", "p", "a..b", "..p", "sub/./p"})
        EXPECT_TRUE(CDiskCallProcessor::isSafePieceName(name)) << name;
    EXPECT_EQ(2u, catalogue(source, {"sub/p"})[1].code);
}

TEST_F(DiskSourceTest, AsASessionItRestoresListsAndRemovesButRefusesBackups) {
    writeFile(piece("p"), pattern(100));
    writeFile(piece("q"), "x");
    CDiskCallProcessor source(m_sSource.c_str());
    // Calls go through the base interface to exercise the overrides, including close(bool) rather
    // than the close without arguments.
    ISessionOperations& session = source;
    const std::string refusal = "Disk source interface does not support data backup";
    EXPECT_EQ(refusal, failureText([&] { session.startBackup("p", 64, 1); }));
    EXPECT_EQ(refusal, failureText([&] { session.write("x", 1); }));
    ASSERT_TRUE(session.startRestore("p", 64));
    std::vector<char> block(64);
    EXPECT_EQ(64, session.read(block.data(), 64));
    EXPECT_EQ(pattern(100).substr(0, 64), std::string(block.data(), 64));
    EXPECT_TRUE(session.close(false));
    std::list<std::string> found, missing;
    ASSERT_TRUE(session.getFilesInfo({"q", "p", "../outside", "none"}, found, missing));
    // The order follows the sorted set, not the call: "p" precedes "q", and "../outside" precedes
    // "none".
    EXPECT_EQ((std::list<std::string>{"p", "q"}), found);
    EXPECT_EQ((std::list<std::string>{"../outside", "none"}), missing);
    // One unsafe name and nothing is removed.
    EXPECT_EQ("Invalid backup piece name '../outside'",
              failureText([&] { session.removeFiles({"p", "../outside"}); }));
    EXPECT_TRUE(std::filesystem::exists(piece("p")));
    // A name without a file is skipped silently, so removal succeeds although "none" never
    // existed.
    EXPECT_TRUE(session.removeFiles({"p", "none"}));
    EXPECT_FALSE(std::filesystem::exists(piece("p")));
    EXPECT_EQ("outside data", readFile(m_dir.file("outside")));
    EXPECT_TRUE(session.end());
    EXPECT_EQ("", session.lastError());
}

}  // namespace
