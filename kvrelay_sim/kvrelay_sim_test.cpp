// End to end: the kvrelay_sim program on loopback ports, driven by a client
// written here (raw frames and the serializer), over TCP, TLS and HTTP.
#include <gtest/gtest.h>

#include <thread>

#include <signal.h>

#include <boost/filesystem.hpp>

#include "sim_test_client.h"

namespace kvrelay_test {
namespace {

// The simulator of each test starts with these accounts. The ids 7 and 9 and the name "Daily" come
// back as literals in the tests, and 7 is the default set of CSession, so a change here has to be
// followed there.
const char kUsers[] =
    "user alice secret\n"
    "set 7 Daily\n"
    "set 9 Weekly\n"
    "grant alice 7 9\n";

// Three of these blocks make 262144 * 3 = 786432 bytes, which the commits below spell out as a
// literal, as does the log check with len=262144. Changing the size means changing those too.
const std::size_t kBlock = 262144;

// A logged-on session over one framed-stream connection.
struct CSession {
    // Logging on uses up one sbt_connect call and leaves one live session object, which matters to
    // the tests that count calls or limit objects. Both arguments are kept by reference and must
    // outlive this struct.
    CSession(CSimProcess& sim, CFrameClient& client) : m_sim(sim), m_client(client) {
        m_sSession = remoteUrl(client.call(sim.url(), connectCall("alice", "secret")));
    }
    // Each call leaves one more live object on the server, since nothing here releases it; the
    // caller sends "Release" where the test needs it.
    std::string allocate(const char* method, std::int32_t set = 7) {
        return remoteUrl(m_client.call(m_sSession, setCall(method, set)));
    }
    std::vector<CFile> files(std::int32_t set = 7) {
        return fileList(m_client.call(m_sSession, setCall("backed_up_files", set)));
    }
    // Pipelines the blocks, then commits with the given values.
    std::string backup(const std::string& name, const std::vector<std::string>& blocks, std::int64_t total,
                       std::int32_t crc) {
        // A fresh channel for every piece, so one test can back up several pieces in a row, even
        // after a refused commit.
        const std::string channel = allocate("allocate_backup_channel");
        // The second argument need not match the data that follows: the TLS test passes 0 and its
        // commit succeeds too.
        expectNull(m_client.call(channel, startBackupCall(name, 1 << 30)));
        // Ids count up from 1000 in sending order, so three blocks go out as 1000, 1001 and 1002
        // before any answer is read.
        std::int32_t id = 1000;
        for (const std::string& block : blocks)
            m_client.send(id++, channel, sendDataCall(block));
        // Every block's answer is taken off the connection before the commit goes out, so that the
        // next answer to arrive is the commit's own. The ids also prove that the answers keep the
        // order of the requests.
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            CResponse r = m_client.receive();
            EXPECT_EQ(r.m_nId, 1000 + static_cast<std::int32_t>(i));
            expectNull(r.m_sBody);
        }
        // The body is returned unchecked, because some callers expect null and others a particular
        // refusal.
        return m_client.call(channel, commitCall(total, crc));
    }

    // Neither the process nor the connection is owned here; several sessions may share one
    // simulator.
    CSimProcess& m_sim;
    CFrameClient& m_client;
    std::string m_sSession;
};

// The CRC given to a commit covers the whole piece, not its last block, so the tests join the
// blocks before computing it.
std::string concat(const std::vector<std::string>& blocks) {
    std::string all;
    for (const std::string& b : blocks)
        all += b;
    return all;
}

std::vector<std::string> threeBlocks() {
    return {patternBlock(kBlock, 1), patternBlock(kBlock, 2), patternBlock(kBlock, 3)};
}

TEST(KvrelaySim, LogonListsTheUsersSetsAndRefusalsSayWhy) {
    CSimProcess sim(kUsers);
    CFrameClient client(sim.streamPort());
    const std::string session = remoteUrl(client.call(sim.url(), connectCall("alice", "secret")));
    // rfind with position 0 can match only at the start, so this tests for a prefix; the number
    // after it is left open.
    EXPECT_EQ(session.rfind(sim.url("/sbt/session/"), 0), 0u) << session;
    std::vector<CSet> sets = setList(client.call(session, callBody("available_sets")));
    // An ASSERT rather than an EXPECT, as the lines below index the vector and must not run if it
    // is shorter.
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].m_nId, 7);
    EXPECT_EQ(sets[0].m_sName, "Daily");
    EXPECT_EQ(sets[1].m_nId, 9);
    EXPECT_EQ(faultMessage(client.call(sim.url(), connectCall("alice", "wrong"))),
              "Logon refused: wrong password for user 'alice'");
}

