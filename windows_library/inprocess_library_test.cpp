// The in-process library (the Windows library's processor and entry points,
// built natively) against the real KV-Relay stand-in: set-up and set
// selection, log-on failures, the trace, transfers and their faults, and that
// an idle session sends no keep-alive.
#include "apicallprocessor.h"
#include "context_wrappers.h"
#include "trace_failure_reporter.h"

#include "sbt_test_support.h"
#include "sim_test_client.h"
#include "temp_dir.h"
#include "testing/test_certificates.h"
#include "text_lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using kvrelay_test::CSimProcess;
using sbt_test::ScopedEnv;
using sbt_test::containsInOrder;
using sbt_test::traceEntries;
using vqktest_support::linesWith;
using vqktest_support::readFile;
using vqktest_support::TempDir;
using vqktest_support::writeFile;

namespace {

// The tests back up multiples of this size, because a restore returns whole blocks and any padding
// would break the comparison with the original data.
const std::uint64_t kBlock = 65536;
// An unusual text, so that finding it in a trace can only mean that the password was written
// there.
const char kPassword[] = "Zebra-Secret-42";
// Sets 3 and 9 differ only in case, which makes the configured name "twin" ambiguous. The user
// backup sees all four sets, while solo sees only set 8 and so can do without a "Backup Set" line.
const std::string kUsers = std::string("user backup ") + kPassword +
                           "\n"
                           "user solo solopass\n"
                           "set 7 daily\n"
                           "set 8 Weekly\n"
                           "set 3 Twin\n"
                           "set 9 TWIN\n"
                           "grant backup 7 8 3 9\n"
                           "grant solo 8\n";

// One session on the library's entry points, as the host drives it; every
// call answers its outcome instead of raising.
class CSession {
public:
    // The code and text are filled only when rc is not 0; after a success they stay 0 and empty.
    struct Outcome {
        int rc = 0;
        std::uint64_t code = 0;
        std::string text;
    };

    // Opens the session in the host's order: sbtinit names the trace file, then sbtinit2 passes
    // the trace level and logs on. A failure of the second call is kept in opening() instead of
    // failing the test, since several tests expect one.
    CSession(const std::string& traceFile, std::uint64_t traceLevel) {
        sbtinit_input input[] = {{SBT_INIT_TRACE_NAME, const_cast<char*>(traceFile.c_str())},
                                 {SBT_INIT_END, nullptr}};
        sbtinit_output* output = nullptr;
        sbt_error_record error{};
        EXPECT_EQ(0, sbtinit(&error, input, &output));
        sbtinit2_input input2[] = {{SBT_INIT2_TRACE_LEVEL, &traceLevel}, {SBT_INIT2_END, nullptr}};
        m_opening = outcome(sbtinit2_impl(ctx(), 0, input2, nullptr));
    }
    // Ends a session that the test left open. After a failed opening or an earlier end() the
    // context may hold no processor, and then there is nothing to end.
    ~CSession() {
        if (ctx()->m_pProcessor)
            sbtend_impl(ctx(), 0);
    }
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    const Outcome& opening() const { return m_opening; }
    sbt_ctx* ctx() { return &m_ctx; }
    CApiCallProcessor& processor() { return *m_ctx.m_pProcessor; }

