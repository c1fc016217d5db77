/*
 * Checks the backup channel stub through a scripted dispatcher: the bytes each method sends, and
 * what the caller sees for good, faulty and missing replies. Most tests walk a table of cases,
 * queue one reply or failure per case, make the call and look at the last recorded call. The
 * callback tests count outcomes in an Outcome, and check them right after the call because the
 * scripted dispatcher has completed it by then. The two tests at the end cover the channel as a
 * remote reference, without sending anything.
 */
#include "sbt_backup_channel_cln.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <functional>
#include <stdexcept>
#include <string>

#include "crc32.h"
#include "dispatch/invoke_exception.h"
#include "stub_test_replies.h"
#include "testing/scripted_dispatcher.h"

using namespace hessiancln;
using namespace stub_test;
using hessiancln_test::CScriptedDispatcher;

namespace {

struct BackupChannel : ::testing::Test {
    BackupChannel() : channel(boost::make_shared<SBTBackupChannel>("http://relay/ch/1", false)) {
        // Without this the channel has nowhere to send its calls. The tests read the same
        // dispatcher afterwards.
        channel->setDispatcher(dispatcher);
    }
    boost::shared_ptr<CScriptedDispatcher> dispatcher = boost::make_shared<CScriptedDispatcher>();
    boost::shared_ptr<SBTBackupChannel> channel;
};

// Computes the reference CRC in a single pass from the start value 0, to compare with the one the
// stub takes over gathered pieces.
std::uint32_t crcOf(const std::string& bytes) { return CCrc32::update(0, bytes.data(), bytes.size()); }

std::string binaryOf(const std::string& data) {
    std::string out;
    hessianser::write_binary(data, out);
    return out;
}

}  // namespace

TEST_F(BackupChannel, CommitBackupCallIsByteExact) {
    dispatcher->addReply(kNullReply);
    channel->CommitBackup(1000, 7);
    ASSERT_EQ(dispatcher->calls().size(), 1u);
    EXPECT_EQ(dispatcher->calls()[0].url, "http://relay/ch/1");
    // Written out in full so that it does not depend on the encoder: the name length 0x0C is 12
    // for "CommitBackup", 1000 is 0x03E8 in eight bytes with the high byte first, and 7 takes four
    // bytes.
    EXPECT_EQ(dispatcher->calls()[0].body,
              bytes({'c', 1, 0, 'm', 0, 0x0C}) + "CommitBackup" +
                  bytes({'L', 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 'I', 0, 0, 0, 0x07, 'z'}));
}

TEST_F(BackupChannel, EveryMethodSendsItsCall) {
    // 32785 bytes. The StartBackup case uses 1 << 33, which does not fit in 32 bits: its eight
    // bytes are 0, 0, 0, 2, 0, 0, 0, 0, so a size cut to an int would show.
    const std::string block(0x8000 + 17, '\x5A');
    struct Case {
        std::function<void()> call;
        std::string body;
    } cases[] = {
        {[&] { channel->keepAlive(); }, callOf("keepAlive")},
        {[&] { channel->StartBackup("piece_1", std::int64_t{1} << 33); },
         callOf("StartBackup", hessianser_test::S("piece_1") + bytes({'L', 0, 0, 0, 2, 0, 0, 0, 0}))},
        {[&] { channel->SendMoreData(block); }, callOf("SendMoreData", binaryOf(block))},
        {[&] { channel->SendMoreData(""); }, callOf("SendMoreData", bytes({'B', 0, 0}))},
        {[&] { channel->CancelBackup(); }, callOf("CancelBackup")},
    };
    for (const Case& c : cases) {
        dispatcher->addReply(kEmptyReply);
        c.call();
        // The dispatcher keeps the calls of all cases, so the last one belongs to this case.
        EXPECT_EQ(dispatcher->calls().back().body, c.body);
        EXPECT_FALSE(dispatcher->calls().back().async);
    }
}

TEST_F(BackupChannel, RepliesWithoutResult) {
    // A reply is 'r', 1, 0, an optional value and 'z'. No value and null both count as success. A
    // boolean 'T' is not skipped, so it is reported as a missing end. The substr(3) case drops the
    // 'r', 1, 0 in front and leaves a bare fault, which must be understood too. The last two are a
    // reply cut off before 'z' and one with no bytes.
    struct Case {
        std::string reply;
        std::string error;
    } cases[] = {
        {kEmptyReply, "<no exception>"},
        {kNullReply, "<no exception>"},
        {bytes({'r', 1, 0, 'T', 'z'}), "Not a remote call end"},
        {faultReply("E", "piece exists"), "piece exists"},
        {faultReply("E", "piece exists").substr(3), "piece exists"},
        {bytes({'r', 1, 0, 'N'}), "Not a remote call end"},
        {"", "Not enough space to decode a reply"},
    };
    for (const Case& c : cases) {
        dispatcher->addReply(c.reply);
        EXPECT_EQ(failureText([&] { channel->StartBackup("p", 1); }), c.error);
    }
}

