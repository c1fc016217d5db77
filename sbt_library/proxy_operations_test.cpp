// The proxy session under a call processor, against a stand-in proxy
// program: the exchanges on the pipes, the proxy's start and revision check,
// and how failures surface.
#include "proxy_operations.h"

#include "apicallprocessor.h"

#include "context_wrappers.h"
#include "data_pipe_accessor.h"
#include "pipe_protocol.h"
#include "process_exception.h"
#include "proxy_test_processor.h"
#include "sbt_test_support.h"
#include "temp_dir.h"
#include "transfer_limits.h"
#include "failure_text.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using sbt_test::ScopedEnv;
using TestProcessor = sbt_test::CProxyTestProcessor;
using sbt_test::containsInOrder;
using sbt_test::traceEntries;
using vqktest_support::TempDir;
using vqktest_support::failureText;
using vqktest_support::readFile;
using vqktest_support::writeFile;

namespace {

// The trace line of a proxy that answered the revision query with `got`.
std::string revisionMismatchTrace(std::int32_t got) {
    // Must match the library's trace entry letter for letter, so a change to either text has to be
    // made in both. A proxy that gave no answer shows up as got:0, which is how the test with no
    // proxy program uses it.
    return "CApiCallProcessor::InitializeProxy SBT COMMANDER VERSION MISSMATCH expected:" +
           std::to_string(pipe_protocol::kProxyRevision) + " got:" + std::to_string(got);
}

// Splits at newlines and keeps inner empty lines, but a final newline adds no empty entry:
// "a\nb\n" gives {"a", "b"} and empty text gives an empty vector. The exact request lists below
// depend on that.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // For a last line without a newline, end is npos and the count becomes huge; substr cuts
        // it at the end of the text, and the loop then stops before npos + 1 could wrap to 0.
        result.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return result;
}

class ProxyProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The password holds a plain and an escaped semicolon; the set-up test expects just the
        // part before the first semicolon to reach the proxy. The set name contains a space, which
        // has to survive.
        writeFile(m_sConfig, "KV-Relay: relay.example\nUser: rman\nPassword: pw;secret\\;x\nBackup Set: Daily Set\n");
    }
    // Builds the processor without starting a session, so that a test can catch what initialize()
    // throws. The trace level is set here because the set-up itself is already traced.
    std::unique_ptr<TestProcessor> makeProcessor(std::uint64_t level = 0, const std::string& proxy = VQK_FAKE_PROXY) {
        auto processor = std::make_unique<TestProcessor>(m_sTrace, proxy);
        processor->setTraceLevel(level);
        return processor;
    }
    // Keeps the pid outside the processor, because several tests need it after the processor is
    // destroyed or its proxy has died.
    std::unique_ptr<TestProcessor> startSession(std::uint64_t level = 0) {
        auto processor = makeProcessor(level);
        processor->initialize();
        m_nProxyPid = processor->getPID();
        return processor;
    }
    // Destroys the processor and waits until the proxy has ended.
    void finish(std::unique_ptr<TestProcessor>& processor) {
        // The pid has to be read before reset() destroys the processor. Waiting for the proxy's
        // exit ensures that its log is complete, including the closing "eof" line; if the
        // destructor has reaped it already, waitpid simply returns an error. The check for a
        // positive pid matters because waitpid treats 0 and negative values as groups of children.
        const int pid = processor->getPID();
        processor.reset();
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
    }
    // Complete only once the proxy has ended, so tests that compare the end of the log call
    // finish() first.
    std::vector<std::string> requests() { return lines(readFile(m_sLog)); }
    // The requests a whole session sends when these keys follow a minimal
    // configuration.
    std::vector<std::string> sessionRequestsWithKeys(const std::string& keys) {
        // Empties the log so that index 0 is this session's first request; callers run several
        // sessions in one test and address the lines by position.
        writeFile(m_sLog, "");
        writeFile(m_sConfig, "KV-Relay: r\nUser: u\nPassword: p\nBackup Set: s\n" + keys);
        auto processor = startSession();
        finish(processor);
        return requests();
    }

    // Declared first because members are initialised in this order: the paths need the directory
    // and the environment entries need the paths. Destruction runs backwards, so the directory
    // goes last.
    TempDir m_dir;
    std::string m_sConfig = m_dir.file("sbt.conf");
    std::string m_sTrace = m_dir.file("trace.txt");
    std::string m_sLog = m_dir.file("proxy.log");
    ScopedEnv m_connectInfo{"CONNECT_INFO", m_sConfig.c_str()};
    ScopedEnv m_proxyLog{"FAKE_PROXY_LOG", m_sLog.c_str()};
    // Set by startSession(); it stays 0 in tests that call makeProcessor() themselves.
    int m_nProxyPid = 0;
};

