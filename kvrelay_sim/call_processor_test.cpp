/*
 * Runs calls through CCallProcessor in process, with bodies built and replies decoded by the test
 * client, so no connection is involved. Objects are reached as a real client would reach them: a
 * logon returns a session URL, the session returns channel URLs, and the path of each is used for
 * the next call. Each test gets its own directory, store and log. Fixtures derived from the common
 * one pass other options to switch on injected faults or refused logons.
 */
#include "call_processor.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "hessian_serialize.h"
#include "restore_channel.h"
#include "sim_test_client.h"
#include "temp_dir.h"

namespace kvrelay {
namespace {

using namespace kvrelay_test;

// Alice may use both sets and bob just set 9, which makes set 7 the one to refuse him.
const char kUsers[] =
    "user alice secret\n"
    "user bob pw\n"
    "set 7 Daily\n"
    "set 9 Weekly\n"
    "grant alice 7 9\n"
    "grant bob 9\n";

// A processor over a fresh store, called in process.
class ProcessorFixture : public ::testing::Test {
protected:
    explicit ProcessorFixture(CSimOptions options = CSimOptions())
        : m_options(options),
          m_users(CUserConfig::parse(kUsers, "users")),
          m_store(m_dir.file("store"), false),
          m_log(m_dir.file("calls.log")),
          m_context(m_options, m_users, m_store, m_registry, m_log),
          m_processor(m_context) {}

    // The fixed host and port come back as the base of the object URLs in replies, which the logon
    // test relies on.
    std::string call(const std::string& path, const std::string& body) {
        std::string out;
        m_processor.process("http://127.0.0.1:4411" + path, body.data(), static_cast<unsigned int>(body.size()), out);
        return out;
    }
    std::string logon(const std::string& user = "alice", const std::string& password = "secret") {
        return pathOf(remoteUrl(call("/private", connectCall(user, password))));
    }
    // Stores a piece through a backup channel and returns its id.
    std::int32_t backup(const std::string& session, const std::string& name, const std::string& data) {
        // Opens a new channel on set 7 for each piece and goes through the full order of start,
        // data and commit.
        const std::string channel = pathOf(remoteUrl(call(session, setCall("allocate_backup_channel", 7))));
        expectNull(call(channel, startBackupCall(name, 1 << 20)));
        expectNull(call(channel, sendDataCall(data)));
        // The call carries the checksum as a signed 32-bit number, so the unsigned CRC is cast and
        // keeps its bits.
        expectNull(call(channel, commitCall(static_cast<std::int64_t>(data.size()), static_cast<std::int32_t>(crcOf(data)))));
        // The commit replies null, so the id has to be looked up by name. A name that the server
        // repairs no longer matches and gives -1.
        for (const CFile& f : fileList(call(session, setCall("backed_up_files", 7))))
            if (f.m_sName == name)
                return f.m_nId;
        return -1;
    }