TEST(KvrelaySim, RefuseLogonOptionRefusesEveryone) {
    CSimProcess sim(kUsers, {"--refuse-logon"});
    CFrameClient client(sim.streamPort());
    // The password is the right one, so the refusal can come only from the option.
    EXPECT_EQ(faultMessage(client.call(sim.url(), connectCall("alice", "secret"))),
              "Logon refused: the server refuses every logon");
}

TEST(KvrelaySim, ThreeBlockBackupIsCommittedListedAndLogged) {
    CSimProcess sim(kUsers);
    CFrameClient client(sim.streamPort());
    CSession s(sim, client);
    const std::vector<std::string> blocks = threeBlocks();
    const std::string all = concat(blocks);
    // The cast keeps the 32 bits and changes only their reading: a CRC of FFFFFFFF travels as -1.
    expectNull(s.backup("piece-1", blocks, 786432, static_cast<std::int32_t>(crcOf(all))));
    std::vector<CFile> files = s.files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].m_sName, "piece-1");
    EXPECT_GT(files[0].m_nId, 0);
    EXPECT_GE(files[0].m_nWriteTime, files[0].m_nCreateTime);
    // Pieces belong to the set their channel was allocated for: this one went to set 7, so set 9
    // stays empty.
    EXPECT_TRUE(s.files(9).empty());
    // Eight hex digits and the terminating zero need 9 of the 16 bytes.
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08X", crcOf(blocks[0]));
    // The log describes a block by length and CRC instead of its bytes. The CRC expected is that
    // of the first block alone, not of the piece.
    EXPECT_NE(sim.callLog().find(std::string("SendMoreData(binary(len=262144, crc=") + crc + "))"),
              std::string::npos)
        << sim.callLog();
}

TEST(KvrelaySim, WrongCrcOrTotalIsRefusedAndThePieceIsAbsent) {
    CSimProcess sim(kUsers);
    CFrameClient client(sim.streamPort());
    CSession s(sim, client);
    const std::vector<std::string> blocks = threeBlocks();
    const std::int32_t crc = static_cast<std::int32_t>(crcOf(concat(blocks)));
    // Flipping one bit guarantees a different CRC while the total stays right; the next check does
    // the reverse, with a right CRC and a total one byte short. Each refusal thus has a single
    // cause.
    EXPECT_NE(faultMessage(s.backup("bad-crc", blocks, 786432, crc ^ 0x100)).find("CommitBackup refused: checksum"),
              std::string::npos);
    EXPECT_NE(faultMessage(s.backup("bad-total", blocks, 786431, crc)).find("CommitBackup refused: byte total"),
              std::string::npos);
    EXPECT_TRUE(s.files().empty());
    // A refused commit must also remove the piece's unfinished file, not just keep it out of the
    // listing.
    EXPECT_TRUE(boost::filesystem::is_empty(sim.storeDir() + "/work"));
}

