/*
 * Checks the call processor through its public calls: address and description building, error
 * texts, configuration reading, disk source work and tracing. The static helpers are tested on
 * plain values, while the rest runs on a fixture that writes a configuration file into a temporary
 * directory and points CONNECT_INFO at it. A test there writes the configuration first, then
 * builds a processor, sets its trace level if needed, and calls initialize before other
 * operations. Results are read back from three places: the exception text, the files in the source
 * directory and the trace file.
 */
#include "apicallprocessor.h"

#include "inifile.h"
#include "process_exception.h"
#include "proxy_operations.h"
#include "proxy_test_processor.h"
#include "sbt_test_support.h"
#include "temp_dir.h"
#include "tracing.h"
#include "failure_text.h"

#include <filesystem>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using sbt_test::CProxyTestProcessor;
using sbt_test::ScopedEnv;
using sbt_test::containsInOrder;
using sbt_test::traceEntries;
using vqktest_support::TempDir;
using vqktest_support::failureText;
using vqktest_support::readFile;
using vqktest_support::writeFile;

namespace {

TEST(BaseAddressTest, SchemeAndPortAreAddedWhereMissing) {
    struct Case {
        const char* value;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"relay.example", "https://relay.example:4411"},
        {"10.1.2.3", "https://10.1.2.3:4411"},
        {"relay.example:9000", "https://relay.example:9000"},
        {"https://relay.example", "https://relay.example"},
        {"http://relay.example:80", "http://relay.example:80"},
        {"httpd-host", "httpd-host:4411"},
        {"httpd-host:99", "httpd-host:99"},
        {"", "https://:4411"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, CApiCallProcessor::makeBaseAddress(c.value)) << c.value;
}

TEST(SetDescriptionTest, LongNamesAreCutTo63Characters) {
    const std::string prefix = "KV-Relay: ";
    // The prefix has 10 characters, so 10 + 53 = 63, the longest description that stays uncut.
    const std::string name53(53, 'n');  // description of exactly 63 characters
    EXPECT_EQ(prefix + name53, CApiCallProcessor::makeSetDescription(name53));
    // One character more gives 64, which is over the limit: the first 60 are kept and "..." brings
    // the result back to 63.
    const std::string name54(54, 'n');
    const std::string cut = CApiCallProcessor::makeSetDescription(name54);
    EXPECT_EQ((prefix + name54).substr(0, 60) + "...", cut);
    EXPECT_EQ(63u, cut.size());
    EXPECT_EQ(63u, CApiCallProcessor::makeSetDescription(std::string(500, 'x')).size());
    EXPECT_EQ("KV-Relay: ", CApiCallProcessor::makeSetDescription(""));
}

TEST(ErrorTest, TextIsCutTo999Characters) {
    const std::string text(2000, 'e');
    CApiCallProcessor::Error error("%s", text.c_str());
    EXPECT_EQ(text.substr(0, 999), error.what());
    // Percent signs in an argument must come through untouched; only the format string is
    // interpreted.
    EXPECT_STREQ("100% %s", CApiCallProcessor::Error("%s", "100% %s").what());
}

// A processor over a configuration file in a temporary directory.
class ProcessorTest : public ::testing::Test {
protected:
    // Disk source mode refuses a path that is not a directory, so it must exist before a test
    // initializes a processor.
    void SetUp() override { std::filesystem::create_directories(m_sSource); }
    void configure(const std::string& content) { writeFile(m_sConfig, content); }
    // Builds a fresh processor for each content, so no state of an earlier failure can reach the
    // next case.
    std::string initializeFailure(const std::string& content) {
        configure(content);
        CProxyTestProcessor processor(m_sTrace, CProxyOperations::installedProxyPath());
        return failureText([&] { processor.initialize(); });
    }

    // Must stay the first member: the paths below are initialised from it, in order of
    // declaration. For the same reason m_env comes after m_sConfig, whose characters it is given.
    TempDir m_dir;
    std::string m_sConfig = m_dir.file("sbt.conf");
    std::string m_sSource = m_dir.file("pieces");
    std::string m_sTrace = m_dir.file("trace.txt");
    ScopedEnv m_env{"CONNECT_INFO", m_sConfig.c_str()};
};

TEST_F(ProcessorTest, MissingConnectInfoIsReported) {
    // A null and an empty value must give the same text. The cast gives both list elements one
    // type, without which the loop's list would not compile.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        // Replaces the value set by the fixture for this pass only.
        ScopedEnv env("CONNECT_INFO", value);
        CProxyTestProcessor processor(m_sTrace, CProxyOperations::installedProxyPath());
        EXPECT_EQ("Environment variable 'CONNECT_INFO' not defined", failureText([&] { processor.initialize(); }));
    }
}