TEST_F(BackupChannel, FaultIsInvokeException) {
    // Only the message becomes the exception text; the code "E7" does not appear in what().
    dispatcher->addReply(faultReply("E7", "no space"));
    try {
        channel->CommitBackup(1, 2);
        ADD_FAILURE();
    } catch (const invoke_exception& e) {
        EXPECT_STREQ(e.what(), "no space");
    }
}

TEST_F(BackupChannel, KeepAliveReportsEveryFailureAsInvokeException) {
    // The first reply is malformed and the second is a fault. keepAlive must turn both into the
    // same exception type, so a caller needs only one handler.
    const std::string replies[] = {bytes({'r', 1, 0, 'T', 'z'}), faultReply("E", "expired")};
    const std::string texts[] = {"Not a remote call end", "expired"};
    for (int i = 0; i < 2; ++i) {
        dispatcher->addReply(replies[i]);
        try {
            channel->keepAlive();
            ADD_FAILURE();
        } catch (const invoke_exception& e) {
            EXPECT_EQ(std::string(e.what()), texts[i]);
        }
    }
    // Now no reply arrives at all, and the transport's own error has to be converted as well.
    dispatcher->addFailure("Stream connection closed");
    try {
        channel->keepAlive();
        ADD_FAILURE();
    } catch (const invoke_exception& e) {
        EXPECT_STREQ(e.what(), "Stream connection closed");
    }
    // Other methods pass a transport failure through unchanged.
    dispatcher->addFailure("Stream connection closed");
    EXPECT_THROW(channel->CancelBackup(), std::runtime_error);
}

TEST_F(BackupChannel, CallbackFormsReportOutcomes) {
    // The answer field holds either the reply or, when transportFails is set, the failure text. In
    // the last case the success callback itself throws: it has run once, and its text then goes to
    // the error callback, so both callbacks run for one call.
    struct Case {
        bool transportFails;
        std::string answer;
        bool successRaises;
        int successes;
        std::string error;
    } cases[] = {
        {false, kNullReply, false, 1, ""},
        {false, kEmptyReply, false, 1, ""},
        {false, faultReply("E", "quota"), false, 0, "quota"},
        {false, bytes({'r', 1, 0, 'I'}), false, 0, "Not a remote call end"},
        {true, "Receive failed (data): eof (2)", false, 0, "Receive failed (data): eof (2)"},
        {false, kNullReply, true, 1, "consumer broke"},
    };
    for (const Case& c : cases) {
        if (c.transportFails)
            dispatcher->addFailure(c.answer);
        else
            dispatcher->addReply(c.answer);
        // A fresh Outcome per case keeps the counts from adding up.
        Outcome outcome;
        // Nothing may escape to the caller, not even a transport failure or an exception from the
        // success callback.
        EXPECT_NO_THROW(channel->async_SendMoreData(
            [&](std::uint32_t) {
                // Counts before it throws, so the last case still shows one success.
                ++outcome.successes;
                if (c.successRaises) throw std::runtime_error("consumer broke");
            },
            [&](const std::string& text) { outcome.onError(text); }, std::string(10, 'd')));
        EXPECT_EQ(outcome.successes, c.successes) << c.answer;
        EXPECT_EQ(outcome.error, c.error) << c.answer;
        EXPECT_EQ(outcome.failed, !c.error.empty());
        EXPECT_TRUE(dispatcher->calls().back().async);
        EXPECT_EQ(dispatcher->calls().back().body, callOf("SendMoreData", binaryOf(std::string(10, 'd'))));
    }
}

TEST_F(BackupChannel, EveryCallbackFormSendsItsCall) {
    // async_SendMoreData is missing from this table because its success callback takes the block's
    // CRC and so does not fit done_callback_t.
    struct Case {
        std::function<void(const done_callback_t&, const error_callback_t&)> call;
        std::string body;
    } cases[] = {
        {[&](auto s, auto e) { channel->async_keepAlive(s, e); }, callOf("keepAlive")},
        {[&](auto s, auto e) { channel->async_StartBackup(s, e, "p", 5); },
         callOf("StartBackup", hessianser_test::S("p") + bytes({'L', 0, 0, 0, 0, 0, 0, 0, 5}))},
        {[&](auto s, auto e) { channel->async_CommitBackup(s, e, 1000, 7); },
         callOf("CommitBackup", bytes({'L', 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 'I', 0, 0, 0, 0x07}))},
        {[&](auto s, auto e) { channel->async_CancelBackup(s, e); }, callOf("CancelBackup")},
    };
    for (const Case& c : cases) {
        dispatcher->addReply(kNullReply);
        Outcome outcome;
        c.call([&] { ++outcome.successes; }, [&](const std::string& t) { outcome.onError(t); });
        EXPECT_EQ(outcome.successes, 1);
        EXPECT_FALSE(outcome.failed);
        EXPECT_EQ(dispatcher->calls().back().body, c.body);
        EXPECT_TRUE(dispatcher->calls().back().async);
    }
}