// Compares the complete request list, so an extra, lost or reordered request fails the test. Level
// 2 is used because the log-on request must hand the trace level and file on to the proxy.
TEST_F(ProxyProcessorTest, SessionSetUpSendsAddressesCredentialsAndSet) {
    auto processor = startSession(2);
    EXPECT_TRUE(processor->isProxyInitialized());
    EXPECT_GT(processor->getPID(), 0);
    processor->end();
    finish(processor);
    // The bare host name from the configuration is expanded with a scheme and port 4411, and the
    // private address adds a path to that. With no keys for them, the proxy gets no CA file,
    // verification on and 900 seconds. end() sends an aborting close before SbtEnd, and "eof"
    // follows when the pipes close.
    EXPECT_EQ((std::vector<std::string>{
                  "SbtExecRevision", "SbtTlsSettings ca= verify=1", "SbtTransportSettings reply_timeout=900",
                  "SbtProxyInitialize level=2 trace=" + m_sTrace +
                      " private=https://relay.example:4411/private base=https://relay.example:4411 version=1.0"
                      " user=rman password=pw",
                  "SbtListEraseCheck Daily Set " + m_sConfig, "SbtGetSetName", "SbtClose abort=1", "SbtEnd", "eof"}),
              requests());
    // Checks relative order only: unlike the exact request list above, this comparison accepts
    // other entries around the expected ones.
    EXPECT_TRUE(containsInOrder(traceEntries(m_sTrace),
                                {"CApiCallProcessor::initialize: ENTER", "CApiCallProcessor::SbtProxyinitialize",
                                 "CApiCallProcessor::InitializeProxy ENTER",
                                 "CApiCallProcessor::InitializeProxy Creating PIPE",
                                 "CApiCallProcessor::InitializeProxy Opening PIPE",
                                 "CApiCallProcessor::InitializeProxy PIPE Ready",
                                 "CApiCallProcessor::SbtProxyinitialize send all, waiting",
                                 "CApiCallProcessor::SbtProxyinitialize received bool result",
                                 "CApiCallProcessor::initialize: LEAVE"}))
        << readFile(m_sTrace);
}

// Covers a restore to its end and a second one in the same session. An aborting close precedes
// each start request, even after the clean close(false), hence abort=0 followed directly by
// abort=1 in the expected list.
TEST_F(ProxyProcessorTest, RestoreMovesWholeBlocksUntilTheEnd) {
    auto processor = startSession();
    std::vector<char> block(4096, 'x');
    processor->startrestore("piece_a", block.size());
    for (char expected : {'\x01', '\x02'}) {
        ASSERT_TRUE(processor->read(block.data()));
        EXPECT_EQ(std::string(4096, expected), std::string(block.data(), block.size()));
    }
    // End of data is a plain false, not an exception; the failing reads further down throw
    // instead.
    EXPECT_FALSE(processor->read(block.data()));
    processor->close(false);
    processor->startrestore("piece_b", 512);
    finish(processor);
    EXPECT_TRUE(containsInOrder(requests(), {"SbtClose abort=1", "SbtStartRestore piece_a 4096", "SbtReadBuffer",
                                             "SbtReadBuffer", "SbtReadBuffer", "SbtClose abort=0", "SbtClose abort=1",
                                             "SbtStartRestore piece_b 512", "eof"}));
}

// The fill value 7 comes back as first=7 in the log, which shows that block content reached the
// proxy. 1000 is the block size, 77 the maximum size, and close(false) becomes abort=0, the
// commit.
TEST_F(ProxyProcessorTest, BackupSendsBlocksAndCommits) {
    auto processor = startSession();
    std::vector<char> block(1000, '\x07');
    processor->startbackup("piece_w", block.size(), 77);
    processor->write(block.data());
    processor->close(false);
    finish(processor);
    EXPECT_TRUE(containsInOrder(requests(), {"SbtClose abort=1", "SbtStartBackup piece_w 1000 77",
                                             "SbtWriteBuffer count=1000 first=7", "SbtClose abort=0"}));
}