    // Writes one whole piece: start, blocks, close. It returns at the first failure and does not
    // close the piece after a failed write, so the caller must still close it with abort, as the
    // host would.
    Outcome backup(const std::string& name, const std::string& data) {
        Outcome started = outcome(sbtbackup_impl(ctx(), 0, name.c_str(), nullptr, kBlock, 1024, 1, 0));
        if (started.rc != 0)
            return started;
        std::vector<char> block(kBlock);
        for (std::size_t at = 0; at < data.size(); at += kBlock) {
            // Clears what the previous block left behind, so a short last block is padded with
            // zeros. For example, 100000 bytes give one full block and a second one with 34464
            // bytes of data and 31072 zeros.
            std::fill(block.begin(), block.end(), '\0');
            std::memcpy(block.data(), data.data() + at, std::min<std::size_t>(kBlock, data.size() - at));
            Outcome written = outcome(sbtwrite2_impl(ctx(), 0, block.data()));
            if (written.rc != 0)
                return written;
        }
        return outcome(sbtclose2_impl(ctx(), 0));
    }
    // Reads a piece to its end and closes it. The data grows by whole blocks, so its size is a
    // multiple of kBlock, and on a failure it holds what was read until then.
    Outcome restore(const std::string& name, std::string& data) {
        data.clear();
        Outcome started = outcome(sbtrestore_impl(ctx(), 0, name.c_str(), kBlock));
        if (started.rc != 0)
            return started;
        std::vector<char> block(kBlock);
        for (;;) {
            Outcome read = outcome(sbtread2_impl(ctx(), 0, block.data()));
            // The end of the data arrives as a failed call with its own code, so it must be told
            // apart before the general failure check; otherwise every restore would end as an
            // error.
            if (read.rc != 0 && read.code == SBT_ERROR_EOF)
                break;
            if (read.rc != 0)
                return read;
            data.append(block.data(), block.size());
        }
        return outcome(sbtclose2_impl(ctx(), 0));
    }
    // "name:found label" or "name:missing" for each listed name.
    Outcome list(const std::vector<std::string>& names, std::vector<std::string>& listed) {
        std::vector<char*> list = nameList(names);
        sbtbfinfo* info = nullptr;
        Outcome result = outcome(sbtinfo2_impl(ctx(), 0, list.data(), &info));
        listed.clear();
        // The answer is a flat array: a name item opens an entry and the items after it amend that
        // entry. "nothing:found" becomes "nothing:missing" by replacing its last five characters,
        // so the not-found item must come before any label is appended. A failed call that leaves
        // info null gives an empty list.
        for (const sbtbfinfo* item = info; item && item->code != SBT_BFINFO_END; ++item) {
            if (item->code == SBT_BFINFO_NAME)
                listed.push_back(std::string(static_cast<const char*>(item->value)) + ":found");
            else if (item->code == SBT_BFINFO_NOT_FOUND)
                listed.back().replace(listed.back().size() - 5, 5, "missing");
            else if (item->code == SBT_BFINFO_LABEL)
                listed.back() += std::string(" ") + static_cast<const char*>(item->value);
        }
        return result;
    }
    Outcome remove(const std::vector<std::string>& names) {
        std::vector<char*> list = nameList(names);
        return outcome(sbtremove2_impl(ctx(), 0, list.data()));
    }
    Outcome end() { return outcome(sbtend_impl(ctx(), 0)); }

private:
    // The entry points take a null-terminated array of char pointers. The pointers lead into the
    // strings of `names`, which must therefore outlive the returned list.
    static std::vector<char*> nameList(const std::vector<std::string>& names) {
        std::vector<char*> list;
        for (const std::string& name : names)
            list.push_back(const_cast<char*>(name.c_str()));
        list.push_back(nullptr);
        return list;
    }
    // Turns a return code into an Outcome. It asks the context for its error, so it has to run
    // right after the failed call, before another call on the same context can change that error.
    Outcome outcome(int rc) {
        Outcome result;
        result.rc = rc;
        if (rc != 0) {
            char* native = nullptr;
            char* utf8 = nullptr;
            sbterror_impl(ctx(), 0, &result.code, &native, &utf8);
            result.text = native ? native : "";
        }
        return result;
    }