    // The order of these members matters: they are built from top to bottom, the store and the log
    // lie inside the directory, and the context and the processor refer to members above them.
    // Destruction runs the other way, so the directory goes last.
    vqktest_support::TempDir m_dir;
    CSimOptions m_options;
    CUserConfig m_users;
    CPieceStore m_store;
    CObjectRegistry m_registry;
    CCallLog m_log;
    CSimContext m_context;
    CCallProcessor m_processor;
};

TEST_F(ProcessorFixture, LogonGivesASessionOnTheCallersHostAndRefusalsSayWhy) {
    const std::string url = remoteUrl(call("/private", connectCall("alice", "secret")));
    // A result of 0 from rfind with start 0 means that the URL begins with this prefix.
    EXPECT_EQ(url.rfind("http://127.0.0.1:4411/sbt/session/", 0), 0u) << url;
    EXPECT_EQ(faultMessage(call("/private", connectCall("alice", "nope"))),
              "Logon refused: wrong password for user 'alice'");
    EXPECT_EQ(faultMessage(call("/private", connectCall("eve", "secret"))), "Logon refused: unknown user 'eve'");
    const std::string log = vqktest_support::readFile(m_dir.file("calls.log"));
    // The password argument appears as "***" in the log, while the other arguments are shown.
    EXPECT_NE(log.find("/private sbt_connect(\"https://kvrelay:4411\", \"1.0\", \"alice\", \"***\") -> ok"),
              std::string::npos)
        << log;
    // Covers the successful logon and also the refused one for eve, which sent the same password.
    EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST_F(ProcessorFixture, SessionListsOnlyGrantedSetsAndRefusesOthers) {
    const std::string bob = logon("bob", "pw");
    std::vector<CSet> sets = setList(call(bob, callBody("available_sets")));
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].m_nId, 9);
    EXPECT_EQ(sets[0].m_sName, "Weekly");
    // The three methods take the set id in the same way and must refuse it with the same message.
    for (const char* method : {"allocate_backup_channel", "allocate_restore_channel", "backed_up_files"})
        EXPECT_EQ(faultMessage(call(bob, setCall(method, 7))), "Backup set 7 is not available to user 'bob'")
            << method;
    EXPECT_EQ(faultMessage(call(bob, deleteCall(7, {1}))), "Backup set 7 is not available to user 'bob'");
    // The refusals have not ended the session.
    expectNull(call(bob, callBody("keepAlive")));
}

TEST_F(ProcessorFixture, BadCallsAnswerFaults) {
    const std::string session = logon();
    // The cases fail at different stages: finding the object, finding the method, an argument too
    // many, an argument missing, and a body that is not a call or is empty.
    struct Case {
        std::string path;
        std::string body;
        const char* fault;
    } cases[] = {
        {"/nowhere", callBody("keepAlive"), "No object at '/nowhere' (unknown or released)"},
        {session, callBody("fly"), "has no method 'fly'"},
        {session, setCall("available_sets", 7), "Not a remote call end"},
        {session, callBody("allocate_backup_channel"), "Not enough space to decode an int32"},
        {"/private", std::string("garbage"), "Not a method call start"},
        {"/private", std::string(), "Not enough space to decode a method call"},
    };
    for (const Case& c : cases) {
        const std::string reply = call(c.path, c.body);
        // Searches for part of the message, as some faults also name the session's path, which
        // differs between runs.
        EXPECT_NE(faultMessage(reply).find(c.fault), std::string::npos) << faultMessage(reply);
    }
    std::string out;
    // The URL is split before the body is read, so the empty body is not what gets reported.
    m_processor.process("no-scheme", "", 0, out);
    EXPECT_EQ(faultMessage(out), "Malformed object URL 'no-scheme'");
}

TEST_F(ProcessorFixture, TextsFromTheCallComeBackAsWellFormedUtf8) {
    // Object paths, method names and stored names that are not UTF-8 are
    // quoted back with U+FFFD in place of each bad part; building the
    // answer must never fail on them.
    const std::string session = logon();
    // The three bytes are U+FFFD in UTF-8.
    const std::string fffd = "\xEF\xBF\xBD";
    // In the path, 0xFF can never occur in UTF-8 and 0xC3 lacks its second byte, giving two
    // replacements. 0xC0 0xAF is an overlong form and also gives two. In the last case both texts
    // are broken, but the missing object is reported first, so just the path appears.
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        std::string fault;
    } cases[] = {
        {"path", "/sbt/\xFF\xC3", callBody("keepAlive"),
         "No object at '/sbt/" + fffd + fffd + "' (unknown or released)"},
        {"method", session, callBody("go\xC0\xAFnow"),
         "The object at '" + session + "' has no method 'go" + fffd + fffd + "now'"},
        {"both", "/\x80", callBody("\xF4\x90"), "No object at '/" + fffd + "' (unknown or released)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply;
        ASSERT_NO_THROW(reply = call(c.path, c.body));
        EXPECT_EQ(faultMessage(reply), c.fault);
    }
    // A name with a broken character is stored and listed as sent back.
    backup(session, "piece\xC3(", "data");
    const std::vector<CFile> files = fileList(call(session, setCall("backed_up_files", 7)));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].m_sName, "piece" + fffd + "(");
    const std::string log = vqktest_support::readFile(m_dir.file("calls.log"));
    // The log holds the repaired path too, and shows "(?)" because the call failed before its
    // arguments were read.
    EXPECT_NE(log.find("/sbt/" + fffd + fffd + " keepAlive(?) -> fault"), std::string::npos) << log;
}