TEST_F(ProcessorTest, ConfigurationErrorsHaveTheirTexts) {
    struct Case {
        std::string content;
        std::string expected;
    };
    // Starts with the quote that closes the key name, so "Key 'User" + inFile reads: Key 'User'
    // not defined in file '...'.
    const std::string inFile = "' not defined in file '" + m_sConfig + "'";
    // Mandatory keys are reported one at a time in the order KV-Relay, User, Password, so each
    // content lacks just the key it names or has those before it. The lower and upper case
    // spellings show that keys are matched without regard to case. The trailing blank after "is
    // not a directory" belongs to the text.
    const std::vector<Case> cases = {
        {"Disk Source: " + m_sSource + "\nKV-Relay: host\n",
         "Configuration file '" + m_sConfig + "' defines both 'Disk Source' and 'KV-Relay'. Only one of them should be defined."},
        {"", "Key 'KV-Relay" + inFile},
        {"User: u\nPassword: p\n", "Key 'KV-Relay" + inFile},
        {"KV-Relay: host\n", "Key 'User" + inFile},
        {"KV-Relay: host\nUser: u\nBackup Set: s\n", "Key 'Password" + inFile},
        {"kv-relay: host\nuser: u\nPASSWORD: aes-128-cbc$\n",
         "Failed to decode encrypted password: hex data too short."},
        {"KV-Relay: host\nUser: u\nPassword: aes-128-cbc$" + std::string(64, '0') + "\nPassword Key File: " +
             m_dir.file("none.key") + "\n",
         "Failed to decode encrypted password: key file '" + m_dir.file("none.key") + "' could not be read"},
        {"Disk Source: " + m_dir.file("missing") + "\n", "Path '" + m_dir.file("missing") + "' is not a directory "},
        {"KV-Relay: host\nUser: u\nPassword: p\nVerify Certificate: maybe\n",
         "Key 'Verify Certificate' in file '" + m_sConfig + "' must be yes or no"},
        {"KV-Relay: host\nUser: u\nPassword: p\nverify certificate:\n",
         "Key 'Verify Certificate' in file '" + m_sConfig + "' must be yes or no"},
        {"KV-Relay: host\nUser: u\nPassword: p\nVerify Certificate: yess\n",
         "Key 'Verify Certificate' in file '" + m_sConfig + "' must be yes or no"},
        {"KV-Relay: host\nUser: u\nPassword: p\nVerify Certificate: 0\n",
         "Key 'Verify Certificate' in file '" + m_sConfig + "' must be yes or no"},
        // The mandatory keys are checked first.
        {"KV-Relay: host\nPassword: p\nVerify Certificate: maybe\n", "Key 'User" + inFile},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, initializeFailure(c.content)) << c.content;
}

TEST_F(ProcessorTest, MissingConfigurationFileReportsTheFirstKey) {
    // An absent file gives the same text as an empty one, with its own path in it; there is no
    // separate message for a file that cannot be opened.
    ScopedEnv env("CONNECT_INFO", m_dir.file("absent.conf").c_str());
    CProxyTestProcessor processor(m_sTrace, CProxyOperations::installedProxyPath());
    EXPECT_EQ("Key 'KV-Relay' not defined in file '" + m_dir.file("absent.conf") + "'",
              failureText([&] { processor.initialize(); }));
}

TEST_F(ProcessorTest, KvRelayModeFailsWhenTheProxyCannotStart) {
    // All mandatory keys are present, so the failure can only come from starting the proxy and not
    // from the configuration checks.
    configure("KV-Relay: 127.0.0.1:1\nUser: u\nPassword: p\nBackup Set: s\n");
    // A processor whose proxy program is not installed.
    CProxyTestProcessor processor(m_sTrace, m_dir.file("not-installed/vqk_ora_sbt_proxy"));
    // The fork itself can succeed here; it is the exec in the child that fails. The parent then
    // gets no matching revision from GetExecutorVersion, so InitializeProxy calls End and returns
    // false.
    EXPECT_THROW(processor.initialize(), CApiCallProcessor::Error);
    // With no proxy started, GetErrorMessage returns this fixed text without touching the pipe.
    EXPECT_EQ("Failed to Initialize the Proxy.", processor.GetErrorMessage());
    // End has cleared the open flag that this reports.
    EXPECT_FALSE(processor.isProxyInitialized());
}