    sbt_ctx m_ctx{};
    Outcome m_opening;
};

// Records the reports of trace failures instead of sending them anywhere.
class CFakeReporter : public ITraceFailureReporter {
public:
    void report(const std::string& text) noexcept override { m_lReports.push_back(text); }
    std::vector<std::string> m_lReports;
};

// Holds one directory, one relay process and one CONNECT_INFO setting for each test. The order of
// calls matters: the relay must run before configure(), which writes its address into the file,
// and configure() must come before a session is opened. Members are destroyed in reverse order, so
// the directory goes last, after the relay and the environment setting.
class InProcessTest : public ::testing::Test {
protected:
    void startRelay(const std::vector<std::string>& options = {}) {
        m_pRelay.reset(new CSimProcess(kUsers, options));
        m_sAddress = "http://127.0.0.1:" + std::to_string(m_pRelay->streamPort());
    }
    // A configuration for the stand-in; CONNECT_INFO points at it.
    void configure(const std::string& user, const std::string& password, const std::string& setLine,
                   const std::string& extra = std::string()) {
        // `setLine` and `extra` are appended as they are and must bring their own line ends. An
        // empty `setLine` leaves the "Backup Set" key out altogether.
        writeFile(config(), "KV-Relay: " + m_sAddress + "\nUser: " + user + "\nPassword: " + password + "\n" +
                                setLine + extra);
        // A reset with a new object builds that object before it destroys the old one. Emptying
        // the pointer first keeps two ScopedEnv objects for the same variable from overlapping.
        m_pEnv.reset();
        m_pEnv.reset(new ScopedEnv("CONNECT_INFO", config().c_str()));
    }
    std::string config() const { return m_dir.file("sbt.conf"); }
    std::string trace() const { return m_dir.file("trace.log"); }
    std::unique_ptr<CSession> open(std::uint64_t level = 2) { return std::make_unique<CSession>(trace(), level); }
    // The space before the name and the parenthesis after it make the match exact, so "Release"
    // does not also count a longer method name that merely contains it.
    std::vector<std::string> calls(const std::string& method) const {
        return linesWith(m_pRelay->callLog(), " " + method + "(");
    }

