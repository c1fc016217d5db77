/*
 * Checks sbtcommander from the outside: first without any KV-Relay, then against a simulated one
 * that runs as its own process, and last over TLS. The tests drive the public methods as a caller
 * would and judge the outcome by the answers, the error text, the trace file and the call log of
 * the simulated relay. The fixture CommanderOnRelay does the shared set-up, starting a relay,
 * logging on and choosing a set, and offers whole backups and restores as single calls. Faults are
 * injected through the relay's command-line options. In all of them the commander has to be
 * destroyed before the relay it talks to.
 */
#include "session/sbtcommander.h"

#include "stream/stream_dispatcher.h"

#include "free_port.h"
#include "sim_test_client.h"
#include "temp_dir.h"
#include "text_lines.h"
#include "transfer_limits.h"
#include "testing/test_certificates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using kvrelay_test::CSimProcess;
using vqktest_support::linesWith;
using vqktest_support::readFile;
using vqktest_support::TempDir;

namespace {

// These texts are compared literally with what the commander stores, so a change of wording there
// has to be repeated here.
const char kNoConnection[] = "No connection to the KV-Relay";
// SbtGetFilesInfo gives this text too when there is no session object, unlike SbtRemoveFiles,
// which gives the one above.
const char kNoBackupChannel[] = "No active backup channel";
// The prefix that default CSessionOptions give a refused log-on; the commanders here are made
// without options of their own.
const char kConnectPrefix[] = "sbtcommander::sbt_connect exception: ";
const std::int64_t kBlock = 262144;

// The grants decide what a user sees. "backup" gets sets 7 and 8, so "Daily" leaves just 7,
// "daily". "twins" gets 3, 9 and 8, so the same name leaves both 3 and 9, which is the ambiguous
// case.
const char kUsers[] =
    "user backup secret\n"
    "set 7 daily\n"
    "set 8 Weekly\n"
    "set 3 Daily\n"
    "set 9 DAILY\n"
    "grant backup 7 8\n"
    "user twins secret\n"
    "grant twins 3 9 8\n";

// Trace entries start with "pid (tid) date time "; the text follows.
std::vector<std::string> traceTexts(const std::string& path) {
    std::vector<std::string> texts;
    std::istringstream lines(readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        // The first colon of an entry lies in its time, so the first space after it ends the
        // prefix: "... 10:11:12 found: x" gives "found: x". Colons in the text do no harm because
        // the search starts from the left. A line without a colon, or without a space after it, is
        // kept whole.
        std::size_t clock = line.find(':');
        std::size_t start = clock == std::string::npos ? std::string::npos : line.find(' ', clock);
        texts.push_back(start == std::string::npos ? line : line.substr(start + 1));
    }
    return texts;
}

// The transport the proxy gives its commander.
boost::shared_ptr<hessiancln::ICallDispatcher> streamDispatcher(const CDispatcherSettings& settings) {
    return boost::shared_ptr<hessiancln::ICallDispatcher>(new hessiancln::CRawStreamDispacher(
        true, static_cast<std::uint64_t>(settings.traceLevel), settings.traceFile.c_str(), settings.tls,
        settings.transport));
}

// An address on which nothing listens.
std::string deadAddress() { return "http://127.0.0.1:" + std::to_string(vqktest_support::freeLoopbackPort()); }

// The entry object gets the address with "/private" and sbt_connect the bare base address. The
// SecretBytes temporary lives until the end of the full expression, so it outlasts the whole
// log-on call.
bool logOnAt(sbtcommander& commander, const std::string& base, std::int64_t level, const std::string& traceFile,
             const std::string& user = "backup", const std::string& password = "secret") {
    return commander.SbtProxyinitialize(level, traceFile, base + "/private", base, "1.0", user, SecretBytes(password));
}

}  // namespace