TEST(ProxyLocationTest, ProxyIsStartedFromTheInstallationDirectory) {
    // proxyPath appends the program's name to this directory, so a wrong value would make KV-Relay
    // sessions look for the proxy in the wrong place.
    EXPECT_EQ(VQK_INSTALL_DIR, where_am_i_libvqk_ora_sbt());
}

TEST_F(ProcessorTest, DiskSourceNeedsNoOtherKeys) {
    // The TLS keys belong to KV-Relay mode and are not read here.
    configure("disk source: " + m_sSource + "\nVerify Certificate: maybe\n");
    CProxyTestProcessor processor(m_sTrace, CProxyOperations::installedProxyPath());
    EXPECT_NO_THROW(processor.initialize());
    EXPECT_FALSE(processor.isProxyInitialized());
    processor.end();
}

TEST_F(ProcessorTest, DiskSourceRefusesBackup) {
    configure("Disk Source: " + m_sSource + "\n");
    CProxyTestProcessor processor(m_sTrace, CProxyOperations::installedProxyPath());
    processor.initialize();
    char block[16] = {};
    EXPECT_EQ("Disk source interface does not support data backup",
              failureText([&] { processor.startbackup("p", 16, 0); }));
    // write refuses on its own account, not merely because no backup was started.
    EXPECT_EQ("Disk source interface does not support data backup", failureText([&] { processor.write(block); }));
    // The refusal must come before a file is created for the piece.
    EXPECT_FALSE(std::filesystem::exists(m_sSource + "/p"));
}

TEST_F(ProcessorTest, DiskSourceRestoresListsAndRemoves) {
    // 20 bytes read in blocks of 16 give one full block and a rest of 4.
    writeFile(m_sSource + "/a", std::string(20, 'a'));
    writeFile(m_sSource + "/b", "b");
    configure("Disk Source: " + m_sSource + "\n");
    CProxyTestProcessor processor(m_sTrace, CProxyOperations::installedProxyPath());
    processor.initialize();

    char block[16];
    processor.startrestore("a", sizeof block);
    EXPECT_EQ(16u, processor.getTransferBlockSize());
    EXPECT_TRUE(processor.read(block));
    EXPECT_EQ(std::string(16, 'a'), std::string(block, 16));
    // The short last block still counts as a successful read; its 4 bytes are followed by 12 zero
    // bytes, so nothing of the previous block remains.
    EXPECT_TRUE(processor.read(block));
    EXPECT_EQ(std::string(4, 'a') + std::string(12, '\0'), std::string(block, 16));
    processor.close(false);

    // Duplicates are merged; an empty name ends the list.
    const char* names[] = {"b", "x", "a", "b", "", "c", nullptr};
    // The repeated "b" is listed once, and "c" is never looked up because it stands behind the
    // empty name. The result comes out sorted, not in request order.
    const sbtbfinfo* info = processor.getFilesInfo(const_cast<char**>(names));
    std::vector<std::string> listed;
    // The array carries no length; the entry with the end code is its only limit.
    for (; info->code != SBT_BFINFO_END; ++info) {
        if (info->code == SBT_BFINFO_NAME)
            listed.push_back(static_cast<const char*>(info->value));
        // A not-found entry follows the name entry it belongs to, so the last listed name is the
        // one to mark.
        if (info->code == SBT_BFINFO_NOT_FOUND)
            listed.back() += " missing";
    }
    EXPECT_EQ((std::vector<std::string>{"a", "b", "x missing"}), listed);

    // "x" does not exist, and removing it must not make the call fail.
    const char* removals[] = {"a", "x", nullptr};
    processor.remove_files(const_cast<char**>(removals));
    EXPECT_FALSE(std::filesystem::exists(m_sSource + "/a"));
    EXPECT_TRUE(std::filesystem::exists(m_sSource + "/b"));
    processor.end();
}

