/*
 * Runs the configuration reader over real files in a temporary directory and checks the result
 * through has_key and get. Small texts with their expected pairs form a table that one
 * parameterised test walks through. Separate tests cover what such a table cannot express: lookup
 * in another letter case, a missing key, file or directory, values longer than a chunk, arbitrary
 * bytes, and two files read into one reader.
 */
#include "inifile.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using vqktest_support::TempDir;
using vqktest_support::writeFile;

namespace {

using Pairs = std::map<std::string, std::string>;

// Reads a file of the given content and returns the requested keys' values.
class IniFileTest : public ::testing::Test {
protected:
    CIniFileReader readContent(const std::string& content) {
        writeFile(m_dir.file("conf.ini"), content);
        CIniFileReader reader;
        reader.read(m_dir.file("conf.ini"));
        return reader;
    }
    TempDir m_dir;
};

struct SyntaxCase {
    // Also becomes the suffix of the test's name through the lambda that ends the table, so it
    // must be unique and hold only letters, digits and underscores.
    const char* name;
    std::string content;
    Pairs expected;            // keys that must be present with these values
    std::vector<std::string> absent;  // keys that must not be present
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SyntaxCase& c, std::ostream* os) {
    *os << c.name;
}

class IniSyntaxTest : public IniFileTest, public ::testing::WithParamInterface<SyntaxCase> {};

TEST_P(IniSyntaxTest, ParsesAsExpected) {
    const SyntaxCase& c = GetParam();
    CIniFileReader reader = readContent(c.content);
    for (const auto& pair : c.expected) {
        // An ASSERT, because get() throws for a missing key and the exception would hide which key
        // it was.
        ASSERT_TRUE(reader.has_key(pair.first.c_str())) << "key '" << pair.first << "'";
        EXPECT_EQ(pair.second, reader.get(pair.first.c_str())) << "key '" << pair.first << "'";
    }
    for (const auto& key : c.absent)
        EXPECT_FALSE(reader.has_key(key.c_str())) << "key '" << key << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, IniSyntaxTest,
    ::testing::Values(
        SyntaxCase{"simple", "User: alice\nPassword: secret\n", {{"User", "alice"}, {"Password", "secret"}}, {}},
        SyntaxCase{"escaped_semicolon_and_comment", "k: ab\\;c ;note\n", {{"k", "ab;c"}}, {}},
        SyntaxCase{"escaped_blanks_kept", "k:  \\ x\\ \n", {{"k", " x "}}, {}},
        SyntaxCase{"final_line_without_line_end", "a: 1\nb: 2", {{"a", "1"}, {"b", "2"}}, {}},
        SyntaxCase{"line_without_colon_ignored", "justakey\n;comment: x\nk: v\n", {{"k", "v"}},
                   {"justakey", ";comment", "comment"}},
        SyntaxCase{"crlf_line_ends", "a: 1\r\nb: 2\r\n", {{"a", "1"}, {"b", "2"}}, {}},
        SyntaxCase{"lone_cr_line_ends", "a: 1\rb: 2", {{"a", "1"}, {"b", "2"}}, {}},
        SyntaxCase{"value_with_colons", "KV-Relay: https://host:4411\n", {{"KV-Relay", "https://host:4411"}}, {}},
        SyntaxCase{"last_value_wins", "k: first\nK: second\n", {{"k", "second"}}, {}},
        SyntaxCase{"empty_key", ": value\n", {{"", "value"}}, {}},
        SyntaxCase{"empty_value", "k:\n", {{"k", ""}}, {}},
        SyntaxCase{"tabs_trimmed", "\tk\t:\tv\t\n", {{"k", "v"}}, {}},
        SyntaxCase{"double_backslash", "k: a\\\\b\n", {{"k", "a\\b"}}, {}},
        SyntaxCase{"backslash_at_end_dropped", "k: ab\\", {{"k", "ab"}}, {}},
        SyntaxCase{"backslash_before_line_end", "k: ab\\\nx: y\n", {{"k", "ab"}, {"x", "y"}}, {}},
        SyntaxCase{"escaped_colon_in_key", "a\\:b: v\n", {{"a:b", "v"}}, {"a"}},
        SyntaxCase{"escape_in_key_before_line_end", "a\\\nk: v\n", {{"k", "v"}}, {}},
        SyntaxCase{"comment_line_with_colon", "; k: v\n", {}, {"k", " k"}},
        SyntaxCase{"blanks_around_key", "  Backup Set  :  Daily Set  \n", {{"Backup Set", "Daily Set"}}, {}}),
    [](const ::testing::TestParamInfo<SyntaxCase>& info) { return std::string(info.param.name); });

TEST_F(IniFileTest, KeysAreCaseInsensitive) {
    CIniFileReader reader = readContent("User: alice\n");
    EXPECT_TRUE(reader.has_key("USER"));
    EXPECT_TRUE(reader.has_key("user"));
    EXPECT_STREQ("alice", reader.get("uSeR"));
}

TEST_F(IniFileTest, MissingKeyRaisesWithItsName) {
    CIniFileReader reader = readContent("User: alice\n");
    try {
        reader.get("Backup Set");
        FAIL() << "no exception";
    } catch (const file_read_exception& e) {
        EXPECT_STREQ("INI Key 'Backup Set' could not be found", e.what());
    }
}

TEST_F(IniFileTest, MissingFileReadsAsEmpty) {
    CIniFileReader reader;
    EXPECT_NO_THROW(reader.read(m_dir.file("no-such-file")));
    EXPECT_FALSE(reader.has_key("User"));
}

TEST_F(IniFileTest, DirectoryFailsWithOsError) {
    CIniFileReader reader;
    try {
        // On Linux a directory can be opened for reading and only the read fails, with EISDIR.
        // This reaches the failure raised while reading, which is not silent like a failure to
        // open.
        reader.read(m_dir.path());
        FAIL() << "no exception";
    } catch (const file_read_exception& e) {
        EXPECT_EQ("Failed to read from '" + m_dir.path() + "'. O/S error: Is a directory", std::string(e.what()));
    }
}

TEST_F(IniFileTest, LinesLongerThanOneChunkAreWhole) {
    // Values spanning several 1024-byte chunks, with a line end right on a
    // chunk boundary.
    const std::string longValue(5000, 'v');
    std::string content = "a: " + longValue + "\n";
    // The first line takes 3 + 5000 + 1 = 5004 bytes. 6144 - 5004 - 1 = 1139 semicolons follow as
    // a comment line, and its line end is byte 6144, the last of the sixth chunk. The key b then
    // starts a new chunk.
    content += std::string(1024 * 6 - content.size() - 1, ';') + "\n";
    content += "b: x";
    CIniFileReader reader = readContent(content);
    EXPECT_EQ(longValue, reader.get("a"));
    EXPECT_STREQ("x", reader.get("b"));
}

TEST_F(IniFileTest, BinaryBytesNeverBreakTheReader) {
    std::string content;
    for (int round = 0; round < 64; ++round) {
        // 37 shares no factor with 256, so each round yields all 256 byte values once; 64 rounds
        // make 16384 bytes.
        for (int byte = 0; byte < 256; ++byte)
            content += static_cast<char>((byte * 37 + round) & 0xFF);
    }
    // The leading line end closes whatever key, comment or escape the bytes left open, so User
    // starts on a fresh line.
    content += "\nUser: bob\n";
    CIniFileReader reader = readContent(content);
    EXPECT_STREQ("bob", reader.get("User"));
}

TEST_F(IniFileTest, LaterFileAddsAndReplaces) {
    writeFile(m_dir.file("one"), "a: 1\nb: 2\n");
    // "B" must replace "b" although the case differs, and "c: 4" has no line end, so the pair must
    // be stored when the file ends.
    writeFile(m_dir.file("two"), "B: 3\nc: 4");
    CIniFileReader reader;
    reader.read(m_dir.file("one"));
    reader.read(m_dir.file("two"));
    EXPECT_STREQ("1", reader.get("a"));
    EXPECT_STREQ("3", reader.get("b"));
    EXPECT_STREQ("4", reader.get("c"));
}

}  // namespace