    TempDir m_dir;
    std::unique_ptr<CSimProcess> m_pRelay;
    std::string m_sAddress;
    std::unique_ptr<ScopedEnv> m_pEnv;
};

std::string pattern(std::size_t size, unsigned seed) { return kvrelay_test::patternBlock(size, seed); }

TEST_F(InProcessTest, ChoosesTheBackupSetWithAndWithoutItsName) {
    startRelay();
    struct Case {
        const char* user;
        const char* password;
        const char* setLine;
        int rc;
        const char* expected;  // the set description, or the failure text
    };
    // The cases below keep only pointers into these two strings, so both must be declared before
    // the table and live as long as it does.
    const std::string twoSets = "More than one backup set matches the provided logon info:\n  3 - 'Twin'\n  9 - 'TWIN'";
    const std::string noSet = "No backup set matches the provided logon info in '" + config() + "'";
    const Case cases[] = {
        {"backup", kPassword, "Backup Set: DAILY\n", 0, "KV-Relay: daily"},
        {"solo", "solopass", "", 0, "KV-Relay: Weekly"},
        {"solo", "solopass", "Backup Set: weekly\n", 0, "KV-Relay: Weekly"},
        {"backup", kPassword, "Backup Set: twin\n", -1, twoSets.c_str()},
        {"backup", kPassword, "", -1, "More than one backup set matches the provided logon info:\n"},
        {"backup", kPassword, "Backup Set: Monthly\n", -1, noSet.c_str()},
        {"solo", "solopass", "Backup Set: daily\n", -1, noSet.c_str()},
    };
    for (const Case& c : cases) {
        configure(c.user, c.password, c.setLine);
        // The session lives for one round of the loop, so it has ended before the next case
        // rewrites the configuration file.
        CSession session(trace(), 0);
        EXPECT_EQ(c.rc, session.opening().rc) << c.user << " " << c.setLine << session.opening().text;
        if (c.rc == 0) {
            std::vector<std::string> listed;
            // Listing an unknown name succeeds: a missing piece is an answer, not an error.
            ASSERT_EQ(0, session.list({"absent"}, listed).rc);
            ASSERT_EQ(0, session.backup("one", pattern(kBlock, 1)).rc);
            ASSERT_EQ(0, session.list({"one"}, listed).rc);
            // The label carries the description of the chosen set, which is how the choice becomes
            // visible. A configured "DAILY" must give "KV-Relay: daily": the match ignores case
            // and the label keeps the server's spelling.
            EXPECT_EQ(std::vector<std::string>{"one:found " + std::string(c.expected)}, listed);
            // The second and third cases both end up in the set Weekly, so the piece is removed
            // before the next case writes the same name.
            ASSERT_EQ(0, session.remove({"one"}).rc);
        } else if (std::string(c.setLine).empty()) {
            // Without the key every set the user sees is a candidate.
            EXPECT_EQ(0u, session.opening().text.find(c.expected)) << session.opening().text;
            // Each set is searched for on its own, which leaves the order of the candidates open.
            for (const char* set : {"\n  7 - 'daily'", "\n  8 - 'Weekly'", "\n  3 - 'Twin'", "\n  9 - 'TWIN'"})
                EXPECT_NE(std::string::npos, session.opening().text.find(set)) << session.opening().text;
        } else {
            EXPECT_EQ(c.expected, session.opening().text);
            EXPECT_EQ(SBT_ERROR_MM, session.opening().code);
        }
    }
}

TEST_F(InProcessTest, TheEntryObjectIsReleasedWhenInitializeReturns) {
    startRelay();
    configure("backup", kPassword, "Backup Set: daily\n");
    auto session = open(1);
    ASSERT_EQ(0, session->opening().rc) << session->opening().text;
    // The log is taken before the first backup, so a release found here happened while the session
    // was being opened, not at its end.
    const std::vector<std::string> released = linesWith(m_pRelay->callLog(), "/private Release(");
    EXPECT_EQ(1u, released.size()) << m_pRelay->callLog();
    // The session object outlives the entry object.
    ASSERT_EQ(0, session->backup("after", pattern(kBlock, 2)).rc);
    EXPECT_EQ(0, session->end().rc);
}

TEST_F(InProcessTest, ARefusedLogonReachesTheHostWithItsOwnText) {
    startRelay({"--refuse-logon"});
    configure("backup", kPassword, "Backup Set: daily\n");
    auto session = open(1);
    EXPECT_EQ(-1, session->opening().rc);
    EXPECT_EQ(SBT_ERROR_MM, session->opening().code);
    EXPECT_EQ("Logon refused: the server refuses every logon", session->opening().text);
    // The session object is still alive here, so the destructor's trace line shows that the failed
    // opening itself destroyed the processor, rather than the clean-up in ~CSession.
    EXPECT_TRUE(containsInOrder(traceEntries(trace()),
                                {"CApiCallProcessor::initialize: ENTER",
                                 "CApiCallProcessor::sbt_connect exception: Logon refused: the server refuses every logon",
                                 "~CApiCallProcessor: LEAVE"}));
    // The entry object is released also when the log-on fails.
    EXPECT_EQ(1u, linesWith(m_pRelay->callLog(), "/private Release(").size()) << m_pRelay->callLog();
}

TEST_F(InProcessTest, TheTraceShowsTheLogonWithoutThePassword) {
    startRelay();
    configure("backup", kPassword, "Backup Set: daily\n");
    const std::string connectLine = "CApiCallProcessor::sbt_connect: '" + m_sAddress + "' user: backup pass: ********";
    for (std::uint64_t level : {0, 1, 2}) {
        // Each level gets a fresh file; lines left from level 2 or 1 would otherwise confuse the
        // checks for another level.
        std::remove(trace().c_str());
        {
            auto session = open(level);
            ASSERT_EQ(0, session->opening().rc) << session->opening().text;
            ASSERT_EQ(0, session->backup("traced", pattern(2 * kBlock, 3)).rc);
            EXPECT_EQ(0, session->end().rc);
        }
        // Read only after the session's scope has closed, so that the lines of the end are
        // searched for the password too.
        const std::string text = readFile(trace());
        EXPECT_EQ(std::string::npos, text.find(kPassword)) << "level " << level;
        // Only the processor's own names: no proxy, no commander lines.
        EXPECT_EQ(std::string::npos, text.find("sbtcommander::")) << text;
        EXPECT_EQ(std::string::npos, text.find("SbtProxyinitialize")) << text;
        const std::vector<std::string> entries = traceEntries(trace());
        // The log-on steps are traced at level 2 only, and even there the password shows as
        // asterisks.
        if (level == 2) {
            EXPECT_TRUE(containsInOrder(entries, {"CApiCallProcessor::initialize: ENTER", connectLine,
                                                  "CApiCallProcessor::available_sets calling.",
                                                  "CApiCallProcessor::initialize: LEAVE"}))
                << text;
        } else {
            EXPECT_EQ(std::string::npos, text.find("CApiCallProcessor::sbt_connect")) << "level " << level;
        }
        // Level 1 still records entering and leaving the calls, so the missing log-on line is not
        // due to an empty trace.
        if (level == 1) {
            EXPECT_TRUE(containsInOrder(entries, {"CApiCallProcessor::initialize: LEAVE", "sbtbackup: ENTER"}));
        }
    }
}

TEST_F(InProcessTest, ATraceFailureIsReportedBeforeItIsRaised) {
    startRelay();
    configure("backup", kPassword, "Backup Set: daily\n");
    CFakeReporter reporter;
    // The reporter is a process-wide setting that points at a local object. It is put back right
    // after the opening, before any check can leave the test early and leave the pointer dangling.
    ITraceFailureReporter* previous = setTraceFailureReporter(&reporter);
    // The parent directory does not exist, so the trace file cannot be opened.
    const std::string badTrace = m_dir.file("no-such-dir/trace.log");
    std::unique_ptr<CSession> session(new CSession(badTrace, 1));
    setTraceFailureReporter(previous);
    EXPECT_EQ(-1, session->opening().rc);
    // Only the start is compared, because the system's error text differs between platforms.
    EXPECT_EQ(0u, session->opening().text.find("Failed to trace to '" + badTrace + "'. O/S error: "))
        << session->opening().text;
    // Exactly one report, with the same text that the host receives.
    ASSERT_EQ(1u, reporter.m_lReports.size());
    EXPECT_EQ(session->opening().text, reporter.m_lReports.front());
}

TEST_F(InProcessTest, AnIdleSessionSendsNoKeepAlive) {
    startRelay();
    configure("backup", kPassword, "Backup Set: daily\n");
    auto session = open(1);
    ASSERT_EQ(0, session->opening().rc) << session->opening().text;
    ASSERT_EQ(0, session->backup("before", pattern(kBlock, 4)).rc);
    // Well past the idle interval after which the proxy would ping.
    std::this_thread::sleep_for(std::chrono::milliseconds(VQK_IDLE_TEST_MS));
    std::vector<std::string> listed;
    ASSERT_EQ(0, session->list({"before"}, listed).rc);
    // The second wait follows a list instead of a backup, so both kinds of idle time are covered
    // before the log is searched.
    std::this_thread::sleep_for(std::chrono::milliseconds(VQK_IDLE_TEST_MS));
    EXPECT_EQ(0, session->end().rc);
    EXPECT_TRUE(calls("keepAlive").empty()) << m_pRelay->callLog();
}

TEST_F(InProcessTest, BackupListRestoreAndRemoveRoundTrip) {
    startRelay();
    configure("backup", kPassword, "Backup Set: daily\n");
    auto session = open(2);
    ASSERT_EQ(0, session->opening().rc) << session->opening().text;
    // The pieces differ in length and seed, so a restore that mixed them up would fail the
    // comparison.
    const std::string first = pattern(7 * kBlock, 5);
    const std::string second = pattern(3 * kBlock, 6);
    ASSERT_EQ(0, session->backup("piece_a", first).rc);
    ASSERT_EQ(0, session->backup("piece_b", second).rc);

    std::vector<std::string> listed;
    ASSERT_EQ(0, session->list({"piece_b", "nothing", "piece_a"}, listed).rc);
    // The found pieces come first, in name order, and the missing ones after them, whatever the
    // order of the request.
    EXPECT_EQ((std::vector<std::string>{"piece_a:found KV-Relay: daily", "piece_b:found KV-Relay: daily",
                                        "nothing:missing"}),
              listed);

    std::string restored;
    ASSERT_EQ(0, session->restore("piece_a", restored).rc);
    // Comparing inside EXPECT_TRUE keeps a failure from printing hundreds of kilobytes; the size
    // is enough to tell a short restore from a wrong one.
    EXPECT_TRUE(restored == first) << restored.size();
    ASSERT_EQ(0, session->restore("piece_b", restored).rc);
    EXPECT_TRUE(restored == second) << restored.size();

    ASSERT_EQ(0, session->remove({"piece_a"}).rc);
    ASSERT_EQ(0, session->list({"piece_a", "piece_b"}, listed).rc);
    EXPECT_EQ((std::vector<std::string>{"piece_b:found KV-Relay: daily", "piece_a:missing"}), listed);
    EXPECT_EQ(0, session->end().rc);
    // The end released the channels and the session object.
    EXPECT_FALSE(linesWith(m_pRelay->callLog(), "/sbt/backup/").empty());
    const std::vector<std::string> releases = calls("Release");
    EXPECT_GE(releases.size(), 3u) << m_pRelay->callLog();
    EXPECT_FALSE(linesWith(m_pRelay->callLog(), "/sbt/session/").empty());
    // The last release must be the session's own: the channels belong to the session and have to
    // go before it.
    EXPECT_NE(std::string::npos, releases.back().find("/sbt/session/")) << m_pRelay->callLog();
}

TEST_F(InProcessTest, AFailedSendFailsTheWriteOrTheCloseAndIsNeverCommitted) {
    startRelay({"--fault-send-data", "2"});
    configure("backup", kPassword, "Backup Set: daily\n");
    auto session = open(0);
    ASSERT_EQ(0, session->opening().rc) << session->opening().text;
    // Sends complete on another thread, so the lost block may show in a later write or only in the
    // close. backup() returns whichever call fails first, and the test accepts either.
    const CSession::Outcome failed = session->backup("holed", pattern(6 * kBlock, 7));
    EXPECT_EQ(-1, failed.rc);
    EXPECT_EQ(SBT_ERROR_MM, failed.code);
    EXPECT_FALSE(failed.text.empty());
    // The host closes a piece it could not write with abort.
    EXPECT_EQ(0, sbtclose2_impl(session->ctx(), SBT_FLAG_ABORT));
    EXPECT_TRUE(calls("CommitBackup").empty()) << m_pRelay->callLog();
    // Written at every level: nobody else hears of the lost block.
    EXPECT_FALSE(linesWith(readFile(trace()), "ASYNC data transfer error: '").empty()) << readFile(trace());
    // The log shows that no commit was sent; the list shows the same from the host's side, and
    // that the session is still usable after the failure.
    std::vector<std::string> listed;
    ASSERT_EQ(0, session->list({"holed"}, listed).rc);
    EXPECT_EQ(std::vector<std::string>{"holed:missing"}, listed);
}

// The stand-in accepts StartRestore of a missing piece and answers the first
// ReceiveMore with "RESTORE_FAIL", which the start waits for.
TEST_F(InProcessTest, ARestoreOfAMissingPieceIsNotFound) {
    startRelay();
    configure("backup", kPassword, "Backup Set: daily\n");
    auto session = open(0);
    ASSERT_EQ(0, session->opening().rc) << session->opening().text;
    std::string restored;
    const CSession::Outcome missing = session->restore("never_written", restored);
    // The return code needs no check of its own: a successful restore would leave the text empty
    // and fail the comparison below.
    EXPECT_EQ(SBT_ERROR_NOT_FOUND, missing.code);
    EXPECT_EQ("File not found in the KV-Relay Backup Set", missing.text);
}

TEST_F(InProcessTest, ALostConnectionFailsTheTransferAndACancelOnlyTraces) {
    startRelay();
    configure("backup", kPassword, "Backup Set: daily\n");
    auto session = open(0);
    ASSERT_EQ(0, session->opening().rc) << session->opening().text;
    // Calls the entry point directly, because backup() would close the piece, and this test needs
    // it open when the relay goes away.
    ASSERT_EQ(0, sbtbackup_impl(session->ctx(), 0, "cut", nullptr, kBlock, 1024, 1, 0));
    std::vector<char> block(kBlock, 'x');
    ASSERT_EQ(0, sbtwrite2_impl(session->ctx(), 0, block.data()));
    m_pRelay->stop();
    // The next start first cancels the open piece; that failure is traced,
    // not passed on, and the start fails on its own.
    EXPECT_EQ(-1, sbtrestore_impl(session->ctx(), 0, "cut", kBlock));
    EXPECT_FALSE(linesWith(readFile(trace()), "Failed to cancel active transfers:").empty()) << readFile(trace());
    // The session still ends.
    EXPECT_EQ(0, session->end().rc);
}

TEST_F(InProcessTest, ARestoreReadsWholeBlocksWhateverTheAnswerSizes) {
    startRelay({"--receive-fraction", "0.5"});
    configure("backup", kPassword, "Backup Set: daily\n");
    auto session = open(0);
    ASSERT_EQ(0, session->opening().rc) << session->opening().text;
    // Every read appends a full block, so if the library passed on a short answer as it came, the
    // rest of the data would shift and the comparison would fail.
    const std::string data = pattern(5 * kBlock, 8);
    ASSERT_EQ(0, session->backup("halves", data).rc);
    std::string restored;
    ASSERT_EQ(0, session->restore("halves", restored).rc);
    EXPECT_TRUE(restored == data) << restored.size();
}

TEST_F(InProcessTest, TlsIsVerifiedAgainstTheConfiguredCaFile) {
    // The certificates are written into the test's directory and are removed with it.
    const transport_testing::CTestPki pki = transport_testing::generateTestPki(m_dir.path());
    m_pRelay.reset(new CSimProcess(kUsers, {"--cert", pki.trusted.certFile, "--key", pki.trusted.keyFile}));
    m_sAddress = "https://127.0.0.1:" + std::to_string(m_pRelay->tlsPort());
    {
        configure("backup", kPassword, "Backup Set: daily\n", "CA File: " + pki.caFile + "\n");
        auto session = open(0);
        ASSERT_EQ(0, session->opening().rc) << session->opening().text;
        const std::string data = pattern(3 * kBlock, 9);
        ASSERT_EQ(0, session->backup("tls", data).rc);
        std::string restored;
        ASSERT_EQ(0, session->restore("tls", restored).rc);
        EXPECT_TRUE(restored == data);
    }
    {
        // Without the CA file the certificate is not trusted.
        configure("backup", kPassword, "Backup Set: daily\n");
        auto session = open(0);
        EXPECT_EQ(-1, session->opening().rc);
        // Only the reason is searched for; the words around it are left open.
        EXPECT_NE(std::string::npos, session->opening().text.find("certificate verify failed"))
            << session->opening().text;
    }
}

TEST_F(InProcessTest, ALogOnOverTlsToAStoppedRelayFailsOnceTheHandshakeHadTheReplyTimeout) {
    const transport_testing::CTestPki pki = transport_testing::generateTestPki(m_dir.path());
    m_pRelay.reset(new CSimProcess(kUsers, {"--cert", pki.trusted.certFile, "--key", pki.trusted.keyFile}));
    m_sAddress = "https://127.0.0.1:" + std::to_string(m_pRelay->tlsPort());
    configure("backup", kPassword, "Backup Set: daily\n", "CA File: " + pki.caFile + "\nReply Timeout: 1\n");
    // The kernel still takes the connection; nothing answers the handshake.
    m_pRelay->suspend();
    // The clock starts before open(), since the log-on and its wait happen inside the session's
    // constructor.
    const auto start = std::chrono::steady_clock::now();
    auto session = open(0);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(-1, session->opening().rc);
    EXPECT_EQ(SBT_ERROR_MM, session->opening().code);
    EXPECT_EQ("No answer from the KV-Relay to the TLS handshake in 1 seconds", session->opening().text);
    // The lower limit shows that the timeout of 1 second was really waited for, with a little room
    // for timer differences. The upper one is wide, so that a loaded machine passes while a hang
    // does not.
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 30.0);
    m_pRelay->resume();
}

