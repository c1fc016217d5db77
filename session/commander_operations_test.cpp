// The session operations over the core, under the proxy's options and the
// in-process ones, against the real KV-Relay stand-in: what each option
// changes (the log-on's lines and refusal, the entry object, the idle ping)
// and the steps a codec uses to move blocks in place.
#include "session/commander_operations.h"

#include "session/session_dispatcher.h"

#include "sim_test_client.h"
#include "temp_dir.h"
#include "text_lines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

using kvrelay_test::CSimProcess;
using vqktest_support::linesWith;
using vqktest_support::readFile;
using vqktest_support::TempDir;

namespace {

// One block fills the proxy's transfer buffer exactly, so a block one byte short is the 65535 of
// the refusal text below.
const std::int64_t kBlock = 65536;
// One user with one granted set. The password matches the default of logon(), and with a single
// set visible, selectSet can also resolve a null name to "daily".
const char kUsers[] =
    "user backup secret\n"
    "set 7 daily\n"
    "grant backup 7\n";

struct Build {
    const char* name;
    CSessionOptions options;
};

// Most behaviour here differs only through these options, so the looping tests take what they
// expect from build.options instead of fixing it for one build.
const Build kBuilds[] = {{"proxy", CSessionOptions::proxy()}, {"in-process", CSessionOptions::inProcess()}};

class CommanderOperationsTest : public ::testing::Test {
protected:
    // The old session goes first, while the relay it is connected to still runs. Each call brings
    // a new relay with its own call log, so calls() counts only what happened since the latest
    // start.
    void start(const CSessionOptions& options, const std::vector<std::string>& relayOptions = {}) {
        m_pSession.reset();
        m_pRelay.reset(new CSimProcess(kUsers, relayOptions));
        m_pSession.reset(new CCommanderOperations(&makeSessionStreamDispatcher, options));
    }
    // Needs start() to have run, because the address is built from the port of the running relay.
    // Level 2 is the default so that milestone lines appear in the trace.
    CSessionLogon logon(const std::string& password = "secret") const {
        CSessionLogon logon;
        logon.traceFile = trace();
        logon.traceLevel = 2;
        logon.baseAddress = "http://127.0.0.1:" + std::to_string(m_pRelay->streamPort());
        logon.privateAddress = logon.baseAddress + "/private";
        logon.clientVersion = "1.0";
        logon.user = "backup";
        logon.password = SecretBytes(password);
        return logon;
    }
    std::string trace() const { return m_dir.file("session.trc"); }
    // Counts lines in the relay's own log, not in the client's trace, so a count of 0 shows that
    // no such request arrived.
    std::size_t calls(const std::string& text) const { return linesWith(m_pRelay->callLog(), text).size(); }
    CCommanderOperations& session() { return *m_pSession; }