TEST_F(ProcessorTest, RemovalListWithAnUnsafeNameDeletesNothing) {
    writeFile(m_sSource + "/a", "a");
    // Lies one level above the source directory, exactly where "../victim" leads, so a name that
    // got through would delete a real file.
    writeFile(m_dir.file("victim"), "v");
    configure("Disk Source: " + m_sSource + "\n");
    CProxyTestProcessor processor(m_sTrace, CProxyOperations::installedProxyPath());
    processor.initialize();
    const char* removals[] = {"a", "../victim", nullptr};
    EXPECT_EQ("Invalid backup piece name '../victim'",
              failureText([&] { processor.remove_files(const_cast<char**>(removals)); }));
    // "a" is valid and stands first in the list, yet it must survive: one bad name refuses the
    // whole request.
    EXPECT_TRUE(std::filesystem::exists(m_sSource + "/a"));
    EXPECT_EQ("v", readFile(m_dir.file("victim")));
}

TEST_F(ProcessorTest, EntryAndExitLinesAtLevelOne) {
    configure("Disk Source: " + m_sSource + "\n");
    {
        // The inner block ends the processor before the trace is read, as the last two expected
        // entries are written by its destructor.
        CProxyTestProcessor processor(m_sTrace, CProxyOperations::installedProxyPath());
        processor.setTraceLevel(1);
        processor.initialize();
        processor.end();
    }
    EXPECT_TRUE(containsInOrder(traceEntries(m_sTrace),
                                {"CApiCallProcessor::initialize: ENTER", "CApiCallProcessor::load_config: '" + m_sConfig + "'",
                                 "CApiCallProcessor::initialize: LEAVE", "CApiCallProcessor::end: ENTER",
                                 "CApiCallProcessor::end: LEAVE", "~CApiCallProcessor: ENTER", "~CApiCallProcessor: LEAVE"}))
        << readFile(m_sTrace);
}

TEST_F(ProcessorTest, LevelsOtherThanOneAndTwoTraceNothing) {
    configure("Disk Source: " + m_sSource + "\n");
    // The level is compared as a whole number, not as a set of bits: 3 does not combine levels 1
    // and 2, and a value with all bits set traces nothing either.
    for (std::uint64_t level : {0ull, 3ull, ~0ull}) {
        CProxyTestProcessor processor(m_sTrace, CProxyOperations::installedProxyPath());
        processor.setTraceLevel(level);
        processor.initialize();
        processor.end();
    }
    // One entry from one of the three runs would have created the file.
    EXPECT_FALSE(std::filesystem::exists(m_sTrace));
}

TEST_F(ProcessorTest, CatalogueRequestsAreTracedAtLevelTwo) {
    configure("Disk Source: " + m_sSource + "\n");
    CProxyTestProcessor processor(m_sTrace, CProxyOperations::installedProxyPath());
    processor.setTraceLevel(2);
    processor.initialize();
    // Deliberately unsorted: the entries must appear in the order of the request, although the
    // listing itself is sorted.
    const char* names[] = {"q", "p", nullptr};
    processor.getFilesInfo(const_cast<char**>(names));
    EXPECT_TRUE(containsInOrder(traceEntries(m_sTrace),
                                {"sbtinfo2: request for file 'q'", "sbtinfo2: request for file 'p'"}))
        << readFile(m_sTrace);
}

TEST_F(ProcessorTest, TraceFailuresRaiseExceptInTheDestructor) {
    configure("Disk Source: " + m_sSource + "\n");
    // The directory does not exist, so the trace file cannot be opened.
    const std::string badTrace = m_dir.file("no-dir/trace.txt");
    // Held by pointer so that the destructor can be run inside an expectation below.
    auto processor = std::make_unique<CProxyTestProcessor>(badTrace, CProxyOperations::installedProxyPath());
    processor->setTraceLevel(1);
    const std::string failure = failureText([&] { processor->initialize(); });
    // Position 0 means the text begins with this; what follows it is left open.
    EXPECT_EQ(0u, failure.find("Failed to trace to '" + badTrace + "'")) << failure;
    // The destructor traces at level 1 too and meets the same failure. It has to swallow it, since
    // an exception leaving a destructor would normally terminate the host process.
    EXPECT_NO_THROW(processor.reset());
}

}  // namespace