TEST_F(InProcessTest, AStoppedRelayFailsTheBackupWithTheReplyTimeoutAndCommitsNothing) {
    startRelay();
    configure("backup", kPassword, "Backup Set: daily\n", "Reply Timeout: 1\n");
    {
        // This scope ends the session while the relay is still suspended; the checks after it use
        // a new one.
        auto session = open(0);
        ASSERT_EQ(0, session->opening().rc) << session->opening().text;
        ASSERT_EQ(0, sbtbackup_impl(session->ctx(), 0, "stalled", nullptr, kBlock, 1024, 1, 0));
        const std::string block = pattern(kBlock, 10);
        // This write goes through before the stop, so the piece is truly under way when the relay
        // falls silent.
        ASSERT_EQ(0, sbtwrite2_impl(session->ctx(), 0, const_cast<char*>(block.data())));
        m_pRelay->suspend();
        const auto stopped = std::chrono::steady_clock::now();
        // The writes go on until the transfer buffers and the socket are
        // full; then a write waits for a reply that never comes.
        int rc = 0;
        // The limit is 16384 blocks of 64 KiB, which is 1 GiB. If no write ever failed, the loop
        // would still end, with rc 0, and the check below would report it.
        for (int i = 0; i < 16384 && rc == 0; ++i)
            rc = sbtwrite2_impl(session->ctx(), 0, const_cast<char*>(block.data()));
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
        EXPECT_EQ(-1, rc);
        std::uint64_t code = 0;
        char* native = nullptr;
        char* utf8 = nullptr;
        // The error is fetched before the close with abort, which could replace it.
        sbterror_impl(session->ctx(), 0, &code, &native, &utf8);
        EXPECT_EQ(SBT_ERROR_MM, code);
        const std::string text = native ? native : "";
        EXPECT_NE(std::string::npos, text.find("No reply from the KV-Relay in 1 seconds")) << text;
        EXPECT_GE(waited, 0.9);
        EXPECT_LT(waited, 30.0);
        // The host gives the piece up and ends the session; neither waits
        // on the stopped KV-Relay for ever.
        sbtclose2_impl(session->ctx(), SBT_FLAG_ABORT);
        EXPECT_EQ(0, session->end().rc);
    }
    // The relay has to run again before the next log-on can be answered. Whatever it still finds
    // in its socket must not lead to a commit either.
    m_pRelay->resume();
    EXPECT_TRUE(calls("CommitBackup").empty()) << m_pRelay->callLog();
    auto session = open(0);
    ASSERT_EQ(0, session->opening().rc) << session->opening().text;
    std::vector<std::string> listed;
    ASSERT_EQ(0, session->list({"stalled"}, listed).rc);
    EXPECT_EQ(std::vector<std::string>{"stalled:missing"}, listed);
}

}  // namespace
