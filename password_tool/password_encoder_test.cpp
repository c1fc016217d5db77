/*
 * Checks the encoder against the library's decoder and against one fixed ciphertext, then runs the
 * built tool as a child process. The encoder tests work in memory and with key files in temporary
 * directories. The tool tests go through a shell helper that feeds standard input from a file, and
 * judge the tool by its exit status and captured output.
 */
#include "password_encoder.h"

#include "child_process.h"
#include "password_key.h"
#include "passwordenc.h"
#include "process_exception.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

using vqktest_support::TempDir;
using vqktest_support::readFile;
using vqktest_support::runProgram;
using vqktest_support::writeFile;

namespace {

TEST(PasswordEncoderTest, RoundTripsThroughTheDecoder) {
    TempDir dir;
    const SecretBytes key = newPasswordKey();
    createPasswordKeyFile(dir.file("k"), key);
    // The lengths sit around block edges once the 4 length bytes are added: 11 gives 15 and one
    // fill byte, 12 gives exactly 16, 13 spills into a second block. 300 needs two bytes of the
    // length field. The last entry passes its size, 6, because the embedded zero would otherwise
    // end the string.
    const std::vector<std::string> passwords = {"", "p", std::string(11, 'a'), std::string(12, 'b'), std::string(13, 'c'),
                                                std::string(28, 'd'), std::string(300, 'e'), std::string("x\0y\xff:;", 6)};
    for (const std::string& password : passwords) {
        const std::string value = encodeEncryptedPassword(password, key);
        const std::size_t hexDigits = value.size() - std::string(g_EncryptedPasswordPrefix).size();
        EXPECT_EQ(0u, hexDigits % 32) << password.size();
        // The IV takes 32 digits and each cipher block another 32. Even the empty password fills
        // one block with its length and fill, hence at least 64.
        EXPECT_GE(hexDigits, 64u) << password.size();
        EXPECT_EQ(password, decodeEncryptedPassword(value.c_str(), dir.file("k")).view()) << password.size();
    }
}

TEST(PasswordEncoderTest, KnownIvGivesTheDocumentedLayout) {
    // With the IV known, the value decrypts to length 5, "abcde" and seven fill bytes of 5.
    SecretBytes key(16);
    SecretBytes iv(16);
    for (std::size_t i = 0; i < 16; ++i) {
        key[i] = static_cast<unsigned char>(i);
        iv[i] = static_cast<unsigned char>(0xF0 + i);
    }
    const std::string value = encodeEncryptedPassword("abcde", key, iv);
    // The ciphertext as an independent AES-128-CBC implementation makes it.
    EXPECT_EQ(std::string(g_EncryptedPasswordPrefix) + "f0fbc4e6cc98292e97520c3d294b5ac9" +
                  "9008ef6292d58d3cde284415219aa10a",
              value);
    TempDir dir;
    writeFile(dir.file("k"), formatPasswordKey(key));
    EXPECT_EQ("abcde", decodeEncryptedPassword(value.c_str(), dir.file("k")).view());
}

TEST(PasswordEncoderTest, EachEncryptionUsesAFreshIv) {
    const SecretBytes key = newPasswordKey();
    // Password and key are equal in both calls, so only the IV can make the values differ.
    EXPECT_NE(encodeEncryptedPassword("same", key), encodeEncryptedPassword("same", key));
    EXPECT_FALSE(newPasswordKey() == newPasswordKey());
}

TEST(PasswordEncoderTest, KeyFileIsPrivateAndNeverReplaced) {
    TempDir dir;
    const SecretBytes key = newPasswordKey();
    createPasswordKeyFile(dir.file("k"), key);
    struct stat info;
    ASSERT_EQ(0, ::stat(dir.file("k").c_str(), &info));
    // The mask drops the file type bits, leaving the permissions.
    EXPECT_EQ(0600u, info.st_mode & 0777);
    EXPECT_TRUE(readPasswordKeyFile(dir.file("k")) == key);
    // A different key is offered, so the read that follows would show a replaced file.
    EXPECT_THROW(createPasswordKeyFile(dir.file("k"), newPasswordKey()), process_exception);
    EXPECT_TRUE(readPasswordKeyFile(dir.file("k")) == key);
    EXPECT_THROW(createPasswordKeyFile(dir.file("no-dir/k"), key), process_exception);
}

// Runs the tool with standard input taken from `input`.
int runTool(const std::string& args, const std::string& input, std::string& output) {
    TempDir inputDir;
    writeFile(inputDir.file("in"), input);
    // The shell receives the tool's path as $0 and the input file as $1, so neither needs quoting.
    // The args text becomes part of the script, which is why callers put quotes around paths. With
    // exec the tool takes the shell's place and its exit status is the one returned.
    return runProgram("/bin/sh", {"-c", "exec \"$0\" " + args + " < \"$1\"", VQK_PASSWORD_TOOL, inputDir.file("in")},
                      output);
}

TEST(PasswordToolTest, CreatesKeyAndEncryptsStandardInput) {
    TempDir dir;
    const std::string keyFile = dir.file("password.key");
    std::string output;
    ASSERT_EQ(0, runTool("create-key '" + keyFile + "'", "", output)) << output;
    ASSERT_EQ(0, runTool("encrypt '" + keyFile + "'", "s3cret: pass;word\n", output)) << output;
    // Standard input is a file here, so no prompt is printed and the value starts at the first
    // character; the cut drops the line end after it.
    std::string value = output.substr(0, output.find('\n'));
    EXPECT_EQ("s3cret: pass;word", decodeEncryptedPassword(value.c_str(), keyFile).view());
    // The tool reads up to the newline and then drops one trailing carriage return, so input with
    // Windows line ends gives the same password.
    ASSERT_EQ(0, runTool("encrypt '" + keyFile + "'", "crlf\r\n", output)) << output;
    value = output.substr(0, output.find('\n'));
    EXPECT_EQ("crlf", decodeEncryptedPassword(value.c_str(), keyFile).view());
}

TEST(PasswordToolTest, HelpDescribesBothCommandsAndTheExitStatus) {
    std::string output;
    ASSERT_EQ(0, runTool("--help", "", output)) << output;
    for (const char* text : {"Usage: ", " create-key [KEY_FILE]", " encrypt [KEY_FILE]", "Exit status: 0 done"})
        EXPECT_NE(std::string::npos, output.find(text)) << text << "\n" << output;
}

TEST(PasswordToolTest, FailuresAreReported) {
    TempDir dir;
    std::string output;
    EXPECT_EQ(1, runTool("", "", output));
    EXPECT_NE(std::string::npos, output.find("Usage: ")) << output;
    EXPECT_EQ(1, runTool("frobnicate", "", output));
    // Status 1 stands for a bad command line, 2 for a command that was understood but failed.
    EXPECT_EQ(2, runTool("encrypt '" + dir.file("none.key") + "'", "pw\n", output));
    EXPECT_EQ("Failed to decode encrypted password: key file '" + dir.file("none.key") + "' could not be read\n",
              output);
    writeFile(dir.file("k"), "not a key");
    EXPECT_EQ(2, runTool("create-key '" + dir.file("k") + "'", "", output));
    EXPECT_EQ("not a key", readFile(dir.file("k")));
}

}  // namespace