TEST_F(ProcessorFixture, ReleasedObjectsFaultButTheEntryObjectStays) {
    const std::string session = logon();
    expectNull(call(session, callBody("Release")));
    EXPECT_NE(faultMessage(call(session, callBody("keepAlive"))).find("unknown or released"), std::string::npos);
    // A second Release finds no object any more and faults like other calls do.
    EXPECT_NE(faultMessage(call(session, callBody("Release"))).find("unknown or released"), std::string::npos);
    // The entry object answers null but remains registered; otherwise the logon below would fail.
    expectNull(call("/private", callBody("Release")));
    EXPECT_FALSE(logon().empty());
}

TEST_F(ProcessorFixture, CommitChecksTotalAndCrcAndDiscardsOnMismatch) {
    const std::string session = logon();
    const std::string channel = pathOf(remoteUrl(call(session, setCall("allocate_backup_channel", 7))));
    const std::string data = patternBlock(100000, 1);
    const std::int32_t crc = static_cast<std::int32_t>(crcOf(data));
    // The first case is wrong by one byte in the total, the second by one bit in the checksum, and
    // the third is correct. All use the same channel and the same name, so a refused commit must
    // leave the channel ready for a new start.
    struct Case {
        std::int64_t total;
        std::int32_t crc;
        const char* fault;
    } cases[] = {
        {100001, crc, "CommitBackup refused: byte total 100001 differs from the 100000 bytes received"},
        {100000, crc ^ 1, "CommitBackup refused: checksum"},
        {100000, crc, ""},
    };
    for (const Case& c : cases) {
        expectNull(call(channel, startBackupCall("p", 0)));
        expectNull(call(channel, sendDataCall(data)));
        const std::string reply = call(channel, commitCall(c.total, c.crc));
        // An empty expected fault marks the case that must succeed.
        if (*c.fault) {
            EXPECT_NE(faultMessage(reply).find(c.fault), std::string::npos) << faultMessage(reply);
            // The refused cases come first, so the list is still empty at this point.
            EXPECT_TRUE(fileList(call(session, setCall("backed_up_files", 7))).empty());
        } else {
            expectNull(reply);
        }
    }
    // Three attempts under one name, of which just the last is stored.
    ASSERT_EQ(fileList(call(session, setCall("backed_up_files", 7))).size(), 1u);
    // Nothing is left in the work area by the refused pieces.
    EXPECT_TRUE(boost::filesystem::is_empty(m_dir.file("store/work")));
}

TEST_F(ProcessorFixture, BackupChannelRefusesOutOfOrderCalls) {
    const std::string session = logon();
    const std::string channel = pathOf(remoteUrl(call(session, setCall("allocate_backup_channel", 7))));
    // Data and commit need an open piece, whereas CancelBackup without one is accepted.
    EXPECT_EQ(faultMessage(call(channel, sendDataCall("x"))), "No backup in progress on this channel");
    EXPECT_EQ(faultMessage(call(channel, commitCall(0, 0))), "No backup in progress on this channel");
    expectNull(call(channel, callBody("CancelBackup")));
    expectNull(call(channel, startBackupCall("a", 0)));
    // The second start is refused and leaves 'a' open, as the block sent next is still accepted.
    EXPECT_EQ(faultMessage(call(channel, startBackupCall("b", 0))),
              "A backup is already in progress on this channel: 'a'");
    expectNull(call(channel, sendDataCall("abc")));
    expectNull(call(channel, callBody("CancelBackup")));
    // The cancelled piece must not show up, although it had received data.
    EXPECT_TRUE(fileList(call(session, setCall("backed_up_files", 7))).empty());
    // An empty piece commits with 0 and checksum 0.
    expectNull(call(channel, startBackupCall("empty", 0)));
    expectNull(call(channel, commitCall(0, 0)));
    ASSERT_EQ(fileList(call(session, setCall("backed_up_files", 7))).size(), 1u);
}