TEST(SbtCommander, NotConnectedCommanderAnswersEveryOperationWithItsText) {
    struct Case {
        const char* name;
        std::function<bool(sbtcommander&)> call;
        bool answer;
        std::string error;  // empty: the earlier message stays
    };
    // Each row is called on a commander that never logged on. The starts, the block write, the set
    // choice and the catalogue calls fail with a text; closing, ending, pinging and changing
    // settings succeed and leave the error text alone. The sbtreadnextblock row turns its -1 into
    // true, so its answer means that the read failed. The 4-byte write gets the missing channel's
    // text, not a complaint about its length.
    const std::vector<Case> cases = {
        {"SbtListEraseAndCheckErrors",
         [](sbtcommander& c) { return c.SbtListEraseAndCheckErrors("Daily", "/etc/vqk/sbt.cfg"); }, false,
         "No backup set matches the provided logon info in '/etc/vqk/sbt.cfg'"},
        {"SbtStartBackup", [](sbtcommander& c) { return c.SbtStartBackup("piece1", 262144, 1024); }, false,
         kNoConnection},
        {"SbtStartRestore", [](sbtcommander& c) { return c.SbtStartRestore("piece1", 262144); }, false,
         kNoConnection},
        {"SbtWriteBuff", [](sbtcommander& c) { char b[4] = {}; return c.SbtWriteBuff(b, 4); }, false,
         kNoBackupChannel},
        {"SbtGetFilesInfo", [](sbtcommander& c) { return c.SbtGetFilesInfo({"a", "b"}); }, false, kNoBackupChannel},
        {"SbtRemoveFiles", [](sbtcommander& c) { return c.SbtRemoveFiles({"a"}); }, false, kNoConnection},
        {"sbtclose cancel", [](sbtcommander& c) { return c.sbtclose(true); }, true, ""},
        {"sbtclose commit", [](sbtcommander& c) { return c.sbtclose(false); }, true, ""},
        {"SbtEnd", [](sbtcommander& c) { return c.SbtEnd(); }, true, ""},
        {"sbtreadnextblock", [](sbtcommander& c) { return c.sbtreadnextblock(c.transferBuffer()) == -1; }, true, ""},
        {"setTlsSettings", [](sbtcommander& c) { c.setTlsSettings("/etc/ca.pem", false); return true; }, true, ""},
        {"setReplyTimeout", [](sbtcommander& c) { c.setReplyTimeout(30); return true; }, true, ""},
        {"keepAlive", [](sbtcommander& c) { c.keepAlive(); return true; }, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new commander for each row keeps one row's error text or state from deciding the next
        // one's result.
        sbtcommander commander(&streamDispatcher);
        commander.setErrorMsg("earlier");
        EXPECT_EQ(c.call(commander), c.answer);
        EXPECT_EQ(commander.getLastErrorMsg(), c.error.empty() ? "earlier" : c.error);
        EXPECT_EQ(commander.getLastErrorMsg(), commander.getLastErrorMsg()) << "reading must not clear it";
        // No row may leave a transfer buffer behind, including the refused starts, which are given
        // a valid block size.
        EXPECT_EQ(commander.transferBuffer(), nullptr);
        EXPECT_EQ(commander.transferBufferSize(), 0);
        EXPECT_EQ(commander.sbtgetsetname(), "");
    }
}

TEST(SbtCommander, UnreachableKvRelayFailsTheLogOnWithTheTransportText) {
    TempDir dir;
    const std::string traceFile = dir.file("sbt.trc");
    sbtcommander commander(&streamDispatcher);
    // The answer is false and not an exception, so the missing listener comes to light inside
    // sbt_connect, the one step whose failure is caught.
    EXPECT_FALSE(logOnAt(commander, deadAddress(), 2, traceFile));
    const std::string error = commander.getLastErrorMsg();
    // rfind with position 0 can match only at the start of the string, so this checks that the
    // text begins with the prefix.
    EXPECT_EQ(error.rfind(kConnectPrefix, 0), 0u) << error;
    EXPECT_GT(error.size(), std::string(kConnectPrefix).size()) << "the transport's text follows the prefix";
    // The first entry line comes before the level arrives, so it is not
    // written; the failure is traced and kept.
    const std::vector<std::string> texts = traceTexts(traceFile);
    EXPECT_EQ(linesWith(readFile(traceFile), "sbtcommander::SbtProxyinitialize").size(), 0u);
    // One line, although the refusal is traced twice: the other line carries the message without
    // the setErrorMsg prefix and does not match.
    EXPECT_EQ(linesWith(readFile(traceFile), "sbtcommander::setErrorMsg: " + error).size(), 1u);
    // Without a session object the start operations still say so.
    EXPECT_FALSE(commander.SbtStartBackup("p", kBlock, 1));
    EXPECT_EQ(commander.getLastErrorMsg(), kNoConnection);
}

TEST(SbtCommander, TraceWritesAtLevelsOneAndTwoOnly) {
    // The values 3 and -1 show that the level is matched exactly and is no threshold: a test such
    // as "level >= 1" would let 3 through.
    for (std::int64_t level : {0, 1, 2, 3, -1}) {
        SCOPED_TRACE(level);
        TempDir dir;
        const std::string traceFile = dir.file("sbt.trc");
        sbtcommander commander(&streamDispatcher);
        commander.setTraceTarget(level, traceFile);
        commander.trace("SbtProxy::Unknown operation:-1");
        // Closing with no transfer open still traces its name, which gives the second expected
        // line.
        commander.sbtclose(false);
        const std::vector<std::string> expected =
            level == 1 || level == 2
                ? std::vector<std::string>{"SbtProxy::Unknown operation:-1", "sbtcommander::sbtclose"}
                : std::vector<std::string>{};
        // Comparing the whole list also catches additional lines and a wrong order.
        EXPECT_EQ(traceTexts(traceFile), expected);
    }
}

TEST(SbtCommander, TheReplyTimeoutGoesIntoTheNextTransportAndDefaultsToWaitingForEver) {
    // Declared before the commander, whose factory holds a reference to it, so it is destroyed
    // later.
    std::vector<std::uint32_t> made;
    // Records the timeout that reaches the factory, then makes a real transport from the same
    // settings.
    sbtcommander commander([&made](const CDispatcherSettings& settings) {
        made.push_back(settings.transport.m_nReplyTimeoutSeconds);
        return streamDispatcher(settings);
    });
    EXPECT_EQ(commander.replyTimeoutSeconds(), 0u);
    // Every log-on makes a fresh transport, here for an address where nothing
    // listens.
    const std::string dead = deadAddress();
    // The answer is ignored because this log-on is bound to fail. The factory runs in
    // setdispatcher, before sbt_connect, so the timeout has been recorded by then.
    logOnAt(commander, dead, 0, "");
    commander.setReplyTimeout(900);
    EXPECT_EQ(commander.replyTimeoutSeconds(), 900u);
    // Still one entry: setReplyTimeout only stores the number, and 900 has not reached any
    // transport yet.
    EXPECT_EQ(made, (std::vector<std::uint32_t>{0}));
    logOnAt(commander, dead, 0, "");
    commander.setReplyTimeout(0);
    logOnAt(commander, dead, 0, "");
    // One entry per log-on: 0 by default, 900 after the change, and 0 again once the setting was
    // put back.
    EXPECT_EQ(made, (std::vector<std::uint32_t>{0, 900, 0}));
}

TEST(SbtCommander, TlsSettingsDefaultToSystemStoreWithVerificationAndAreKept) {
    sbtcommander commander(&streamDispatcher);
    EXPECT_EQ(commander.tlsCaFile(), "");
    EXPECT_TRUE(commander.tlsVerifyCertificate());
    commander.setTlsSettings("/etc/vqk/relay-ca.pem", false);
    EXPECT_EQ(commander.tlsCaFile(), "/etc/vqk/relay-ca.pem");
    EXPECT_FALSE(commander.tlsVerifyCertificate());
    // Both values are replaced together, so an empty path takes the extra CA file away again and
    // does not keep the earlier one.
    commander.setTlsSettings("", true);
    EXPECT_EQ(commander.tlsCaFile(), "");
    EXPECT_TRUE(commander.tlsVerifyCertificate());
}

TEST(SbtCommander, SetSelectionFailureReplacesTheMessageEachTime) {
    sbtcommander commander(&streamDispatcher);
    // Without a log-on the list of sets is empty, so any name fails with the text for no matching
    // set.
    EXPECT_FALSE(commander.SbtListEraseAndCheckErrors("Daily", "/a.cfg"));
    EXPECT_FALSE(commander.SbtListEraseAndCheckErrors("Weekly", "/b.cfg"));
    // The text names the second file, so the second failure replaced the first one's message and
    // did not add to it.
    EXPECT_EQ(commander.getLastErrorMsg(), "No backup set matches the provided logon info in '/b.cfg'");
    EXPECT_TRUE(commander.SbtEnd());
    // A second end finds the channels and the session object already empty and still answers true.
    EXPECT_TRUE(commander.SbtEnd());
}

namespace {

// A commander logged on at a running KV-Relay stand-in, tracing at level 2.
class CommanderOnRelay : public ::testing::Test {
protected:
    // Ends with set 7 chosen. A failed ASSERT leaves only this function, not the test that called
    // it, so the test body would run on. The relay is replaced before the commander; a test that
    // starts again must therefore drop its old commander first, or that one would outlive its
    // relay.
    void start(const std::vector<std::string>& options = {}) {
        m_pRelay.reset(new CSimProcess(kUsers, options));
        m_pCommander.reset(new sbtcommander(&streamDispatcher));
        ASSERT_TRUE(logOnAt(*m_pCommander, base(), 2, traceFile())) << m_pCommander->getLastErrorMsg();
        ASSERT_TRUE(m_pCommander->SbtListEraseAndCheckErrors("Daily", "/etc/vqk/sbt.cfg"))
            << m_pCommander->getLastErrorMsg();
    }
    // The commander goes first, because its destructor releases remote objects and closes the
    // connection while the relay is still there to answer. Some tests also call this by hand at
    // the end of a loop round; the later call by the framework then finds empty pointers and does
    // nothing.
    void TearDown() override {
        m_pCommander.reset();
        m_pRelay.reset();
    }
    // Reads the port of the relay running now, so m_pRelay must be set and the result must not be
    // kept across a restart.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_pRelay->streamPort()); }
    std::string traceFile() const { return m_dir.file("sbt.trc"); }
    sbtcommander& commander() { return *m_pCommander; }
    // The log belongs to the present relay process, so counts start from zero with each new relay
    // and include the calls made by start().
    std::vector<std::string> calls(const std::string& needle) const { return linesWith(m_pRelay->callLog(), needle); }

    // Backs a piece up from data (whole blocks) and closes it; the close's answer.
    bool backup(const std::string& name, const std::string& data, std::int64_t blockSize = kBlock) {
        // The length of data must be a multiple of blockSize, since each round copies a whole
        // block. Empty data skips the loop and closes a piece without blocks.
        EXPECT_TRUE(commander().SbtStartBackup(name, blockSize, 1024)) << commander().getLastErrorMsg();
        for (std::size_t at = 0; at < data.size(); at += static_cast<std::size_t>(blockSize)) {
            // The buffer is asked for in each round because a sent block keeps its buffer and the
            // next one gets another address.
            std::memcpy(commander().transferBuffer(), data.data() + at, static_cast<std::size_t>(blockSize));
            // A refused write ends the loop but not the function: the close below then cancels the
            // piece and answers false with the first failure's text.
            if (!commander().SbtWriteBuff(commander().transferBuffer(), blockSize))
                break;
        }
        return commander().sbtclose(false);
    }

    // Restores a piece: the whole blocks read until the end (or -1).
    std::string restore(const std::string& name, std::int64_t blockSize, std::int64_t& last) {
        // Leaves the reading loop at the first answer that is not positive and hands it out in
        // last, so the caller can tell the end of the data, 0, from a failure, -1.
        std::string data;
        EXPECT_TRUE(commander().SbtStartRestore(name, blockSize)) << commander().getLastErrorMsg();
        for (;;) {
            last = commander().sbtreadnextblock(commander().transferBuffer());
            if (last <= 0)
                break;
            EXPECT_EQ(last, blockSize);
            data.append(commander().transferBuffer(), static_cast<std::size_t>(last));
        }
        EXPECT_TRUE(commander().sbtclose(false)) << commander().getLastErrorMsg();
        return data;
    }

    // Declared first and so destroyed last: the directory with the trace file outlives the
    // commander that writes to it.
    TempDir m_dir;
    std::unique_ptr<CSimProcess> m_pRelay;
    std::unique_ptr<sbtcommander> m_pCommander;
};

std::string pattern(std::size_t size, unsigned seed) { return kvrelay_test::patternBlock(size, seed); }

// The CRC-32 as the int32 the remote call carries.
std::string signed32(std::uint32_t value) { return std::to_string(static_cast<std::int32_t>(value)); }

}  // namespace

TEST_F(CommanderOnRelay, SetChoiceKeepsTheRelaysSpellingOfTheOneMatchingSet) {
    start();
    // start() asked for "Daily"; the name kept is the relay's "daily".
    EXPECT_EQ(commander().sbtgetsetname(), "daily");
    EXPECT_EQ(commander().getLastErrorMsg(), "") << "a successful choice clears the message";
    // The two sets are 7 and 8, those granted to the user "backup".
    EXPECT_EQ(linesWith(readFile(traceFile()), "sbtcommander::available_sets: 2").size(), 1u);
    EXPECT_EQ(linesWith(readFile(traceFile()), "sbtcommander::Connect Success Return TRUE").size(), 1u);
}

TEST_F(CommanderOnRelay, TwoSetsOfTheConfiguredNameAreRefusedWithBothListed) {
    m_pRelay.reset(new CSimProcess(kUsers));
    // A commander of its own instead of start(), because another user logs on. As a local it is
    // destroyed at the end of the test body, before TearDown stops the relay.
    sbtcommander commander(&streamDispatcher);
    ASSERT_TRUE(logOnAt(commander, base(), 0, "", "twins"));
    // The name removes "Weekly" and leaves sets 3 and 9, which differ in letter case only. The
    // message lists them by id and name as the relay spells them.
    EXPECT_FALSE(commander.SbtListEraseAndCheckErrors("daily", "/c.cfg"));
    EXPECT_EQ(commander.getLastErrorMsg(),
              "More than one backup set matches the provided logon info:\n  3 - 'Daily'\n  9 - 'DAILY'");
}

TEST_F(CommanderOnRelay, RefusedLogOnKeepsTheFaultTextBehindThePrefix) {
    m_pRelay.reset(new CSimProcess(kUsers));
    sbtcommander commander(&streamDispatcher);
    EXPECT_FALSE(logOnAt(commander, base(), 0, "", "backup", "wrong"));
    const std::string error = commander.getLastErrorMsg();
    EXPECT_EQ(error.rfind(kConnectPrefix, 0), 0u) << error;
    // The refusal's own text names the user, so finding "backup" shows that the relay's text was
    // kept and not just the prefix.
    EXPECT_NE(error.find("backup"), std::string::npos) << error;
    // A second initialisation keeps the entry object and logs on again.
    EXPECT_TRUE(logOnAt(commander, base(), 0, ""));
    // Both log-ons reached the relay, the refused one and the accepted one.
    EXPECT_EQ(calls("sbt_connect").size(), 2u);
}

TEST_F(CommanderOnRelay, BackupCommitsTheAcknowledgedByteCountAndCrc) {
    start();
    // Three blocks of 262144 bytes make the 786432 that the commit must carry.
    const std::string data = pattern(3 * kBlock, 1);
    ASSERT_TRUE(backup("piece_a", data)) << commander().getLastErrorMsg();
    const std::vector<std::string> commits = calls("CommitBackup");
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_NE(commits[0].find("786432, " + signed32(kvrelay_test::crcOf(data))), std::string::npos) << commits[0];
    EXPECT_NE(commits[0].find("-> ok"), std::string::npos) << commits[0];
    EXPECT_EQ(calls("StartBackup").size(), 1u);
    // The start takes the maximum size in units of 1048576 bytes: 1024 is sent as 1024 * 1048576 =
    // 1073741824.
    EXPECT_NE(calls("StartBackup")[0].find(std::to_string(1024ll << 20)), std::string::npos)
        << "the maximum size is sent in bytes: " << calls("StartBackup")[0];
}

TEST_F(CommanderOnRelay, CloseRightAfterStartCommitsNothingWithChecksumZero) {
    start();
    // No block is written, so the commit carries a byte count of 0 and a checksum of 0 and is
    // still sent.
    ASSERT_TRUE(backup("empty_piece", std::string()));
    const std::vector<std::string> commits = calls("CommitBackup");
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_NE(commits[0].find("(0, 0)"), std::string::npos) << commits[0];
}

TEST_F(CommanderOnRelay, LaterPiecesReuseBuffersAndChannelAndStartTheirCountsAfresh) {
    start();
    std::set<const char*> buffers;
    std::string last;
    // Five pieces of two blocks make ten sends. With a new buffer for each send the set could grow
    // to ten addresses; the limit of four below fails if buffers are not reused across pieces.
    for (unsigned piece = 0; piece < 5; ++piece) {
        last = pattern(2 * kBlock, piece + 2);
        ASSERT_TRUE(commander().SbtStartBackup("piece_" + std::to_string(piece), kBlock, 1024));
        for (std::size_t at = 0; at < last.size(); at += kBlock) {
            // Noted before the write, since SbtWriteBuff replaces the current buffer once the
            // block is sent.
            buffers.insert(commander().transferBuffer());
            std::memcpy(commander().transferBuffer(), last.data() + at, kBlock);
            ASSERT_TRUE(commander().SbtWriteBuff(commander().transferBuffer(), kBlock));
        }
        ASSERT_TRUE(commander().sbtclose(false)) << commander().getLastErrorMsg();
    }
    // A block is sent from its buffer, so each block of a piece has its own;
    // once the piece is committed they are all free again and reused.
    EXPECT_LE(buffers.size(), 4u) << "same block size: the buffers of earlier pieces are reused";
    // One allocation for five pieces: closing a piece keeps the backup channel for the next one.
    EXPECT_EQ(calls("allocate_backup_channel").size(), 1u);
    const std::vector<std::string> commits = calls("CommitBackup");
    ASSERT_EQ(commits.size(), 5u);
    // The last commit must carry 524288 bytes and the checksum of the fifth piece alone. A count
    // running on across pieces would have reached 2621440.
    EXPECT_NE(commits[4].find(std::to_string(2 * kBlock) + ", " + signed32(kvrelay_test::crcOf(last))),
              std::string::npos)
        << commits[4];
}

TEST_F(CommanderOnRelay, RestoreHandsOnWholeBlocksWhateverTheChunkSize) {
    for (const char* fraction : {"1", "0.5", "1.5", "0.3"}) {
        SCOPED_TRACE(fraction);
        // The option belongs to the relay process, so each round needs a new relay and a new
        // commander.
        start({"--receive-fraction", fraction});
        const std::string data = pattern(5 * kBlock, 4);
        ASSERT_TRUE(backup("piece_r", data));
        // No read can answer 99, so the check for 0 below proves that restore() stored the final
        // answer.
        std::int64_t last = 99;
        EXPECT_EQ(restore("piece_r", kBlock, last), data);
        EXPECT_EQ(last, 0) << commander().getLastErrorMsg();
        // Stops the commander and then the relay before the next round's start() replaces them in
        // the other order.
        TearDown();
    }
}

TEST_F(CommanderOnRelay, ReadBlockSpansHandsOnTheAnswersBytesWhereTheyLie) {
    // A block of 262144 bytes lies in nine binary chunks of an answer; with
    // smaller answers, in the chunks of several.
    struct Case {
        const char* fraction;
        std::size_t minSpans;  // per block
        std::size_t maxSpans;
    };
    // The limits apply to each block, not to the whole piece. The first two rows expect an exact
    // number of spans; in the last one the count may differ from block to block, hence a range
    // from 10 to 13.
    for (const Case& c : {Case{"1", 9, 9}, Case{"0.5", 10, 10}, Case{"0.3", 10, 13}}) {
        SCOPED_TRACE(c.fraction);
        start({"--receive-fraction", c.fraction});
        const std::string data = pattern(5 * kBlock, 7);
        ASSERT_TRUE(backup("piece_z", data));
        ASSERT_TRUE(commander().SbtStartRestore("piece_z", kBlock)) << commander().getLastErrorMsg();
        std::string restored;
        std::vector<CDataSpan> spans;
        std::int64_t n = 0;
        // The spans stay valid only until the next read, so their bytes are appended inside the
        // loop before another block is asked for.
        while ((n = commander().readBlockSpans(spans)) > 0) {
            ASSERT_EQ(n, kBlock);
            EXPECT_GE(spans.size(), c.minSpans);
            EXPECT_LE(spans.size(), c.maxSpans);
            for (const CDataSpan& span : spans)
                restored.append(span.data, span.size);
        }
        EXPECT_EQ(n, 0) << commander().getLastErrorMsg();
        // The read that reports the end also empties the vector, so no spans of the last block are
        // left in it.
        EXPECT_TRUE(spans.empty());
        // EXPECT_TRUE on the comparison keeps a mismatch from printing two strings of 1310720
        // bytes.
        EXPECT_TRUE(restored == data);
        EXPECT_TRUE(commander().sbtclose(false)) << commander().getLastErrorMsg();
        TearDown();
    }
}

TEST_F(CommanderOnRelay, RestoreOfExactlyTwoBlocksReadsTwoThenTheEnd) {
    start();
    const std::string data = pattern(2 * kBlock, 5);
    ASSERT_TRUE(backup("two_blocks", data));
    ASSERT_TRUE(commander().SbtStartRestore("two_blocks", kBlock));
    EXPECT_EQ(commander().sbtreadnextblock(commander().transferBuffer()), kBlock);
    EXPECT_EQ(commander().sbtreadnextblock(commander().transferBuffer()), kBlock);
    // The data ends exactly on a block boundary, and that shows as a separate read answering 0,
    // not as a failure or an empty block.
    EXPECT_EQ(commander().sbtreadnextblock(commander().transferBuffer()), 0);
    EXPECT_TRUE(commander().sbtclose(false));
    EXPECT_EQ(calls("CancelRestore").size(), 1u) << "a restore read to its end is still cancelled";
    // A read after the close fails with the close's text.
    EXPECT_EQ(commander().sbtreadnextblock(commander().transferBuffer()), -1);
    EXPECT_EQ(commander().getLastErrorMsg(), "Receive channel closed");
}

TEST_F(CommanderOnRelay, SlowReaderHoldsABoundedNumberOfAnswers) {
    start();
    const std::int64_t bound = CRestoreStream::kReadAhead + CRestoreStream::kMaxQueuedAnswers;
    // The piece has to be longer than the bound, otherwise the requests would stop for lack of
    // data and the test would prove nothing.
    const std::string data = pattern(40 * kBlock, 14);
    ASSERT_TRUE(backup("forty_blocks", data));
    ASSERT_TRUE(commander().SbtStartRestore("forty_blocks", kBlock));
    // While nobody reads, requests stop once enough answers wait here, however
    // fast the KV-Relay answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Checked as an upper limit only, so a slow machine that sent fewer requests in the pause does
    // not fail the test.
    EXPECT_LE(static_cast<std::int64_t>(calls("ReceiveMore").size()), bound);
    std::string restored;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(commander().sbtreadnextblock(commander().transferBuffer()), kBlock);
        restored.append(commander().transferBuffer(), kBlock);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Each of the three blocks read makes room for at most one more request, so the limit moves up
    // by three.
    EXPECT_LE(static_cast<std::int64_t>(calls("ReceiveMore").size()), bound + 3);
    std::int64_t n = 0;
    while ((n = commander().sbtreadnextblock(commander().transferBuffer())) > 0)
        restored.append(commander().transferBuffer(), static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(restored == data);
    EXPECT_TRUE(commander().sbtclose(false));
}

TEST_F(CommanderOnRelay, EndOfDataInsideABlockReportsTheEnd) {
    start();
    const std::string data = pattern(3 * kBlock, 6);
    ASSERT_TRUE(backup("three_blocks", data));
    // Read back with blocks of two: the second block would be half full.
    std::int64_t last = 99;
    // Blocks of 524288 bytes over 786432 bytes of data: the first read is full, and the second
    // finds only 262144 left. That rest is not handed on; the read answers 0.
    const std::string restored = restore("three_blocks", 2 * kBlock, last);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(restored, data.substr(0, 2 * kBlock));
}

TEST_F(CommanderOnRelay, RestoreOfAMissingPieceFailsWithTheRelaysText) {
    start();
    // The relay's refusal comes back as a plain false with its text; in the next test the same
    // text arrives as an exception.
    EXPECT_FALSE(commander().SbtStartRestore("no_such_piece", kBlock));
    EXPECT_EQ(commander().getLastErrorMsg(), "RESTORE_FAIL");
    // Closing after a start that failed still answers true and still sends the cancel to the
    // relay.
    EXPECT_TRUE(commander().sbtclose(false));
    EXPECT_EQ(calls("CancelRestore").size(), 1u);
}

TEST_F(CommanderOnRelay, RestoreStartFaultReachesTheCaller) {
    start({"--fail-restore-at-start"});
    try {
        commander().SbtStartRestore("no_such_piece", kBlock);
        // Reached only when the start did not raise, which would hide the fault from the caller.
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "RESTORE_FAIL");
    }
}

// Runs backup, restore, backup. Each change of direction drops the channel of the other kind and
// allocates a new one, hence two backup channels and one restore channel.
TEST_F(CommanderOnRelay, SwitchingBetweenRestoreAndBackupDropsTheOtherChannel) {
    start();
    const std::string data = pattern(kBlock, 7);
    ASSERT_TRUE(backup("piece_s", data));
    std::int64_t last = 0;
    EXPECT_EQ(restore("piece_s", kBlock, last), data);
    ASSERT_TRUE(backup("piece_t", data));
    EXPECT_EQ(calls("allocate_backup_channel").size(), 2u);
    EXPECT_EQ(calls("allocate_restore_channel").size(), 1u);
    // Both dropped channels were released at the KV-Relay.
    EXPECT_EQ(calls("Release").size(), 2u) << m_pRelay->callLog();
}

TEST_F(CommanderOnRelay, FailedSendAfterTheLastBlockIsCancelledNotCommitted) {
    // The fault hits the third of three blocks, so no later write can report it and the close has
    // to find it.
    start({"--fault-send-data", "3"});
    const std::string data = pattern(3 * kBlock, 8);
    EXPECT_FALSE(backup("faulted", data));
    EXPECT_NE(commander().getLastErrorMsg().find("Injected fault on SendMoreData call 3"), std::string::npos)
        << commander().getLastErrorMsg();
    EXPECT_EQ(calls("CommitBackup").size(), 0u);
    // One cancel and no commit: the close waits for the outcome of the last send before it decides
    // between them.
    EXPECT_EQ(calls("CancelBackup").size(), 1u);
    EXPECT_EQ(linesWith(readFile(traceFile()), "ASYNC data transfer error: '").size(), 1u);
    // Nothing of it is listed, not even as commit-pending.
    ASSERT_TRUE(commander().SbtGetFilesInfo({"faulted"}));
    // If the commander still remembered the failed piece's name, a record with id -1 would appear
    // here.
    EXPECT_TRUE(commander().foundFiles().empty());
    EXPECT_EQ(commander().notFoundFiles(), std::list<std::string>{"faulted"});
}

TEST_F(CommanderOnRelay, WritesAfterAFailedSendAreRefusedWithItsText) {
    start({"--fault-send-data", "1"});
    ASSERT_TRUE(commander().SbtStartBackup("refused", kBlock, 10));
    std::memset(commander().transferBuffer(), 'x', kBlock);
    bool refused = false;
    // Sends finish on the transport's I/O thread, so the fault reaches the writer some blocks
    // later. The loop gives it up to 50 writes with pauses of 20 ms, about one second in all.
    for (int i = 0; i < 50 && !refused; ++i) {
        refused = !commander().SbtWriteBuff(commander().transferBuffer(), kBlock);
        if (!refused)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(refused);
    EXPECT_NE(commander().getLastErrorMsg().find("Injected fault on SendMoreData call 1"), std::string::npos);
    // Cancelling (the database's abort) answers true.
    EXPECT_TRUE(commander().sbtclose(true));
    EXPECT_EQ(calls("CommitBackup").size(), 0u);
}

// A refused or failed block fails its piece: the later writes are refused
// with the first failure's text, and a close without abort cancels the piece
// and answers false with that text; nothing is committed.
TEST_F(CommanderOnRelay, ARefusedOrFailedBlockFailsItsPieceAndTheCloseCancelsIt) {
    struct Case {
        const char* name;
        std::vector<std::string> relayOptions;
        // Writes the second block of the piece, which is refused or fails.
        std::function<void(sbtcommander&)> secondBlock;
        std::string failure;  // the first failure's text
    };
    // One byte either side of the block size: 262145 is too long and 262143 too short, each with a
    // text of its own.
    const std::string oversize = "Block of " + std::to_string(kBlock + 1) + " bytes exceeds the transfer buffer of " +
                                 std::to_string(kBlock) + " bytes";
    const std::string shorter = "Block of " + std::to_string(kBlock - 1) +
                                " bytes is shorter than the transfer block size of " + std::to_string(kBlock) +
                                " bytes";
    const std::vector<Case> cases = {
        {"send failed", {"--fault-send-data", "2"},
         [](sbtcommander& c) { c.SbtWriteBuff(c.transferBuffer(), kBlock); },
         "Injected fault on SendMoreData call 2"},
        // As the proxy's handler reports a block that came with no transfer
        // buffer to read it into.
        {"no buffer", {}, [](sbtcommander& c) { c.refuseBlock("Failed to allocate a transfer buffer of 262144 bytes"); },
         "Failed to allocate a transfer buffer of 262144 bytes"},
        {"oversize block", {}, [](sbtcommander& c) { EXPECT_FALSE(c.SbtWriteBuff(c.transferBuffer(), kBlock + 1)); },
         oversize},
        {"short block", {}, [](sbtcommander& c) { EXPECT_FALSE(c.SbtWriteBuff(c.transferBuffer(), kBlock - 1)); },
         shorter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // start() replaces the relay before the commander, so the previous round's commander is
        // dropped here while its relay still runs.
        m_pCommander.reset();
        start(c.relayOptions);
        ASSERT_TRUE(commander().SbtStartBackup("holed", kBlock, 10)) << commander().getLastErrorMsg();
        std::memset(commander().transferBuffer(), 'h', kBlock);
        // The first block is good, so the piece already has data at the relay when the second one
        // fails.
        ASSERT_TRUE(commander().SbtWriteBuff(commander().transferBuffer(), kBlock)) << commander().getLastErrorMsg();
        c.secondBlock(commander());
        // A third, sound block: refused once the failure is known (a failed
        // send may surface only at the close).
        commander().SbtWriteBuff(commander().transferBuffer(), kBlock);
        EXPECT_FALSE(commander().sbtclose(false));
        // The third write may have been refused in between, but the text must still be that of the
        // first failure.
        EXPECT_EQ(commander().getLastErrorMsg(), c.failure);
        EXPECT_EQ(calls("CommitBackup").size(), 0u) << m_pRelay->callLog();
        EXPECT_EQ(calls("CancelBackup").size(), 1u) << m_pRelay->callLog();
        // Nothing of it is listed, not even as commit-pending.
        ASSERT_TRUE(commander().SbtGetFilesInfo({"holed"}));
        EXPECT_TRUE(commander().foundFiles().empty());
    }
}

TEST_F(CommanderOnRelay, DroppedConnectionFailsTheBackupAndTheLaterCalls) {
    // Log-on, sets, channel and start take four answers; the connection goes
    // after the second block's answer.
    start({"--close-after-frames", "6"});
    // Four answers go to the set-up and two to blocks, which makes six. With eight blocks there is
    // data left to send after the connection is gone.
    const std::string data = pattern(8 * kBlock, 9);
    EXPECT_FALSE(backup("dropped", data));
    // Only checked for being there, since the wording depends on which call notices the lost
    // connection.
    EXPECT_FALSE(commander().getLastErrorMsg().empty());
    EXPECT_EQ(calls("CommitBackup").size(), 0u);
}

TEST_F(CommanderOnRelay, CatalogueReportsFoundMissingAndCommitPendingPieces) {
    start();
    ASSERT_TRUE(backup("a", pattern(kBlock, 10)));
    ASSERT_TRUE(backup("c", pattern(kBlock, 11)));
    // The names go into a std::set, which sorts "A" before "b", and the missing ones are reported
    // in that order. "A" counts as missing although "a" exists, because piece names are compared
    // with their letter case.
    ASSERT_TRUE(commander().SbtGetFilesInfo({"a", "b", "c", "A"}));
    std::vector<std::string> found;
    for (const auto& file : commander().foundFiles())
        found.push_back(file.name);
    EXPECT_EQ(found, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(commander().notFoundFiles(), (std::list<std::string>{"A", "b"})) << "exact names, ascending";

    // A piece started here and not yet listed is reported with id -1.
    ASSERT_TRUE(commander().SbtStartBackup("p1", kBlock, 1));
    // Taken before the call, so the pending record's time must lie between this value and the
    // clock afterwards.
    const std::int64_t before = std::time(nullptr);
    ASSERT_TRUE(commander().SbtGetFilesInfo({"p1", "q"}));
    ASSERT_EQ(commander().foundFiles().size(), 1u);
    const auto& pending = commander().foundFiles().front();
    EXPECT_EQ(pending.name, "p1");
    EXPECT_EQ(pending.id, -1);
    EXPECT_GE(pending.write_time, before);
    EXPECT_LE(pending.write_time, std::time(nullptr));
    // Both times come from one reading of the clock, so they are equal even when a second passes
    // during the call.
    EXPECT_EQ(pending.create_time, pending.write_time);
    EXPECT_EQ(commander().notFoundFiles(), std::list<std::string>{"q"});

    // Once committed, the catalogue's own record is reported.
    ASSERT_TRUE(commander().sbtclose(false));
    ASSERT_TRUE(commander().SbtGetFilesInfo({"p1"}));
    ASSERT_EQ(commander().foundFiles().size(), 1u);
    // The commit put the piece into the catalogue, and a listed piece takes precedence over the
    // pending record with id -1.
    EXPECT_NE(commander().foundFiles().front().id, -1);
}

TEST_F(CommanderOnRelay, RemovalDeletesRequestedPiecesAndIgnoresUnknownNames) {
    start();
    for (const char* name : {"r1", "r2", "r3"})
        ASSERT_TRUE(backup(name, pattern(kBlock, 12)));
    // A name the catalogue does not hold is passed over and does not make the removal fail.
    EXPECT_TRUE(commander().SbtRemoveFiles({"r1", "r3", "unknown"}));
    ASSERT_TRUE(commander().SbtGetFilesInfo({"r1", "r2", "r3"}));
    ASSERT_EQ(commander().foundFiles().size(), 1u);
    EXPECT_EQ(commander().foundFiles().front().name, "r2");
    // "r3" was the last piece started here, so its name was still remembered. Had the removal not
    // cleared it, r3 would be reported as found with id -1.
    EXPECT_EQ(commander().notFoundFiles(), (std::list<std::string>{"r1", "r3"})) << "r3 is no longer pending";
    // Names none of which exist still send the (empty) deletion.
    EXPECT_TRUE(commander().SbtRemoveFiles({"none"}));
    const std::vector<std::string> deletions = calls("delete_files");
    ASSERT_EQ(deletions.size(), 2u);
    // The second call carries an empty list of ids; the relay's entry shows that it arrived and
    // removed nothing.
    EXPECT_NE(deletions[1].find("removed 0"), std::string::npos) << deletions[1];
}

TEST_F(CommanderOnRelay, KeepAlivePingsTheChannelsOrElseTheSession) {
    start();
    // No transfer has run yet, so there is no channel and the session object is pinged.
    commander().keepAlive();
    ASSERT_TRUE(backup("kept", pattern(kBlock, 13)));
    // The backup channel outlives its closed piece, so this ping goes to the channel instead of
    // the session.
    commander().keepAlive();
    EXPECT_TRUE(commander().SbtEnd());
    // Nothing is left to ping after the end: no call goes out and nothing is raised.
    commander().keepAlive();
    const std::vector<std::string> pings = calls("keepAlive");
    // Three calls of keepAlive, but only two reach the relay.
    ASSERT_EQ(pings.size(), 2u) << m_pRelay->callLog();
    EXPECT_EQ(pings[0].rfind("/sbt/session/", 0), 0u) << pings[0];
    EXPECT_EQ(pings[1].rfind("/sbt/backup/", 0), 0u) << pings[1];
    EXPECT_EQ(linesWith(readFile(traceFile()), "sbtcommander::keepAlive: Client Access").size(), 1u);
    EXPECT_EQ(linesWith(readFile(traceFile()), "sbtcommander::keepAlive: Backup Channel").size(), 1u);
    EXPECT_TRUE(commander().SbtEnd());
}

TEST_F(CommanderOnRelay, FailedKeepAliveRaises) {
    // The log-on and the list of sets use up the two answers, so start() still succeeds; the set
    // choice needs no call. The ping is the first call to meet the closed connection.
    start({"--close-after-frames", "2"});
    EXPECT_THROW(commander().keepAlive(), std::exception);
}

// The literal "pie\xA7" "ce" is written in two parts because a hex escape takes in all hex digits
// that follow, and c and e are hex digits.
TEST_F(CommanderOnRelay, AFailedBackupStartKeepsBufferAndBlockSizeTogetherAndTakesNoBlocks) {
    // Once a start that failed after taking a buffer for its block size left
    // the earlier, larger block size in force, and the next write copied that
    // many bytes out of the new buffer after freeing it; the block would have
    // gone on a channel with no piece started.
    start();
    // A larger block size first, so that a size left over from it would show after the failed
    // start with 512.
    ASSERT_TRUE(commander().SbtStartBackup("first", 131072, 1)) << commander().getLastErrorMsg();
    EXPECT_TRUE(commander().sbtclose(true));
    // A name that is not UTF-8 cannot be encoded: the start fails after the
    // buffer was made for it.
    EXPECT_THROW(commander().SbtStartBackup("pie\xA7" "ce", 512, 1), std::exception);
    // The failed start has already put its own size in force: buffer and block size both say 512,
    // and neither keeps the 131072 of the first piece.
    EXPECT_EQ(commander().transferBufferSize(), 512);
    EXPECT_EQ(commander().transferBlockSize(), 512);
    // The length is right for the buffer, so the refusal comes from having no piece to take the
    // block.
    EXPECT_FALSE(commander().SbtWriteBuff(commander().transferBuffer(), 512));
    EXPECT_EQ(commander().getLastErrorMsg(), "No active backup channel");
    // A restore that cannot start leaves them together as well.
    EXPECT_THROW(commander().SbtStartRestore("pie\xA7" "ce", 4096), std::exception);
    // Compares the two sizes with each other and names no number: what matters is that they agree.
    EXPECT_EQ(commander().transferBufferSize(), commander().transferBlockSize());
    // The session goes on.
    const std::string data = pattern(2 * 512, 5);
    // Two blocks of 512 bytes, which shows that a failed start does not spoil the session for the
    // next piece.
    EXPECT_TRUE(backup("second", data, 512)) << commander().getLastErrorMsg();
    std::int64_t last = 0;
    EXPECT_EQ(restore("second", 512, last), data);
    // The refused write sent nothing: only the second piece's two blocks went.
    EXPECT_EQ(calls("SendMoreData").size(), 2u) << m_pRelay->callLog();
}

TEST_F(CommanderOnRelay, InvalidBlockSizesAreRefusedBeforeAnyAllocation) {
    start();
    // The values cover zero, a negative size, one byte over the limit, and 2147483648, the first
    // value that no longer fits a signed 32-bit integer.
    for (std::int64_t size :
         {std::int64_t(0), std::int64_t(-1), kMaxTransferBlockBytes + 1, std::int64_t(1) << 31}) {
        EXPECT_THROW(commander().SbtStartBackup("bad", size, 1), std::exception) << size;
        EXPECT_THROW(commander().SbtStartRestore("bad", size), std::exception) << size;
    }
    // Eight refused starts, and still no buffer: the size is checked before any memory is taken.
    EXPECT_EQ(commander().transferBuffer(), nullptr);
    // The largest block size taken is the bound itself.
    EXPECT_TRUE(commander().SbtStartBackup("largest", kMaxTransferBlockBytes, 1)) << commander().getLastErrorMsg();
    EXPECT_EQ(commander().transferBufferSize(), kMaxTransferBlockBytes);
    EXPECT_TRUE(commander().sbtclose(true));
}

TEST(SbtCommanderTls, CaFileFromTheTlsSettingsTrustsTheRelayAndItsAbsenceDoesNot) {
    TempDir dir;
    const transport_testing::CTestPki pki = transport_testing::generateTestPki(dir.path());
    CSimProcess relay(kUsers, {"--cert", pki.trusted.certFile, "--key", pki.trusted.keyFile});
    // The TLS port with an https address, where the other tests use the plain stream port.
    const std::string base = "https://127.0.0.1:" + std::to_string(relay.tlsPort());
    struct Case {
        const char* name;
        std::string caFile;
        bool verify;
        bool connects;
    };
    // The relay's certificate comes from a CA made for this test, which the system store does not
    // know. So it is accepted when that CA's file is given, refused with the store alone, and
    // accepted without any CA once verification is off.
    const std::vector<Case> cases = {
        {"test CA given", pki.caFile, true, true},
        {"system store only", "", true, false},
        {"verification off", "", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sbtcommander commander(&streamDispatcher);
        // Has to come before the log-on, because the settings are copied into the transport when
        // that is made.
        commander.setTlsSettings(c.caFile, c.verify);
        EXPECT_EQ(logOnAt(commander, base, 0, ""), c.connects) << commander.getLastErrorMsg();
        if (!c.connects) {
            // Looks for the certificate's own failure text, so a log-on that failed for some other
            // cause, such as a wrong port, does not pass as a refused certificate.
            EXPECT_NE(commander.getLastErrorMsg().find("certificate verify failed"), std::string::npos)
                << commander.getLastErrorMsg();
        }
    }
}