TEST_F(ProxyProcessorTest, CatalogueSendsSortedNamesAndLabelsFoundOnes) {
    // The 70-character set name makes the label too long, so that its shortening is tested along
    // with the catalogue.
    writeFile(m_sConfig, "KV-Relay: r\nUser: u\nPassword: p\nBackup Set: " + std::string(70, 'S') + "\n");
    auto processor = startSession();
    // Unsorted and with f1 twice: the names travel as a std::set, so the request reads f1,m1,m2.
    // The name f9, behind the blank entry, is expected in neither the request nor the result.
    const char* names[] = {"m2", "f1", "m1", "f1", "", "f9", nullptr};
    const sbtbfinfo* info = processor->getFilesInfo(const_cast<char**>(names));
    // "KV-Relay: " has 10 characters, so with 70 more the label would be 80 long. The first 60 are
    // kept, that is the prefix and 50 times S, and three dots make it 63.
    const std::string label = ("KV-Relay: " + std::string(70, 'S')).substr(0, 60) + "...";
    // The found f1 takes five entries: its name, three numbers and the label. The names not found,
    // m1 and m2, take two each, the name and an 8, and 9999 closes the array: 5 + 2 + 2 + 1 = 10.
    // This is why m1 is at index 5 and m2 at index 7.
    const std::vector<std::uint64_t> codes = {1, 2, 6, 7, 5, 1, 8, 1, 8, 9999};
    // Stops at the first wrong code, because the casts below are valid only if each entry has the
    // expected kind of value.
    for (std::size_t i = 0; i < codes.size(); ++i)
        ASSERT_EQ(codes[i], info[i].code) << i;
    EXPECT_STREQ("f1", static_cast<const char*>(info[0].value));
    EXPECT_EQ(1u, *static_cast<const std::uint64_t*>(info[1].value));
    EXPECT_EQ(1u, *static_cast<const std::uint64_t*>(info[2].value));
    EXPECT_EQ(2u, *static_cast<const std::uint64_t*>(info[3].value));
    EXPECT_EQ(label, static_cast<const char*>(info[4].value));
    EXPECT_STREQ("m1", static_cast<const char*>(info[5].value));
    EXPECT_STREQ("m2", static_cast<const char*>(info[7].value));

    // Given in reverse order to show that removals are sorted as well: the proxy receives a,z,
    // after an aborting close.
    const char* removals[] = {"z", "a", nullptr};
    processor->remove_files(const_cast<char**>(removals));
    finish(processor);
    EXPECT_TRUE(containsInOrder(requests(), {"SbtGetFilesInfo f1,m1,m2", "SbtClose abort=1", "SbtRemoveFiles a,z"}));
}

TEST_F(ProxyProcessorTest, SetUpFailuresCarryTheProxysText) {
    {
        // Limited to this block, so the sessions after it run with the mode removed.
        ScopedEnv mode("FAKE_PROXY_MODE", "logon_fail");
        auto processor = makeProcessor();
        EXPECT_EQ("Logon refused", failureText([&] { processor->initialize(); }));
    }
    writeFile(m_sConfig, "KV-Relay: r\nUser: u\nPassword: p\nBackup Set: missing\n");
    {
        auto processor = makeProcessor();
        EXPECT_EQ("Backup set 'missing' not found", failureText([&] { processor->initialize(); }));
    }
    // Without the key the set-up fails, but only after the proxy was started, so the pipes are
    // still open at the end. A bad value for the reply timeout or the verification is refused
    // before any start.
    writeFile(m_sConfig, "KV-Relay: r\nUser: u\nPassword: p\n");
    auto processor = makeProcessor();
    EXPECT_EQ("INI Key 'Backup Set' could not be found", failureText([&] { processor->initialize(); }));
    EXPECT_TRUE(processor->isProxyInitialized());
}

TEST_F(ProxyProcessorTest, TlsSettingsReachTheProxyBetweenRevisionAndLogOn) {
    struct Case {
        std::string keys;
        std::string expected;
    };
    // Key names and yes/no are matched without regard to case, a CA File key without a value
    // counts as no file, a path keeps its inner space, and of a repeated key the last one counts.
    const std::vector<Case> cases = {
        {"", "SbtTlsSettings ca= verify=1"},
        {"CA File:\n", "SbtTlsSettings ca= verify=1"},
        {"CA File: /etc/vqk/relay ca.pem\n", "SbtTlsSettings ca=/etc/vqk/relay ca.pem verify=1"},
        {"Verify Certificate: YES\n", "SbtTlsSettings ca= verify=1"},
        {"Verify Certificate: No\n", "SbtTlsSettings ca= verify=0"},
        {"ca file: /ca.pem\nVERIFY CERTIFICATE: nO\n", "SbtTlsSettings ca=/ca.pem verify=0"},
        {"Verify Certificate: no\nVerify Certificate: yes\n", "SbtTlsSettings ca= verify=1"},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> sent = sessionRequestsWithKeys(c.keys);
        // Ends the test before sent[3] is indexed if the session stopped early.
        ASSERT_GE(sent.size(), 4u) << c.keys;
        EXPECT_EQ("SbtExecRevision", sent[0]) << c.keys;
        EXPECT_EQ(c.expected, sent[1]) << c.keys;
        // rfind with position 0 can match only at the start, so 0 means that the request begins
        // with this text; the rest of the line is of no interest here.
        EXPECT_EQ(0u, sent[3].rfind("SbtProxyInitialize level=", 0)) << c.keys << sent[3];
    }
}