TEST(KvrelaySim, FaultedSendMoreDataLeavesAPieceThatCannotCommit) {
    CSimProcess sim(kUsers, {"--fault-send-data", "2"});
    CFrameClient client(sim.streamPort());
    CSession s(sim, client);
    const std::string channel = s.allocate("allocate_backup_channel");
    expectNull(client.call(channel, startBackupCall("holed", 0)));
    const std::vector<std::string> blocks = threeBlocks();
    // All three blocks are sent before an answer is read, as a pipelining client does, so the
    // third is already on its way when the second fails.
    for (std::int32_t i = 0; i < 3; ++i)
        client.send(100 + i, channel, sendDataCall(blocks[static_cast<std::size_t>(i)]));
    // The empty string stands for an answer without a fault. The third block fails too, and its
    // text still names call 2: after the injected fault the channel repeats it.
    const char* faults[] = {"", "Injected fault on SendMoreData call 2", "Injected fault on SendMoreData call 2"};
    for (const char* fault : faults) {
        CResponse r = client.receive();
        EXPECT_EQ(faultMessage(r.m_sBody), fault) << r.m_nId;
    }
    // What the client saw acknowledged: the first block only.
    EXPECT_NE(faultMessage(client.call(channel, commitCall(kBlock, static_cast<std::int32_t>(crcOf(blocks[0])))))
                  .find("CommitBackup refused: a block of this piece was not stored"),
              std::string::npos);
    // The total and CRC matched what had been acknowledged, so a commit judged by those two values
    // alone would have listed the piece.
    EXPECT_TRUE(s.files().empty());
}

// Restores the three-block piece with ReceiveMore asking one block at a time
// and five requests in flight; returns the data and the answer sizes.
std::string restoreWithFiveInFlight(CFrameClient& client, const std::string& channel, std::vector<std::size_t>& sizes) {
    // Five requests stay in flight until the first empty answer. With answers of one block each,
    // requests 5000 to 5004 go out first, the three data answers add 5005 to 5007, and 5003 comes
    // back empty. The second loop then drains 5004 to 5007.
    expectNull(client.call(channel, startRestoreCall("piece-1")));
    std::string back;
    // "next" is the id of the next request and "expected" that of the next answer; their
    // difference is the number of requests in flight.
    std::int32_t next = 5000, expected = 5000;
    for (int i = 0; i < 5; ++i)
        client.send(next++, channel, receiveCall(static_cast<std::int32_t>(kBlock)));
    for (;;) {
        CResponse r = client.receive();
        EXPECT_EQ(r.m_nId, expected++);  // answers of one channel come in the order asked
        const std::string data = binaryValue(r.m_sBody);
        // Recorded before the test for the end, so the list closes with a 0 that the callers'
        // expected sizes include.
        sizes.push_back(data.size());
        if (data.empty())
            break;
        back += data;
        // One new request per data answer keeps the number in flight at five.
        client.send(next++, channel, receiveCall(static_cast<std::int32_t>(kBlock)));
    }
    while (expected < next) {  // the rest of the requests in flight also answer "empty"
        CResponse r = client.receive();
        EXPECT_EQ(r.m_nId, expected++);
        EXPECT_EQ(binaryValue(r.m_sBody), "");
    }
    // Sent only after every outstanding answer has been read, so the answer checked here belongs
    // to this call.
    expectNull(client.call(channel, callBody("CancelRestore")));
    return back;
}

