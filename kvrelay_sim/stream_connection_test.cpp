// The framed stream against the running kvrelay_sim: bad input closes only
// the offending connection, injected transport faults hit the frames they
// name, and pipelined answers keep their order.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <boost/filesystem.hpp>

#include "big_endian_data_encode.h"
#include "frame_codec.h"
#include "sim_test_client.h"

namespace kvrelay_test {
namespace {

// Set 7 is the one the tests below pass to allocate_backup_channel and backed_up_files, so the
// grant has to cover it.
const char kUsers[] = "user alice secret\nset 7 Daily\ngrant alice 7\n";

// The healthy connection is opened before the bad ones and used again after them, which shows that
// it outlived each of them.
TEST(StreamConnection, BadFramesCloseOnlyTheirConnection) {
    CSimProcess sim(kUsers);
    CFrameClient healthy(sim.streamPort());
    const std::string session = remoteUrl(healthy.call(sim.url(), connectCall("alice", "secret")));

    // The last byte belongs to the stored CRC, so here the sum is wrong and the data intact. The
    // next case does the reverse: byte 30 lies behind the 12-byte head and is changed under an
    // unchanged CRC.
    std::string badCrc = kvrelay::buildRequestFrame(1, sim.url(), callBody("keepAlive"));
    badCrc[badCrc.size() - 1] ^= 0x01;
    std::string flipped = kvrelay::buildRequestFrame(1, session, callBody("keepAlive"));
    flipped[30] ^= 0x40;
    const std::string url = sim.url();
    // The explicit length is needed because the text contains zero bytes, which would otherwise
    // end it at once.
    std::string hugeBody = "@REQ" + std::string("\0\0\0\x01", 4);
    // Only the lowest byte of the URL length is filled in, so this works for URLs of up to 255
    // bytes.
    hugeBody += std::string("\0\0\0", 3) + static_cast<char>(url.size()) + url;
    hugeBody += std::string("\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8);
    std::string negativeBody = hugeBody;
    // The body length starts after magic, id and URL length (4 bytes each) and the URL. Eight 0xFF
    // bytes read as -1 when taken as signed.
    negativeBody.replace(12 + url.size(), 8, std::string(8, '\xFF'));
    // Announces a URL of 2147483647 bytes and sends none of it, so the head alone must lead to the
    // refusal; a server that believed it would wait for bytes that do not come.
    const std::string hugeUrl = "@REQ" + std::string("\0\0\0\x01\x7F\xFF\xFF\xFF", 8);
    // Longer than the 12-byte head, so the server's first read completes and the magic can be
    // judged.
    const std::string cases[] = {badCrc, flipped, hugeBody, negativeBody, hugeUrl,
                                 "GET / HTTP/1.1\r\nHost: x\r\n\r\n"};
    for (const std::string& bytes : cases) {
        CFrameClient bad(sim.streamPort());
        bad.sendRaw(bytes);
        EXPECT_TRUE(bad.closedByPeer());
    }
    // The server and the other connection are unaffected.
    expectNull(healthy.call(session, callBody("keepAlive")));
    const std::string log = sim.callLog();
    EXPECT_NE(log.find("closed: bad frame: CRC-32 mismatch in request 1"), std::string::npos) << log;
    EXPECT_NE(log.find("closed: bad frame: body length 9223372036854775807 outside"), std::string::npos) << log;
    EXPECT_NE(log.find("closed: bad frame: not a request frame"), std::string::npos) << log;
}

// The block is 256 KiB, far above the 4096 bytes served inline, so this also takes the path over
// the work strand.
TEST(StreamConnection, DamagedBlockFrameIsRefusedAndItsDataNeverStored) {
    CSimProcess sim(kUsers);
    CFrameClient client(sim.streamPort());
    const std::string session = remoteUrl(client.call(sim.url(), connectCall("alice", "secret")));
    const std::string channel = remoteUrl(client.call(session, setCall("allocate_backup_channel", 7)));
    expectNull(client.call(channel, startBackupCall("p", 0)));
    const std::string good = patternBlock(262144, 1);
    expectNull(client.call(channel, sendDataCall(good)));
    // One bit flipped inside the block data (deep in a chunk), CRC left as sent.
    std::string bad = kvrelay::buildRequestFrame(9, channel, sendDataCall(patternBlock(262144, 2)));
    // The block makes up nearly the whole frame, so its middle byte is block data and the head and
    // lengths still parse.
    bad[bad.size() / 2] ^= 0x04;
    client.sendRaw(bad);
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_NE(sim.callLog().find("closed: bad frame: CRC-32 mismatch in request 9"), std::string::npos);
    // The piece holds only the good block.
    CFrameClient again(sim.streamPort());
    // Size and CRC are those of the good block alone, so they would not fit a piece that had also
    // taken the damaged one.
    expectNull(again.call(channel, commitCall(262144, static_cast<std::int32_t>(crcOf(good)))));
    ASSERT_EQ(fileList(again.call(session, setCall("backed_up_files", 7))).size(), 1u);
}

// The frames are intact and pass the CRC check, so the error belongs to the call: it comes back as
// an ordinary answer, and the same connection serves the next call.
TEST(StreamConnection, CallWithAWrongArgumentKindAnswersAFaultAndTheConnectionGoesOn) {
    CSimProcess sim(kUsers);
    CFrameClient client(sim.streamPort());
    const std::string session = remoteUrl(client.call(sim.url(), connectCall("alice", "secret")));
    std::string body;
    body = callBody("allocate_backup_channel");
    // Goes in before the call's last byte, so the argument stays inside the call. The count of 4
    // is needed because the second byte is zero.
    body.insert(body.size() - 1, "S\x00\x01x", 4);  // a string where an int32 belongs
    EXPECT_EQ(faultMessage(client.call(session, body)), "Not an int32 value");
    EXPECT_NE(faultMessage(client.call(session, callBody("nosuch"))).find("has no method 'nosuch'"),
              std::string::npos);
    expectNull(client.call(session, callBody("keepAlive")));
}

TEST(StreamConnection, CallsWhoseTextsAreNotUtf8GetFaultsAndTheServerLives) {
    // Once a fault quoting such a text could not be built and the exception
    // ended the whole server.
    CSimProcess sim(kUsers);
    CFrameClient client(sim.streamPort());
    const std::string session = remoteUrl(client.call(sim.url(), connectCall("alice", "secret")));
    // Neither 0xFF nor 0xFE can occur in UTF-8, so each becomes its own replacement character, the
    // bytes EF BF BD.
    EXPECT_EQ(faultMessage(client.call(sim.url("/\xFF\xFE"), callBody("keepAlive"))),
              "No object at '/\xEF\xBF\xBD\xEF\xBF\xBD' (unknown or released)");
    // 0xC3 opens a two-byte sequence that the bracket cannot continue, so only the first byte is
    // replaced and the bracket survives.
    EXPECT_NE(faultMessage(client.call(session, callBody("\xC3("))).find("has no method '\xEF\xBF\xBD('"),
              std::string::npos);
    expectNull(client.call(session, callBody("keepAlive")));
    CFrameClient another(sim.streamPort());
    expectNull(another.call(session, callBody("keepAlive")));
}

// The 20 ms delay holds finished answers in the queue while later requests are read, so several
// are outstanding together. The ids include a negative one, zero and the largest 32-bit value.
TEST(StreamConnection, ManyCallsInFlightAreAnsweredInOrderWithTheirIds) {
    CSimProcess sim(kUsers, {"--delay-ms", "20"});
    CFrameClient client(sim.streamPort());
    const std::string session = remoteUrl(client.call(sim.url(), connectCall("alice", "secret")));
    // Ids need not be sequential: the server echoes whatever it got.
    const std::int32_t ids[] = {17, -3, 0, 2147483647, 5, 6, 7, 8, 9, 10};
    for (std::int32_t id : ids)
        client.send(id, session, callBody("keepAlive"));
    for (std::int32_t id : ids) {
        CResponse r = client.receive();
        EXPECT_EQ(r.m_nId, id);
        expectNull(r.m_sBody);
    }
}

// The third frame stops the reading but is still answered. Frames 4 and 5 go unserved, and the
// orderly close discards them so that the three answers are not lost to a reset. Only ids are
// compared, so what keepAlive returns at this URL does not matter.
TEST(StreamConnection, CloseAfterFramesAnswersThatManyThenCloses) {
    CSimProcess sim(kUsers, {"--close-after-frames", "3"});
    CFrameClient client(sim.streamPort());
    for (std::int32_t id = 1; id <= 5; ++id)
        client.send(id, sim.url(), callBody("keepAlive"));
    for (std::int32_t id = 1; id <= 3; ++id)
        EXPECT_EQ(client.receive().m_nId, id);
    EXPECT_THROW(client.receive(), std::runtime_error);
    CFrameClient next(sim.streamPort());  // the count is per connection
    EXPECT_FALSE(next.call(sim.url(), connectCall("alice", "secret")).empty());
}

// The first call is answer 1 and passes, the second is answer 2 and is damaged, and the call on
// the new connection is answer 3, since the count does not restart.
TEST(StreamConnection, CorruptResponseCrcHitsOnlyTheNthAnswer) {
    CSimProcess sim(kUsers, {"--corrupt-response-crc", "2"});
    CFrameClient client(sim.streamPort());
    EXPECT_NO_THROW(client.call(sim.url(), callBody("keepAlive")));
    try {
        client.call(sim.url(), callBody("keepAlive"));
        ADD_FAILURE() << "second answer passed its CRC check";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CRC mismatch");
    }
    CFrameClient again(sim.streamPort());
    EXPECT_NO_THROW(again.call(sim.url(), callBody("keepAlive")));
}

TEST(StreamConnection, HttpStatusFirstAnswersTheFirstRequestWithAStatusLine) {
    CSimProcess sim(kUsers, {"--http-status-first"});
    CFrameClient client(sim.streamPort());
    client.send(1, sim.url(), callBody("keepAlive"));
    try {
        client.receive();
        ADD_FAILURE() << "a frame came back";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 tests for a prefix, so the rest of the message may vary.
        EXPECT_EQ(std::string(e.what()).rfind("bad magic: HTTP/1.1 503 Se", 0), 0u) << e.what();
    }
    // The status line is sent once per server, so the second connection gets a normal frame.
    CFrameClient next(sim.streamPort());
    EXPECT_NO_THROW(next.call(sim.url(), callBody("keepAlive")));
}

// Each signal gets its own process with a backup started and not committed, so there is unfinished
// work to clear when the signal arrives.
TEST(StreamConnection, SigtermAndSigintStopTheServerCleanly) {
    for (int signal : {SIGTERM, SIGINT}) {
        CSimProcess sim(kUsers);
        CFrameClient client(sim.streamPort());
        const std::string session = remoteUrl(client.call(sim.url(), connectCall("alice", "secret")));
        const std::string channel = remoteUrl(client.call(session, setCall("allocate_backup_channel", 7)));
        expectNull(client.call(channel, startBackupCall("open", 0)));
        expectNull(client.call(channel, sendDataCall("partial")));
        EXPECT_EQ(sim.stop(signal), 0);
        // The open piece is discarded on the way out.
        EXPECT_TRUE(boost::filesystem::is_empty(sim.storeDir() + "/work"));
    }
}

}  // namespace
}  // namespace kvrelay_test