TEST_F(ProxyProcessorTest, TheReplyTimeoutReachesTheProxyBeforeTheLogOn) {
    struct Case {
        std::string keys;
        std::string expected;
    };
    // Blanks around the number are ignored, leading zeros do not make it octal (007 is 7), and
    // 2147483647, the largest 32-bit signed value, is still accepted.
    const std::vector<Case> cases = {
        {"", "SbtTransportSettings reply_timeout=900"},
        {"Reply Timeout: 0\n", "SbtTransportSettings reply_timeout=0"},
        {"reply timeout:   30  \n", "SbtTransportSettings reply_timeout=30"},
        {"REPLY TIMEOUT: 007\n", "SbtTransportSettings reply_timeout=7"},
        {"Reply Timeout: 2147483647\n", "SbtTransportSettings reply_timeout=2147483647"},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> sent = sessionRequestsWithKeys(c.keys);
        ASSERT_GE(sent.size(), 4u) << c.keys;
        EXPECT_EQ(0u, sent[1].rfind("SbtTlsSettings ", 0)) << c.keys << sent[1];
        EXPECT_EQ(c.expected, sent[2]) << c.keys;
        EXPECT_EQ(0u, sent[3].rfind("SbtProxyInitialize level=", 0)) << c.keys << sent[3];
    }
}

TEST_F(ProxyProcessorTest, ABadReplyTimeoutStartsNoProxy) {
    // Signs, letters, fractions, units and inner blanks are refused, even "+5". 2147483648 is one
    // above the limit, and the last value does not fit 64 bits either, so a conversion that wraps
    // around or clips would be caught.
    for (const char* value : {"-1", "abc", "1.5", "", "+5", "5s", "1 0", "2147483648", "99999999999999999999999"}) {
        SCOPED_TRACE(value);
        writeFile(m_sConfig,
                  std::string("KV-Relay: r\nUser: u\nPassword: p\nBackup Set: s\nReply Timeout: ") + value + "\n");
        auto processor = makeProcessor();
        EXPECT_EQ("Key 'Reply Timeout' in file '" + m_sConfig + "' must be a number of seconds from 0 to 2147483647",
                  failureText([&] { processor->initialize(); }));
        // The value is checked before the proxy starts: no open pipe, no pid and not even a
        // revision query in the log.
        EXPECT_FALSE(processor->isProxyInitialized());
        EXPECT_EQ(0, processor->getPID());
        EXPECT_EQ("", readFile(m_sLog));
    }
}

TEST_F(ProxyProcessorTest, ARefusedReplyTimeoutFailsTheSetUpBeforeTheLogOn) {
    ScopedEnv mode("FAKE_PROXY_MODE", "transport_fail");
    auto processor = makeProcessor(1);
    EXPECT_EQ("Reply timeout refused", failureText([&] { processor->initialize(); }));
    finish(processor);
    // After the refusal the library asks for the error text and sends nothing more. Destroying the
    // processor then just closes the pipes: no SbtClose or SbtEnd goes out for a session that was
    // never logged on.
    EXPECT_EQ((std::vector<std::string>{"SbtExecRevision", "SbtTlsSettings ca= verify=1",
                                        "SbtTransportSettings reply_timeout=900", "GetErrStr", "eof"}),
              requests());
}

TEST_F(ProxyProcessorTest, RefusedTlsSettingsFailTheSetUpBeforeTheLogOn) {
    ScopedEnv mode("FAKE_PROXY_MODE", "tls_fail");
    auto processor = makeProcessor(1);
    // Catches the exception itself, which pins down its type as well as its text.
    try {
        processor->initialize();
        FAIL() << "no exception";
    } catch (const CApiCallProcessor::Error& e) {
        EXPECT_STREQ("CA file could not be read", e.what());
    }
    finish(processor);
    // One request shorter than with a refused timeout: the TLS settings come first, so the
    // transport settings are not sent any more.
    EXPECT_EQ((std::vector<std::string>{"SbtExecRevision", "SbtTlsSettings ca= verify=1", "GetErrStr", "eof"}),
              requests());
}

TEST_F(ProxyProcessorTest, BadVerifyValueStartsNoProxy) {
    writeFile(m_sConfig, "KV-Relay: r\nUser: u\nPassword: p\nBackup Set: s\nVerify Certificate: off\n");
    auto processor = makeProcessor();
    // Only yes and no are accepted; "off" is an error rather than a silent choice of either.
    EXPECT_EQ("Key 'Verify Certificate' in file '" + m_sConfig + "' must be yes or no",
              failureText([&] { processor->initialize(); }));
    EXPECT_FALSE(processor->isProxyInitialized());
    EXPECT_EQ(0, processor->getPID());
    EXPECT_EQ("", readFile(m_sLog));
}

TEST_F(ProxyProcessorTest, ProxyInheritsOnlyItsTwoPipesAndStandardError) {
    // Descriptors the host left open without close-on-exec, one of them far
    // above the usual limit of 1024, must not reach the proxy.
    struct rlimit limit {};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &limit));
    // Takes 5000 if the process may open that many, otherwise the highest number allowed: a limit
    // of 1024 gives 1023. dup2 fails for a number at or above the limit.
    const int high = limit.rlim_cur > 5001 ? 5000 : static_cast<int>(limit.rlim_cur) - 1;
    const int low = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(low, 0);
    // dup2 leaves close-on-exec off on the copy, so the descriptor would survive into the proxy
    // unless the library closes it.
    ASSERT_EQ(high, ::dup2(low, high));
    {
        ScopedEnv mode("FAKE_PROXY_MODE", "fds");
        auto processor = startSession();
        finish(processor);
    }
    ::close(high);
    ::close(low);
    const auto lines = requests();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("fds 0,1,2", lines.front());
}