TEST_F(ProcessorFixture, ReleasingABackupChannelDiscardsItsOpenPiece) {
    const std::string session = logon();
    const std::string channel = pathOf(remoteUrl(call(session, setCall("allocate_backup_channel", 7))));
    expectNull(call(channel, startBackupCall("a", 0)));
    expectNull(call(channel, sendDataCall("abc")));
    // Shows that the open piece does have a file in the work area, so the check after Release
    // proves that it was removed.
    EXPECT_FALSE(boost::filesystem::is_empty(m_dir.file("store/work")));
    expectNull(call(channel, callBody("Release")));
    EXPECT_TRUE(boost::filesystem::is_empty(m_dir.file("store/work")));
}

TEST_F(ProcessorFixture, RestoreReadsThePieceToAnEmptyEnd) {
    const std::string session = logon();
    const std::string data = patternBlock(70000, 2);
    backup(session, "r1", data);
    const std::string channel = pathOf(remoteUrl(call(session, setCall("allocate_restore_channel", 7))));
    EXPECT_EQ(faultMessage(call(channel, receiveCall(10))), "No restore in progress on this channel");
    expectNull(call(channel, startRestoreCall("r1")));
    std::string back;
    // 70000 bytes come back as 32768, 32768 and 4464.
    for (int i = 0; i < 3; ++i)
        back += binaryValue(call(channel, receiveCall(32768)));
    EXPECT_EQ(back, data);
    // The end is an empty value and not a fault, and it stays that way when asked again.
    EXPECT_EQ(binaryValue(call(channel, receiveCall(32768))), "");
    EXPECT_EQ(binaryValue(call(channel, receiveCall(32768))), "");
    EXPECT_NE(faultMessage(call(channel, receiveCall(-1))).find("asked for -1 bytes"), std::string::npos);
    expectNull(call(channel, callBody("CancelRestore")));
    // Cancelling once more, with no restore left open, is accepted as well.
    expectNull(call(channel, callBody("CancelRestore")));
}

TEST_F(ProcessorFixture, MissingPieceIsAcceptedAndThenFailsItsReads) {
    const std::string session = logon();
    const std::string channel = pathOf(remoteUrl(call(session, setCall("allocate_restore_channel", 7))));
    // By default the start does not report the missing piece; its reads do, and they go on
    // failing. The fixture with injected faults shows the other setting.
    expectNull(call(channel, startRestoreCall("absent")));
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(faultMessage(call(channel, receiveCall(262144))), "RESTORE_FAIL");
}

TEST_F(ProcessorFixture, HugeIdListIsRefusedBeforeItIsBuilt) {
    const std::string session = logon();
    // Just above the limit of 1000000 ids, so the call must be refused as a whole.
    std::vector<std::int32_t> ids(1000020, 5);
    EXPECT_EQ(faultMessage(call(session, deleteCall(7, ids))), "Too many file ids in one call (at most 1000000)");
    // A list within the limit passes, even though it repeats one id and the store has no pieces.
    ids.resize(1000);
    expectNull(call(session, deleteCall(7, ids)));
}

TEST_F(ProcessorFixture, DeleteRemovesOnlyTheGivenIds) {
    const std::string session = logon();
    const std::int32_t a = backup(session, "a", "aaa");
    const std::int32_t b = backup(session, "b", "bbb");
    // An empty list is valid and removes nothing.
    expectNull(call(session, deleteCall(7, {})));
    EXPECT_EQ(fileList(call(session, setCall("backed_up_files", 7))).size(), 2u);
    expectNull(call(session, deleteCall(9, {a})));  // another set's piece: untouched
    // The unknown id is skipped without a fault, and the known one beside it is still removed.
    expectNull(call(session, deleteCall(7, {a, 4242})));
    std::vector<CFile> files = fileList(call(session, setCall("backed_up_files", 7)));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].m_nId, b);
    EXPECT_EQ(files[0].m_sName, "b");
}