    // Members are destroyed in reverse order: the session closes while its relay still runs, and
    // the directory holding the trace file goes last.
    TempDir m_dir;
    std::unique_ptr<CSimProcess> m_pRelay;
    std::unique_ptr<CCommanderOperations> m_pSession;
};

TEST_F(CommanderOperationsTest, ARefusedLogOnRaisesAndKeepsItsTextWithTheBuildsPrefix) {
    for (const Build& build : kBuilds) {
        SCOPED_TRACE(build.name);
        start(build.options, {"--refuse-logon"});
        const std::string refusal = "Logon refused: the server refuses every logon";
        try {
            session().logOn(logon());
            // FAIL leaves the test at once, so a log-on that wrongly succeeds cannot run on into
            // the check of the error text.
            FAIL() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_EQ(build.options.refusedLogOnPrefix + refusal, e.what());
        }
        // Checked again after the exception is gone: a caller that only asks for lastError must
        // get the same text, prefix included.
        EXPECT_EQ(build.options.refusedLogOnPrefix + refusal, session().lastError());
    }
}

TEST_F(CommanderOperationsTest, TheEntryObjectIsKeptOrReleasedWithTheLogOn) {
    for (const Build& build : kBuilds) {
        SCOPED_TRACE(build.name);
        start(build.options);
        session().logOn(logon());
        // Counted straight after the log-on, while the session is open, so a release made at the
        // session's end could not be taken for this one.
        EXPECT_EQ(build.options.keepEntryObject ? 0u : 1u, calls("/private Release("));
        // The name is matched without regard to case, and the answer carries the relay's spelling.
        EXPECT_EQ("daily", session().selectSet("DAILY", "/etc/vqk.cfg"));
        // Either way the session object outlives the entry object's release.
        ASSERT_TRUE(session().startBackup("piece", kBlock, 1)) << session().lastError();
        EXPECT_TRUE(session().close(false)) << session().lastError();
    }
}

TEST_F(CommanderOperationsTest, TheLogOnIsTracedUnderTheNamesTheOptionsGive) {
    for (const Build& build : kBuilds) {
        SCOPED_TRACE(build.name);
        // Both builds trace into the same directory, so lines left by the first build would be
        // counted for the second.
        std::remove(trace().c_str());
        start(build.options);
        session().logOn(logon());
        const std::string text = readFile(trace());
        const bool host = build.options.traceNames == CSessionOptions::TraceNames::Host;
        // The two naming schemes exclude each other: where one side expects 1 line the other
        // expects 0, so a log-on traced under both names fails as well.
        EXPECT_EQ(host ? 0u : 1u, linesWith(text, "sbtcommander::Connect Success Return TRUE").size()) << text;
        EXPECT_EQ(host ? 1u : 0u, linesWith(text, "CApiCallProcessor::sbt_connect: '").size()) << text;
        EXPECT_EQ(host ? 1u : 0u, linesWith(text, "CApiCallProcessor::available_sets calling.").size()) << text;
        EXPECT_EQ(std::string::npos, text.find("secret")) << "the password never reaches the trace";
    }
}

TEST_F(CommanderOperationsTest, OnlyTheProxysSessionPingsWhenIdle) {
    for (const Build& build : kBuilds) {
        SCOPED_TRACE(build.name);
        start(build.options);
        session().logOn(logon());
        // The ping is asked for directly, so no idle time has to pass. In-process the same call
        // must return without sending anything.
        session().keepAlive();
        EXPECT_EQ(build.options.keepAlive ? 1u : 0u, calls("keepAlive"));
    }
}

TEST_F(CommanderOperationsTest, AFailedPingIsTracedAtEveryLevelAndLeavesTheErrorText) {
    // The relay lets the log-on through and drops the connection in time for the ping to fail, as
    // the checks before and after keepAlive show.
    start(CSessionOptions::proxy(), {"--close-after-frames", "2"});
    CSessionLogon quiet = logon();
    // Level 0 silences the milestone lines, so the one line found below can only come from the
    // path that ignores the level.
    quiet.traceLevel = 0;
    session().logOn(quiet);
    EXPECT_EQ("", session().lastError());
    session().keepAlive();
    EXPECT_EQ(1u, linesWith(readFile(trace()), "sbtcommander::keepAlive failed: ").size()) << readFile(trace());
    // Nobody asked for the ping, so its failure must not show up as the error of the caller's next
    // step.
    EXPECT_EQ("", session().lastError());
}

TEST_F(CommanderOperationsTest, BlocksReadInPlaceAreTakenOnlyWhole) {
    start(CSessionOptions::proxy());
    session().logOn(logon());
    session().selectSet("daily", "/etc/vqk.cfg");
    // Announced and received sizes agree here, so the refusal comes from the missing channel and
    // not from the length check.
    EXPECT_FALSE(session().takeBlock(session().transferBuffer(), kBlock, kBlock))
        << "no buffer before a backup starts";
    EXPECT_EQ("No active backup channel", session().lastError());
    ASSERT_TRUE(session().startBackup("in_place", kBlock, 1)) << session().lastError();
    ASSERT_EQ(kBlock, session().transferBufferSize());
    std::memset(session().transferBuffer(), 'p', kBlock);
    ASSERT_TRUE(session().takeBlock(session().transferBuffer(), kBlock, kBlock));
    session().sendBlock(session().transferBuffer());
    // A block cut short on its way fails the piece.
    EXPECT_FALSE(session().takeBlock(session().transferBuffer(), kBlock, kBlock - 1));
    EXPECT_EQ("Block of 65535 bytes does not match the 65536 bytes announced", session().lastError());
    // close(false) asks for a normal end, but the piece has already failed: the answer is false,
    // and the relay sees one CancelBackup and no CommitBackup.
    EXPECT_FALSE(session().close(false));
    EXPECT_EQ(0u, calls("CommitBackup"));
    EXPECT_EQ(1u, calls("CancelBackup"));
}

TEST_F(CommanderOperationsTest, ABlockLargerThanTheCallersBufferIsNotCopied) {
    start(CSessionOptions::inProcess());
    session().logOn(logon());
    // A null name leaves the choice to the configuration, which ends at the only set granted to
    // the user.
    session().selectSet(nullptr, "/etc/vqk.cfg");
    std::vector<char> block(kBlock, 'r');
    ASSERT_TRUE(session().startBackup("sized", kBlock, 1));
    ASSERT_TRUE(session().write(block.data(), kBlock)) << session().lastError();
    ASSERT_TRUE(session().close(false)) << session().lastError();
    ASSERT_TRUE(session().startRestore("sized", kBlock)) << session().lastError();
    // The 's' filling acts as a marker: any byte copied into this half-sized buffer would show as
    // an 'r'.
    std::vector<char> small(kBlock / 2, 's');
    // The answer is the size of the block, 65536, although the buffer holds 32768 and receives
    // nothing. A caller has to compare the answer with its capacity before using the buffer.
    EXPECT_EQ(kBlock, session().read(small.data(), static_cast<std::int64_t>(small.size())));
    EXPECT_EQ(std::string(small.size(), 's'), std::string(small.data(), small.size()));
    // Only one block was written, so this read returns the same block again: a read into too small
    // a buffer does not use it up.
    EXPECT_EQ(kBlock, session().read(block.data(), kBlock));
    EXPECT_EQ(std::string(kBlock, 'r'), std::string(block.data(), block.size()));
}

TEST_F(CommanderOperationsTest, NoNamesToRemoveAsksNothingOfTheRelay) {
    start(CSessionOptions::proxy());
    session().logOn(logon());
    session().selectSet("daily", "/etc/vqk.cfg");
    EXPECT_TRUE(session().removeFiles({}));
    // Checked before getFilesInfo runs, so that requests made by that call cannot enter the count.
    EXPECT_EQ(0u, calls("backed_up_files"));
    std::list<std::string> found, missing;
    ASSERT_TRUE(session().getFilesInfo({"b", "a"}, found, missing));
    EXPECT_TRUE(found.empty());
    // The names were given as b, a. A std::set iterates in sorted order, and the missing names are
    // listed in that order.
    EXPECT_EQ((std::list<std::string>{"a", "b"}), missing);
}

}  // namespace