// The log is read without finish(), since the terminate operation and the reaping already happen
// within initialize(). Nothing follows "Terminate", not even "eof", and the error text is the
// library's own.
TEST_F(ProxyProcessorTest, RevisionMismatchTerminatesTheProxy) {
    const std::int32_t other = pipe_protocol::kProxyRevision + 1;
    ScopedEnv revision("FAKE_PROXY_REVISION", std::to_string(other).c_str());
    auto processor = makeProcessor(1);
    EXPECT_THROW(processor->initialize(), CApiCallProcessor::Error);
    EXPECT_EQ("Failed to Initialize the Proxy.", processor->GetErrorMessage());
    EXPECT_FALSE(processor->isProxyInitialized());
    EXPECT_EQ((std::vector<std::string>{"SbtExecRevision", "Terminate"}), requests());
    EXPECT_TRUE(containsInOrder(traceEntries(m_sTrace),
                                {revisionMismatchTrace(other)}))
        << readFile(m_sTrace);
}

TEST_F(ProxyProcessorTest, MissingProxyProgramFailsTheSetUp) {
    auto processor = makeProcessor(1, m_dir.file("no-such-proxy"));
    try {
        processor->initialize();
        FAIL() << "no exception";
    } catch (const CApiCallProcessor::Error& e) {
        EXPECT_STREQ("Failed to Initialize the Proxy.", e.what());
    }
    // The failed start is traced first. The revision query then gets no answer and its result
    // keeps the starting value, hence got:0.
    EXPECT_TRUE(containsInOrder(traceEntries(m_sTrace),
                                {"CApiCallProcessor::startChildApp ERR_EXEC_PROXY",
                                 revisionMismatchTrace(0)}))
        << readFile(m_sTrace);
}

TEST_F(ProxyProcessorTest, BadReadAnswersFailTheRead) {
    struct Case {
        const char* mode;
        const char* text;
    };
    // A block shorter or longer than the transfer size gives the same library text, whereas
    // read_error passes on the proxy's own. In the last case the proxy exits with status 0, which
    // still counts as a failure in the middle of a restore.
    const std::vector<Case> cases = {
        {"read_error", "disk on fire"},
        {"read_short", "bytes read is not transferblocksize, something wrong happened "},
        {"read_long", "bytes read is not transferblocksize, something wrong happened "},
        {"die_on_read", "ended with exit status 0"},
    };
    for (const Case& c : cases) {
        ScopedEnv mode("FAKE_PROXY_MODE", c.mode);
        auto processor = startSession();
        std::vector<char> block(256, 'x');
        processor->startrestore("p", block.size());
        // A proxy that left says so through the library, with its pid.
        const std::string text = std::string(c.mode) == "die_on_read"
                                     ? "The proxy process (pid " + std::to_string(m_nProxyPid) + ") " + c.text
                                     : c.text;
        EXPECT_EQ(text, failureText([&] { processor->read(block.data()); })) << c.mode;
        // A block longer than the buffer is never written into it.
        if (std::string(c.mode) == "read_long") {
            EXPECT_EQ(std::string(256, 'x'), std::string(block.data(), block.size()));
        }
        finish(processor);
    }
}

TEST_F(ProxyProcessorTest, KilledProxyFailsEveryOperationWithHowItEnded) {
    // The write to the dead proxy's pipe must not end this process either:
    // SIGPIPE keeps its default disposition here.
    struct sigaction wanted {}, before {};
    // The previous disposition is saved in "before" and put back at the end, so that later tests
    // in this process are not affected.
    wanted.sa_handler = SIG_DFL;
    ASSERT_EQ(0, ::sigaction(SIGPIPE, &wanted, &before));
    auto processor = startSession();
    ASSERT_EQ(0, ::kill(m_nProxyPid, SIGKILL));
    // Reads, for example, "(pid 4711) was ended by signal 9 (Killed)". The test must not wait for
    // the child itself, because an exit status can be collected only once and the library needs it
    // for this text.
    const std::string text = "The proxy process (pid " + std::to_string(m_nProxyPid) + ") was ended by signal " +
                             std::to_string(SIGKILL) + " (" + ::strsignal(SIGKILL) + ")";
    std::vector<char> block(64, 'b');
    const char* names[] = {"f1", nullptr};
    // Each call must give the same text, including those made after the death was first noticed,
    // so the cause has to be kept for the rest of the session.
    EXPECT_EQ(text, failureText([&] { processor->startbackup("p", block.size(), 1); }));
    EXPECT_EQ(text, failureText([&] { processor->write(block.data()); }));
    EXPECT_EQ(text, failureText([&] { processor->startrestore("p", block.size()); }));
    EXPECT_EQ(text, failureText([&] { processor->read(block.data()); }));
    EXPECT_EQ(text, failureText([&] { processor->getFilesInfo(const_cast<char**>(names)); }));
    EXPECT_EQ(text, failureText([&] { processor->remove_files(const_cast<char**>(names)); }));
    EXPECT_EQ("<no exception>", failureText([&] { processor->end(); })) << "the end never raises";
    // Destroys the processor while SIGPIPE still has its default action, so that the clean-up is
    // covered by the check too.
    processor.reset();
    EXPECT_EQ(0, ::sigaction(SIGPIPE, &before, nullptr));
}