TEST_F(BackupChannel, SendMoreDataWithChecksumsGivesTheBlockAndCallCrcs) {
    // Runs from an empty block up to 262144 bytes. A chunk length has only 16 bits, so the largest
    // block cannot go out as a single chunk and the checksums have to work across chunk headers.
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(0x7FFF), std::size_t(0x8000 + 17),
                             std::size_t(262144)}) {
        std::string block(size, '\0');
        // Neighbouring bytes differ: 7, 38, 69 and so on, wrapping at 256, so that a lost byte
        // changes the CRC.
        for (std::size_t i = 0; i < size; ++i)
            block[i] = static_cast<char>(i * 31 + 7);
        dispatcher->addReply(kNullReply);
        // Must not start at 0, as that is the CRC of the empty block and would hide a callback
        // that never ran.
        std::uint32_t crcSeenOnCompletion = 0xDEADBEEF;
        Outcome outcome;
        channel->async_SendMoreData(
            [&](std::uint32_t blockCrc) {
                ++outcome.successes;
                crcSeenOnCompletion = blockCrc;
            },
            [&](const std::string& t) { outcome.onError(t); }, block);
        EXPECT_EQ(outcome.successes, 1) << size;
        EXPECT_FALSE(outcome.failed) << size;
        const CScriptedDispatcher::Call call = dispatcher->calls().back();
        EXPECT_EQ(call.body, callOf("SendMoreData", binaryOf(block))) << size;
        EXPECT_TRUE(call.async);
        // Stops here if the call came without a CRC, because the next check reads the optional.
        ASSERT_TRUE(call.bodyCrc.has_value()) << size;
        // This CRC covers the whole call, with method name, chunk headers and end marker. The one
        // checked next covers the block's bytes only.
        EXPECT_EQ(*call.bodyCrc, crcOf(call.body)) << size;
        EXPECT_EQ(crcSeenOnCompletion, crcOf(block)) << "the block's CRC-32 reaches the completion; size " << size;
    }
}

TEST_F(BackupChannel, SendMoreDataWithChecksumsReportsAFailedCall) {
    dispatcher->addFailure("connection lost");
    Outcome outcome;
    // The block's CRC is known before the call is sent, but it must not be delivered when the call
    // fails.
    channel->async_SendMoreData([&](std::uint32_t) { ++outcome.successes; },
                                [&](const std::string& t) { outcome.onError(t); }, std::string(100, 'x'));
    EXPECT_EQ(outcome.successes, 0);
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.error, "connection lost");
}

TEST(BackupChannelReference, WrittenWithItsTypeOrAsNull) {
    auto channel = boost::make_shared<SBTBackupChannel>("http://relay/ch/9", false);
    std::string out;
    write_SBTBackupChannel(channel, out);
    std::string expected;
    hessianser::write_remote("com.tarsel.api.private.SBTBackup", "http://relay/ch/9", expected);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(size_SBTBackupChannel(channel), out.size());
    // A null channel is the single byte 'N', without type or URL, hence the size of 1.
    std::string null;
    write_SBTBackupChannel(boost::shared_ptr<SBTBackupChannel>(), null);
    EXPECT_EQ(null, "N");
    EXPECT_EQ(size_SBTBackupChannel(boost::shared_ptr<SBTBackupChannel>()), 1u);
}

TEST(BackupChannelReference, BindingKeepsAnExistingDispatcher) {
    auto first = boost::make_shared<CScriptedDispatcher>();
    auto second = boost::make_shared<CScriptedDispatcher>();
    auto channel = boost::make_shared<SBTBackupChannel>("http://relay/ch/9", false);
    set_dispatch_SBTBackupChannel(channel, first);
    // The second binding must change nothing: a channel keeps the transport it was first given.
    set_dispatch_SBTBackupChannel(channel, second);
    EXPECT_EQ(channel->getDispatcher(), first);
    // An empty pointer is what a null reference reads as, so binding has to tolerate it.
    boost::shared_ptr<SBTBackupChannel> none;
    EXPECT_NO_THROW(set_dispatch_SBTBackupChannel(none, first));
}