// The process state letter of /proc/<pid>/stat ('T' when stopped).
char processState(int pid) {
    const std::string stat = vqktest_support::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold spaces or a ')', so the last ')'
    // is the one that ends it. In "12 (a) b) T 1" the state is two characters after that one.
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST(KvrelaySim, FaultCallActsAtTheNamedCallOfTheNamedMethodOnly) {
    // Each option reads method:call number:action. Calls are counted per method over the whole
    // process, not per session, so the order and number of calls below are part of the test: one
    // more call anywhere shifts the faults.
    CSimProcess sim(kUsers, {"--fault-call", "available_sets:2:fault", "--fault-call", "available_sets:4:hold",
                             "--fault-call", "backed_up_files:1:crc",
                             "--fault-call", "backed_up_files:3:close", "--fault-call", "keepAlive:1:stop",
                             "--fault-call", "sbt_connect:3:kill"});
    CFrameClient client(sim.streamPort());
    // This is sbt_connect call 1. The second session below makes call 2, and the bare logon at the
    // end is call 3, the one that kills the server.
    CSession s(sim, client);
    // Calls 1 to 4 of available_sets: answered, faulted, answered, held. The third shows that a
    // fault hits its own call and does not stick.
    EXPECT_EQ(setList(client.call(s.m_sSession, callBody("available_sets"))).size(), 2u);
    EXPECT_EQ(faultMessage(client.call(s.m_sSession, callBody("available_sets"))),
              "Injected fault on available_sets call 2");
    EXPECT_EQ(setList(client.call(s.m_sSession, callBody("available_sets"))).size(), 2u);
    const auto heldFrom = std::chrono::steady_clock::now();
    EXPECT_EQ(setList(client.call(s.m_sSession, callBody("available_sets"))).size(), 2u);
    EXPECT_GE(std::chrono::steady_clock::now() - heldFrom, std::chrono::seconds(2)) << "the fourth call is held";
    try {
        // First backed_up_files call: the answer arrives with a wrong checksum, which the client
        // reports by throwing. Returning normally is therefore the failure.
        client.call(s.m_sSession, setCall("backed_up_files", 7));
        ADD_FAILURE() << "the answer's CRC-32 was right";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CRC mismatch");
    }
    EXPECT_TRUE(s.files().empty()) << "the connection goes on after a bad answer";
    // Sent without waiting for an answer, since this third call gets none.
    client.send(99, s.m_sSession, setCall("backed_up_files", 7));
    EXPECT_TRUE(client.closedByPeer()) << "the third call is unanswered and the connection reset";
    // The logged result "ok 0 files" shows that the call was carried out and that only its answer
    // was withheld.
    EXPECT_NE(sim.callLog().find("backed_up_files(7) -> ok 0 files (injected close at backed_up_files call 3)"),
              std::string::npos)
        << sim.callLog();

    // A stopped server answers once it runs again.
    CFrameClient second(sim.streamPort());
    // A new connection is needed because the first was reset; the server itself goes on.
    CSession t(sim, second);
    second.send(5, t.m_sSession, callBody("keepAlive"));
    // Waits at most 500 * 10 ms = 5 seconds for the process to stop. Without the wait, SIGCONT
    // could arrive before the stop and leave the server halted for good.
    for (int i = 0; i < 500 && processState(sim.pid()) != 'T'; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(processState(sim.pid()), 'T');
    sim.signal(SIGCONT);
    CResponse r = second.receive();
    EXPECT_EQ(r.m_nId, 5);
    expectNull(r.m_sBody);

    // Only sent, since the process dies on this call and cannot answer.
    second.send(6, sim.url(), connectCall("alice", "secret"));
    // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(sim.awaitEnd(10000), 128 + SIGKILL);
    EXPECT_NE(sim.callLog().find("/private sbt_connect -> (injected kill at sbt_connect call 3)"), std::string::npos)
        << sim.callLog();
}

TEST(KvrelaySim, ObjectsOfAClientThatVanishedAreReleasedOnceUnusedForTheIdleTime) {
    CSimProcess sim(kUsers, {"--idle-release", "1"});
    std::string session;
    {
        CFrameClient client(sim.streamPort());
        CSession s(sim, client);
        session = s.m_sSession;
        const std::string channel = s.allocate("allocate_backup_channel");
        expectNull(client.call(channel, startBackupCall("forgotten", 1 << 20)));
        expectNull(client.call(channel, sendDataCall(kvrelay_test::patternBlock(4096, 1))));
        // The connection goes without a Release.
    }
    const std::string work = sim.storeDir() + "/work";
    // Counts the entries of the work directory afresh at each call, so the loop below sees files
    // disappear.
    auto openPieces = [&] {
        std::size_t n = 0;
        for (boost::filesystem::directory_iterator it(work), end; it != end; ++it)
            ++n;
        return n;
    };
    // This has to run before the one idle second is over, as the release may come at any time
    // after that.
    EXPECT_EQ(openPieces(), 1u) << "the piece stays open while the session may come back";
    for (int i = 0; i < 500 && openPieces() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(openPieces(), 0u) << "the open piece is discarded with its channel";
    // The log names objects by path, so scheme, host and port are cut off the session's URL.
    const std::string path = session.substr(session.find("/sbt/"));
    // The sweep writes its log line once the objects are gone.
    const std::string released = path + " released: no call for 1 seconds";
    for (int i = 0; i < 500 && sim.callLog().find(released) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(sim.callLog().find(released), std::string::npos) << sim.callLog();
    CFrameClient again(sim.streamPort());
    // The old URL is tried over a new connection: objects are found by path, not by the connection
    // that made them, so only the release can explain the fault.
    EXPECT_NE(faultMessage(again.call(session, callBody("available_sets"))).find("unknown or released"),
              std::string::npos);
    CSession fresh(sim, again);
    EXPECT_TRUE(fresh.files().empty()) << "the forgotten piece was never committed";
}

TEST(KvrelaySim, RestoreAnswersInFractionsOfTheAskedSize) {
    const std::vector<std::string> blocks = threeBlocks();
    const std::string all = concat(blocks);
    // For 786432 bytes asked for in blocks of 262144: fraction 0.5 gives six answers of 131072,
    // and 1.5 gives two of 393216, more than was asked. Each list ends with the empty answer that
    // marks the end.
    struct Case {
        const char* fraction;
        std::vector<std::size_t> sizes;
    } cases[] = {
        {"1", {kBlock, kBlock, kBlock, 0}},
        {"0.5", {kBlock / 2, kBlock / 2, kBlock / 2, kBlock / 2, kBlock / 2, kBlock / 2, 0}},
        {"1.5", {kBlock * 3 / 2, kBlock * 3 / 2, 0}},
    };
    for (const Case& c : cases) {
        // The fraction is fixed when the program starts, so every case runs its own process.
        CSimProcess sim(kUsers, {"--receive-fraction", c.fraction});
        CFrameClient client(sim.streamPort());
        CSession s(sim, client);
        expectNull(s.backup("piece-1", blocks, 786432, static_cast<std::int32_t>(crcOf(all))));
        std::vector<std::size_t> sizes;
        // The call also fills sizes, so this line has to come before the comparison of sizes.
        EXPECT_EQ(restoreWithFiveInFlight(client, s.allocate("allocate_restore_channel"), sizes), all) << c.fraction;
        EXPECT_EQ(sizes, c.sizes) << c.fraction;
    }
}

TEST(KvrelaySim, CommittedPiecesSurviveARestart) {
    // Declared outside the inner scope so that the store outlives the first process and is there
    // for the second.
    vqktest_support::TempDir keep;
    const std::string store = keep.file("store");
    const std::vector<std::string> blocks = threeBlocks();
    {
        CSimProcess sim(kUsers, {}, store);
        CFrameClient client(sim.streamPort());
        CSession s(sim, client);
        expectNull(s.backup("piece-1", blocks, 786432, static_cast<std::int32_t>(crcOf(concat(blocks)))));
        // A second piece is left open when the server stops.
        const std::string channel = s.allocate("allocate_backup_channel");
        expectNull(client.call(channel, startBackupCall("open", 0)));
        expectNull(client.call(channel, sendDataCall("partial")));
        // The server is stopped by hand to check that it ends with 0, even with a piece still
        // open.
        EXPECT_EQ(sim.stop(), 0);
    }
    CSimProcess sim(kUsers, {}, store);
    CFrameClient client(sim.streamPort());
    CSession s(sim, client);
    std::vector<CFile> files = s.files();
    // Only the committed piece comes back; the open one must not be listed after the restart.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].m_sName, "piece-1");
    // Required by the helper but not checked here; only the data matters.
    std::vector<std::size_t> sizes;
    EXPECT_EQ(restoreWithFiveInFlight(client, s.allocate("allocate_restore_channel"), sizes), concat(blocks));
}

TEST(KvrelaySim, MissingPieceFailsWithRestoreFailOnReadOrAtStart) {
    for (bool atStart : {false, true}) {
        // The option moves the failure from the reads to the start of the restore; the text is the
        // same in both cases.
        CSimProcess sim(kUsers, atStart ? std::vector<std::string>{"--fail-restore-at-start"} : std::vector<std::string>{});
        CFrameClient client(sim.streamPort());
        CSession s(sim, client);
        const std::string channel = s.allocate("allocate_restore_channel");
        const std::string start = client.call(channel, startRestoreCall("nowhere"));
        if (atStart) {
            EXPECT_EQ(faultMessage(start), "RESTORE_FAIL");
        } else {
            // Without the option a missing piece starts normally and shows only when read. Five
            // reads in a row must all fail, as a client with several requests in flight would see.
            expectNull(start);
            for (int i = 0; i < 5; ++i)
                EXPECT_EQ(faultMessage(client.call(channel, receiveCall(static_cast<std::int32_t>(kBlock)))),
                          "RESTORE_FAIL");
        }
    }
}

TEST(KvrelaySim, DeleteRemovesTheListedIds) {
    CSimProcess sim(kUsers);
    CFrameClient client(sim.streamPort());
    CSession s(sim, client);
    // Each piece holds just its own one-letter name, hence the total of 1.
    for (const char* name : {"a", "b", "c"})
        expectNull(s.backup(name, {name}, 1, static_cast<std::int32_t>(crcOf(name))));
    std::vector<CFile> files = s.files();
    ASSERT_EQ(files.size(), 3u);
    // Deletes the first and third entries; finding "b" left over also relies on the listing being
    // in the order of the backups.
    expectNull(client.call(s.m_sSession, deleteCall(7, {files[0].m_nId, files[2].m_nId})));
    // An empty list of ids is accepted and deletes nothing.
    expectNull(client.call(s.m_sSession, deleteCall(7, {})));
    files = s.files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].m_sName, "b");
}

TEST(KvrelaySim, ReleasedObjectsAnswerFaults) {
    CSimProcess sim(kUsers);
    CFrameClient client(sim.streamPort());
    CSession s(sim, client);
    const std::string channel = s.allocate("allocate_backup_channel");
    // The channel goes first, while its session is still alive, so its fault can come only from
    // its own Release.
    for (const std::string& object : {channel, s.m_sSession}) {
        expectNull(client.call(object, callBody("Release")));
        EXPECT_NE(faultMessage(client.call(object, callBody("keepAlive"))).find("unknown or released"),
                  std::string::npos);
    }
    // The logon object answers Release like the others but stays: the logon after it still works.
    expectNull(client.call(sim.url(), callBody("Release")));
    EXPECT_FALSE(remoteUrl(client.call(sim.url(), connectCall("alice", "secret"))).empty());
}

TEST(KvrelaySim, ObjectsOfAVanishedClientAreReleasedWhenIdleWithTheirFiles) {
    // Once 300 abandoned restore channels kept 300 piece files open for ever.
    CSimProcess sim(kUsers, {"--idle-release", "2"});
    CFrameClient client(sim.streamPort());
    CSession s(sim, client);
    const std::vector<std::string> blocks = {patternBlock(1000, 1)};
    expectNull(s.backup("p", blocks, 1000, static_cast<std::int32_t>(crcOf(concat(blocks)))));
    // Taken after the backup and before the second client, as the base for both comparisons below.
    const std::size_t before = sim.openDescriptors();
    std::vector<std::string> abandoned;
    {
        CFrameClient vanishing(sim.streamPort());
        CSession gone(sim, vanishing);
        // Every started restore keeps the piece's file open, so twenty channels add at least
        // twenty descriptors.
        for (int i = 0; i < 20; ++i) {
            abandoned.push_back(gone.allocate("allocate_restore_channel"));
            expectNull(vanishing.call(abandoned.back(), startRestoreCall("p")));
        }
        // Added last, so that abandoned.back() in the log check is the session and not a channel.
        abandoned.push_back(gone.m_sSession);
        EXPECT_GE(sim.openDescriptors(), before + 20);
    }
    // Meanwhile a session in use, by calls on its channel only, stays.
    const std::string channel = s.allocate("allocate_restore_channel");
    // 12 * 300 ms = 3.6 seconds, well past the idle limit of 2, while each pause stays below it.
    // Calls on the channel must also count as use of its session, or the listing further down
    // would fail.
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        expectNull(client.call(channel, callBody("keepAlive")));
    }
    for (const std::string& object : abandoned)
        EXPECT_NE(faultMessage(client.call(object, callBody("keepAlive"))).find("unknown or released"),
                  std::string::npos);
    EXPECT_LE(sim.openDescriptors(), before + 1);
    EXPECT_EQ(s.files().size(), 1u);
    EXPECT_NE(sim.callLog().find(pathOf(abandoned.back()) + " released: no call for 2 seconds"), std::string::npos);
}

TEST(KvrelaySim, EachUserHoldsAtMostTheBoundOfLiveObjects) {
    // Once 20 000 log-ons without "Release" kept about 4 MB for ever.
    CSimProcess sim(std::string(kUsers) + "user bob pw\ngrant bob 7\n", {"--max-objects-per-user", "3"});
    CFrameClient client(sim.streamPort());
    CSession s(sim, client);
    // The session counts as well: together with these two channels alice is at her bound of 3.
    const std::string first = s.allocate("allocate_backup_channel");
    s.allocate("allocate_restore_channel");
    const std::string full = "Too many remote objects for user 'alice' (at most 3); release some first";
    EXPECT_EQ(faultMessage(client.call(s.m_sSession, setCall("allocate_backup_channel", 7))), full);
    // A logon creates an object too, so it meets the same bound with the same text.
    EXPECT_EQ(faultMessage(client.call(sim.url(), connectCall("alice", "secret"))), full);
    EXPECT_FALSE(remoteUrl(client.call(sim.url(), connectCall("bob", "pw"))).empty());
    // One release makes room for exactly one more object, which the next logon takes.
    expectNull(client.call(first, callBody("Release")));
    EXPECT_FALSE(remoteUrl(client.call(sim.url(), connectCall("alice", "secret"))).empty());
}

TEST(KvrelaySim, ParallelConnectionsKeepTheirPiecesApart) {
    CSimProcess sim(kUsers);
    const int kClients = 4;
    // One slot per thread, so the threads write without a lock; the slots are read only after the
    // joins.
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        // The client number is captured by value because the loop goes on changing it; the rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, c] {
            try {
                CFrameClient client(sim.streamPort());
                CSession s(sim, client);
                std::vector<std::string> blocks;
                for (unsigned b = 0; b < 4; ++b)
                    blocks.push_back(patternBlock(kBlock, 10 * static_cast<unsigned>(c) + b));
                const std::string all = concat(blocks);
                const std::string name = "parallel-" + std::to_string(c);
                expectNull(s.backup(name, blocks, static_cast<std::int64_t>(all.size()),
                                    static_cast<std::int32_t>(crcOf(all))));
                const std::string channel = s.allocate("allocate_restore_channel");
                expectNull(client.call(channel, startRestoreCall(name)));
                std::string back, data;
                // The empty answer ends the loop after being appended, which changes nothing.
                do {
                    data = binaryValue(client.call(channel, receiveCall(static_cast<std::int32_t>(kBlock))));
                    back += data;
                } while (!data.empty());
                if (back != all)
                    failures[static_cast<std::size_t>(c)] = "restored data differs";
            } catch (const std::exception& e) {
                // An exception leaving the thread function would end the whole test program, so it
                // is kept as text and reported after the join.
                failures[static_cast<std::size_t>(c)] = e.what();
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (int c = 0; c < kClients; ++c)
        EXPECT_EQ(failures[static_cast<std::size_t>(c)], "") << "client " << c;
    CFrameClient client(sim.streamPort());
    CSession s(sim, client);
    EXPECT_EQ(s.files().size(), static_cast<std::size_t>(kClients));
}

TEST(KvrelaySim, TlsPortServesTheSameApi) {
    vqktest_support::TempDir certs;
    std::string output;
    // Makes a self-signed certificate and an unencrypted key for this run; the program's output is
    // shown if it fails.
    ASSERT_EQ(vqktest_support::runProgram("/usr/bin/openssl",
                                          {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                           "/CN=127.0.0.1", "-keyout", certs.file("key.pem"), "-out",
                                           certs.file("cert.pem")},
                                          output),
              0)
        << output;
    CSimProcess sim(kUsers, {"--cert", certs.file("cert.pem"), "--key", certs.file("key.pem")});
    ASSERT_NE(sim.tlsPort(), 0);
    CFrameClient client(sim.tlsPort(), true);
    // The calls are made by hand because CSession logs on through sim.url() and not through the
    // TLS port.
    const std::string base = "https://127.0.0.1:" + std::to_string(sim.tlsPort());
    const std::string session = remoteUrl(client.call(base + "/private", connectCall("alice", "secret")));
    // The URLs handed out must carry the scheme and port the client came in by, or its next call
    // would go to the wrong listener.
    EXPECT_EQ(session.rfind(base + "/sbt/session/", 0), 0u) << session;
    const std::string channel = remoteUrl(client.call(session, setCall("allocate_backup_channel", 7)));
    const std::string block = patternBlock(kBlock, 9);
    expectNull(client.call(channel, startBackupCall("tls-piece", 0)));
    expectNull(client.call(channel, sendDataCall(block)));
    expectNull(client.call(channel, commitCall(kBlock, static_cast<std::int32_t>(crcOf(block)))));
    ASSERT_EQ(fileList(client.call(session, setCall("backed_up_files", 7))).size(), 1u);
}

TEST(KvrelaySim, HttpPortServesPostCallsOnly) {
    // Port 0 lets the system pick a free port, which is then read back from the process.
    CSimProcess sim(kUsers, {"--http-port", "0"});
    ASSERT_NE(sim.httpPort(), 0);
    std::string reply;
    ASSERT_EQ(httpPost(sim.httpPort(), "/private", connectCall("alice", "secret"), reply), 200);
    const std::string session = remoteUrl(reply);
    EXPECT_EQ(session.rfind("http://127.0.0.1:" + std::to_string(sim.httpPort()) + "/sbt/session/", 0), 0u);
    // The HTTP helper takes the port and path apart, so only the path of the returned URL is used.
    ASSERT_EQ(httpPost(sim.httpPort(), pathOf(session), callBody("available_sets"), reply), 200);
    EXPECT_EQ(setList(reply).size(), 2u);
    // An unknown object is a fault inside an ordinary answer, so the HTTP status is still 200.
    ASSERT_EQ(httpPost(sim.httpPort(), "/gone", callBody("keepAlive"), reply), 200);
    EXPECT_NE(faultMessage(reply).find("No object at '/gone'"), std::string::npos);
    EXPECT_EQ(httpPost(sim.httpPort(), "/private", "", reply, "GET"), 405);
    // A path and a method that are not UTF-8 are quoted back repaired.
    ASSERT_EQ(httpPost(sim.httpPort(), "/\xFF", callBody("keepAlive"), reply), 200);
    // The single invalid byte FF becomes one replacement character, U+FFFD, which is EF BF BD in
    // UTF-8.
    EXPECT_EQ(faultMessage(reply), "No object at '/\xEF\xBF\xBD' (unknown or released)");
    ASSERT_EQ(httpPost(sim.httpPort(), "/private", callBody("\xE0\x80"), reply), 200);
    // 80 cannot follow E0 in UTF-8, so the two bytes are replaced separately and give two
    // replacement characters.
    EXPECT_NE(faultMessage(reply).find("has no method '\xEF\xBF\xBD\xEF\xBF\xBD'"), std::string::npos);
    // After the malformed requests the server must still accept a normal logon.
    ASSERT_EQ(httpPost(sim.httpPort(), "/private", connectCall("alice", "secret"), reply), 200);
}

}  // namespace
}  // namespace kvrelay_test