TEST_F(ProxyProcessorTest, TheEndOfTheProcessorReapsItsProxy) {
    // Runs once with a proxy that leaves when its input ends and once with one that stays and has
    // to be stopped.
    for (const char* mode : {"", "linger_after_eof"}) {
        SCOPED_TRACE(*mode ? mode : "proxy leaves at the end of its input");
        ScopedEnv proxyMode("FAKE_PROXY_MODE", mode);
        auto processor = startSession();
        processor->end();
        processor.reset();
        // Reaped: neither running nor left as a zombie of this process.
        const pid_t waited = ::waitpid(m_nProxyPid, nullptr, WNOHANG);
        // Copied at once, because the checks that follow may change errno.
        const int error = errno;
        EXPECT_EQ(-1, waited);
        EXPECT_EQ(ECHILD, error);
        // Signal 0 delivers nothing and only asks whether the process exists.
        EXPECT_EQ(-1, ::kill(m_nProxyPid, 0));
    }
    // Expected even though these sessions run at trace level 0.
    EXPECT_NE(readFile(m_sTrace).find(") did not end with its pipes and is stopped"), std::string::npos)
        << "the lingering proxy was stopped";
}

TEST_F(ProxyProcessorTest, CatalogueCutShortFails) {
    ScopedEnv mode("FAKE_PROXY_MODE", "info_cut");
    auto processor = startSession();
    const char* names[] = {"f1", nullptr};
    EXPECT_THROW(processor->getFilesInfo(const_cast<char**>(names)), process_exception);
    finish(processor);
}

TEST_F(ProxyProcessorTest, DamagedStringLengthsFailAtOnceWithoutWaitingForTheBytes) {
    // Once the library allocated what such a length announced (up to 2 GiB)
    // and then waited for bytes that never came.
    ScopedEnv mode("FAKE_PROXY_MODE", "huge_lengths");
    // Level 1 is needed for the failed check to appear in the trace.
    auto processor = startSession(1);
    const char* names[] = {"f1", nullptr};
    // The proxy is still running but its pipe can no longer be trusted.
    const std::string lost = "The proxy process (pid " + std::to_string(m_nProxyPid) + ") stopped answering on its pipes";
    EXPECT_EQ(lost, failureText([&] { processor->getFilesInfo(const_cast<char**>(names)); }));
    // Asking again gives the same text, so the cause outlasts the call that failed.
    EXPECT_EQ(lost, processor->GetErrorMessage());
    finish(processor);
    EXPECT_TRUE(containsInOrder(traceEntries(m_sTrace), {"CApiCallProcessor::CHECK ERR_CHILD_ERROR"}));
}

TEST_F(ProxyProcessorTest, StringsLongerThanThePipeCarriesAreRefusedBeforeAnythingIsSent) {
    // One byte above the limit, the shortest length that must be refused.
    const std::string tooLong(static_cast<std::size_t>(pipe_protocol::kMaxStringBytes) + 1, 'n');
    const std::string refusal = " is longer than " + std::to_string(pipe_protocol::kMaxStringBytes) + " bytes";
    // User and Backup Set are then in the file twice; the later, oversized value is the one that
    // counts. It is refused before the proxy starts.
    for (const char* key : {"User", "Backup Set", "CA File"}) {
        writeFile(m_sConfig, "KV-Relay: r\nUser: u\nPassword: p\nBackup Set: s\n" + std::string(key) + ": " +
                                 tooLong + "\n");
        auto processor = makeProcessor();
        EXPECT_EQ("Key '" + std::string(key) + "' in file '" + m_sConfig + "'" + refusal,
                  failureText([&] { processor->initialize(); }));
        EXPECT_FALSE(processor->isProxyInitialized()) << key;
    }
    writeFile(m_sConfig, "KV-Relay: r\nUser: u\nPassword: p\nBackup Set: s\n");
    auto processor = startSession();
    // One oversized name refuses the whole call, so the valid f1 is not sent alone.
    const char* names[] = {"f1", tooLong.c_str(), nullptr};
    const std::string pieceRefusal = "The backup piece name" + refusal;
    EXPECT_EQ(pieceRefusal, failureText([&] { processor->startbackup(tooLong.c_str(), 512, 1); }));
    EXPECT_EQ(pieceRefusal, failureText([&] { processor->startrestore(tooLong.c_str(), 512); }));
    EXPECT_EQ(pieceRefusal, failureText([&] { processor->getFilesInfo(const_cast<char**>(names)); }));
    EXPECT_EQ(pieceRefusal, failureText([&] { processor->remove_files(const_cast<char**>(names)); }));
    // The session goes on with names that fit.
    processor->startrestore("piece_a", 512);
    finish(processor);
    for (const std::string& request : requests())
        EXPECT_EQ(request.find(tooLong), std::string::npos);
}