TEST(ReceiveChunkSize, FollowsTheFractionWithinTheLimit) {
    struct Case {
        std::int32_t asked;
        double fraction;
        std::int64_t limit;
        std::int64_t size;
    } cases[] = {
        {262144, 1.0, 1 << 30, 262144}, {262144, 0.5, 1 << 30, 131072}, {262144, 1.5, 1 << 30, 393216},
        {1, 0.5, 1 << 30, 1},           {0, 1.0, 1 << 30, 0},           {262144, 1.5, 1000, 1000},
        {-5, 1.0, 1 << 30, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(receiveChunkSize(c.asked, c.fraction, c.limit), c.size) << c.asked << " x " << c.fraction;
}

class FaultOptionsFixture : public ProcessorFixture {
protected:
    // Static, because it is called to build the argument of the base constructor, before this
    // object's own part exists.
    static CSimOptions options() {
        CSimOptions o;
        o.m_bFailRestoreAtStart = true;
        // Number 2 is counted over the SendMoreData calls the processor serves, not per piece.
        o.m_nFaultSendData = 2;
        o.m_dReceiveFraction = 0.5;
        return o;
    }
    FaultOptionsFixture() : ProcessorFixture(options()) {}
};

TEST_F(FaultOptionsFixture, InjectedFaultsHitTheirCalls) {
    const std::string session = logon();
    const std::string channel = pathOf(remoteUrl(call(session, setCall("allocate_backup_channel", 7))));
    expectNull(call(channel, startBackupCall("holed", 0)));
    // SendMoreData call 1 is stored. Call 2 is the injected fault, and the third is refused
    // because the channel remembers why the piece failed.
    expectNull(call(channel, sendDataCall("1111")));
    EXPECT_EQ(faultMessage(call(channel, sendDataCall("2222"))), "Injected fault on SendMoreData call 2");
    // A piece with a hole never commits, even when total and CRC match what
    // was stored around the hole.
    EXPECT_EQ(faultMessage(call(channel, sendDataCall("3333"))), "Injected fault on SendMoreData call 2");
    // Total 4 and the checksum of "1111" describe exactly what was stored, so it is the remembered
    // failure that refuses the commit.
    EXPECT_EQ(faultMessage(call(channel, commitCall(4, static_cast<std::int32_t>(crcOf("1111"))))),
              "CommitBackup refused: a block of this piece was not stored (Injected fault on SendMoreData call 2); "
              "the piece is discarded");
    EXPECT_TRUE(fileList(call(session, setCall("backed_up_files", 7))).empty());

    // A new piece starts without the old failure, and the count is past 2, so both blocks are
    // stored.
    expectNull(call(channel, startBackupCall("p", 0)));
    expectNull(call(channel, sendDataCall("1111")));
    expectNull(call(channel, sendDataCall("3333")));
    expectNull(call(channel, commitCall(8, static_cast<std::int32_t>(crcOf("11113333")))));

    const std::string restore = pathOf(remoteUrl(call(session, setCall("allocate_restore_channel", 7))));
    // With this option the missing piece is reported by the start itself.
    EXPECT_EQ(faultMessage(call(restore, startRestoreCall("absent"))), "RESTORE_FAIL");
    expectNull(call(restore, startRestoreCall("p")));
    // Asking for 6 at a fraction of 0.5 gives 3 bytes, so the 8 stored bytes arrive as 3, 3 and 2,
    // followed by the empty end.
    EXPECT_EQ(binaryValue(call(restore, receiveCall(6))), "111");
    EXPECT_EQ(binaryValue(call(restore, receiveCall(6))), "133");
    EXPECT_EQ(binaryValue(call(restore, receiveCall(6))), "33");
    EXPECT_EQ(binaryValue(call(restore, receiveCall(6))), "");
}

class RefuseLogonFixture : public ProcessorFixture {
protected:
    // Handed to the base constructor, so the option is in place before the processor is built.
    static CSimOptions options() {
        CSimOptions o;
        o.m_bRefuseLogon = true;
        return o;
    }
    RefuseLogonFixture() : ProcessorFixture(options()) {}
};

TEST_F(RefuseLogonFixture, EveryLogonIsRefused) {
    // The name and password are the correct ones, so the refusal can come only from the option.
    EXPECT_EQ(faultMessage(call("/private", connectCall("alice", "secret"))),
              "Logon refused: the server refuses every logon");
}

}  // namespace
}  // namespace kvrelay