TEST_F(ProxyProcessorTest, CloseRefusalIsAnError) {
    ScopedEnv mode("FAKE_PROXY_MODE", "close_fail");
    auto processor = startSession();
    try {
        // close(false) is the commit, so a refusal must reach the caller: the backup piece may not
        // be taken for stored.
        processor->close(false);
        FAIL() << "no exception";
    } catch (const CApiCallProcessor::Error& e) {
        EXPECT_STREQ("Commit failed", e.what());
    }
    finish(processor);
}

TEST_F(ProxyProcessorTest, BlockSizesThePipeCannotCarryAreRefused) {
    auto processor = startSession();
    const std::uint64_t aboveTheBound = static_cast<std::uint64_t>(kMaxTransferBlockBytes) + 1;
    // Zero, one above the bound, and 2147483648, the first value that a signed 32-bit integer
    // cannot hold.
    for (std::uint64_t size : {std::uint64_t(0), aboveTheBound, std::uint64_t(0x80000000)}) {
        EXPECT_EQ("Invalid transfer block size " + std::to_string(size),
                  failureText([&] { processor->startrestore("p", size); }));
        EXPECT_EQ("Invalid transfer block size " + std::to_string(size),
                  failureText([&] { processor->startbackup("p", size, 0); }));
    }
    finish(processor);
    // The newline in front matches only at the start of a log line; no start request can be the
    // very first line, because the revision query comes before it.
    EXPECT_EQ(std::string::npos, readFile(m_sLog).find("\nSbtStartRestore ")) << readFile(m_sLog);
}

// No program is started here; the test plays the proxy. The requests pipe runs from the processor
// to the test and the replies pipe back; index 0 is the read end and index 1 the write end.
TEST(ProxyProcessorAttached, RunsItsExchangesOnThePipeEndsItWasGiven) {
    int requests[2], replies[2];
    ASSERT_EQ(::pipe(requests), 0);
    ASSERT_EQ(::pipe(replies), 0);
    // A processor on pipe ends the test holds the other ends of.
    TestProcessor processor("", CProxyOperations::installedProxyPath());
    // From here on these two ends belong to the processor, which closes them; the test must not
    // close them as well.
    processor.attachProxyPipe(replies[0], requests[1]);
    EXPECT_TRUE(processor.isProxyInitialized());
    CDataPipeAccessor proxy(requests[0], replies[1]);
    // The whole reply is written before the call, because one thread plays both sides and
    // getFilesInfo() would otherwise block for ever. It consists of success, no found names, then
    // one name not found. The few bytes fit the pipe's buffer, so these writes do not block.
    ASSERT_EQ(proxy.write_bool(true), 1);
    ASSERT_EQ(proxy.write_int(0), 4);
    ASSERT_EQ(proxy.write_int(1), 4);
    // The result counts the characters only, 2 for "m1", without the length sent ahead of them.
    ASSERT_EQ(proxy.write_string("m1"), 2);
    const char* names[] = {"m1", nullptr};
    const sbtbfinfo* info = processor.getFilesInfo(const_cast<char**>(names));
    EXPECT_EQ(info[0].code, static_cast<std::uint64_t>(SBT_BFINFO_NAME));
    EXPECT_STREQ(static_cast<const char*>(info[0].value), "m1");
    EXPECT_EQ(info[1].code, static_cast<std::uint64_t>(SBT_BFINFO_NOT_FOUND));
    EXPECT_EQ(info[2].code, static_cast<std::uint64_t>(SBT_BFINFO_END));
    char code = 0;
    std::int32_t count = 0;
    std::string name;
    // The request waited in its pipe during the call. It has to be read in the order it was sent:
    // operation code, number of names, then the name.
    EXPECT_EQ(proxy.read_char(code), 1);
    EXPECT_EQ(static_cast<unsigned char>(code), pipe_protocol::kSbtGetFilesInfo);
    EXPECT_EQ(proxy.read_int(count), 4);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(proxy.read_string(name), 2);
    EXPECT_EQ(name, "m1");
}

// The entry points' special cases on a session with a proxy.
class ProxyWrapperTest : public ProxyProcessorTest {
protected:
    void SetUp() override {
        ProxyProcessorTest::SetUp();
        auto processor = makeProcessor(1);
        processor->initialize();
        m_nProxyPid = processor->getPID();
        // The context holds the processor from here on, as after a log-on through the entry
        // points, and sbtend_impl() ends the session.
        ctx()->m_pProcessor = processor.release();
    }
    void TearDown() override {
        // Has to be read before sbtend_impl(), which clears the pointer. A test may have ended its
        // session and waited for the proxy already; the second sbtend_impl() call must then be
        // harmless.
        const bool open = ctx()->m_pProcessor != nullptr;
        sbtend_impl(ctx(), 0);
        if (open && m_nProxyPid > 0)
            ::waitpid(m_nProxyPid, nullptr, 0);
    }
    sbt_ctx* ctx() { return reinterpret_cast<sbt_ctx*>(m_context.data()); }
    // Returns code and text in one string, such as "7504 RSTEOF", so that a single comparison
    // covers both.
    std::string errorText() {
        std::uint64_t code = 0;
        char* native = nullptr;
        char* utf8 = nullptr;
        sbterror_impl(ctx(), 0, &code, &native, &utf8);
        return std::to_string(code) + " " + native;
    }
    // The context is raw memory of the size the library asks for. The zero bytes make the
    // processor pointer null until SetUp() sets it.
    std::vector<char> m_context = std::vector<char>(g_initCtxSize, '\0');
};

TEST_F(ProxyWrapperTest, EndOfDataIsRsteof) {
    std::vector<char> block(128);
    ASSERT_EQ(0, sbtrestore_impl(ctx(), 0, "p", block.size()));
    EXPECT_EQ(0, sbtread2_impl(ctx(), 0, block.data()));
    EXPECT_EQ(0, sbtread2_impl(ctx(), 0, block.data()));
    EXPECT_EQ(-1, sbtread2_impl(ctx(), 0, block.data()));
    EXPECT_EQ("7504 RSTEOF", errorText());
    const std::vector<std::string> entries = traceEntries(m_sTrace);
    EXPECT_TRUE(containsInOrder(entries, {"sbtread2: ENTER", "CApiCallProcessor::read N_EOF", "sbtread2: LEAVE"}));
    // End of data is not traced as an error: nothing follows the leave entry, although
    // sbterror_impl() has run in between.
    EXPECT_EQ("sbtread2: LEAVE", entries.back());
}

TEST_F(ProxyWrapperTest, RestoreFailIsFileNotFound) {
    std::vector<char> block(128);
    EXPECT_EQ(-1, sbtrestore_impl(ctx(), 0, "RESTORE_FAIL_PIECE", block.size()));
    EXPECT_EQ("7502 File not found in the KV-Relay Backup Set", errorText());
    for (const std::string& entry : traceEntries(m_sTrace))
        EXPECT_EQ(std::string::npos, entry.find("failed")) << entry;
}

TEST_F(ProxyWrapperTest, SbtendSendsNoTerminate) {
    const int pid = m_nProxyPid;
    EXPECT_EQ(0, sbtend_impl(ctx(), 0));
    ::waitpid(pid, nullptr, 0);
    const std::vector<std::string> sent = requests();
    // SbtEnd directly before "eof" shows that nothing was sent between them; the terminate
    // operation is for a proxy with the wrong revision.
    EXPECT_EQ("SbtEnd", sent[sent.size() - 2]);
    EXPECT_EQ("eof", sent.back());
}

TEST_F(ProxyWrapperTest, BackupWritesAreTracedWithTheirFirstBytes) {
    // SetUp() logs on at level 1; the parameters of a write are checked here at level 2.
    ctx()->m_pProcessor->setTraceLevel(2);
    std::vector<char> block(64, '\x07');
    block[0] = '\x01';
    ASSERT_EQ(0, sbtbackup_impl(ctx(), 0, "piece_w", nullptr, block.size(), 5, 1, 0));
    ASSERT_EQ(0, sbtwrite2_impl(ctx(), 0, block.data()));
    ASSERT_EQ(0, sbtclose2_impl(ctx(), 0));
    // The trace shows the first 32 of the 64 bytes: 01 and then 31 times 07. The first byte
    // differs from the rest so that a dump starting at the wrong place is noticed.
    const std::string firstBytes = "0x01" + [] {
        std::string hex;
        for (int i = 1; i < 32; ++i)
            hex += "07";
        return hex;
    }();
    EXPECT_TRUE(containsInOrder(traceEntries(m_sTrace), {"sbtbackup: ENTER", "sbtbackup: LEAVE", "sbtwrite2: ENTER",
                                                         "sbtwrite2 Parameters:\n  flags      = 0\n  buff       = " + firstBytes,
                                                         "sbtwrite2: LEAVE", "sbtclose2: ENTER", "sbtclose2: LEAVE"}))
        << readFile(m_sTrace);
    // Of the arguments to sbtbackup_impl() the block size 64 and the 5 reach the proxy, and
    // sbtclose2_impl() with flags 0 commits.
    EXPECT_TRUE(containsInOrder(requests(), {"SbtStartBackup piece_w 64 5", "SbtWriteBuffer count=64 first=1",
                                             "SbtClose abort=0"}));
}

}  // namespace
