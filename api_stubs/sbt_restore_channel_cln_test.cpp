/*
 * Runs the channel stubs against a scripted dispatcher: a test queues reply bodies, makes the
 * calls that use them up in order, then compares the recorded request bodies or what the callbacks
 * received. The async_ callbacks have already run when the stub returns here, so the tests capture
 * locals by reference and check them straight away. Besides exact requests and error texts, the
 * tests cover who holds the reply buffer after async_ReceiveMore, and the channel's form as a
 * remote reference.
 */
#include "sbt_restore_channel_cln.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <string>

#include "dispatch/invoke_exception.h"
#include "stub_test_replies.h"
#include "testing/scripted_dispatcher.h"

using namespace hessiancln;
using namespace stub_test;
using hessiancln_test::CScriptedDispatcher;

namespace {

// The dispatcher is declared before the channel, so it already exists when the constructor body
// attaches it.
struct RestoreChannel : ::testing::Test {
    RestoreChannel() : channel(boost::make_shared<SBTRestoreChannel>("http://relay/rc/1", false)) {
        channel->setDispatcher(dispatcher);
    }
    boost::shared_ptr<CScriptedDispatcher> dispatcher = boost::make_shared<CScriptedDispatcher>();
    boost::shared_ptr<SBTRestoreChannel> channel;
};

// write_binary splits long data into chunks of at most 0x7FFF bytes, so larger inputs give replies
// of several chunks without further work in the tests.
std::string binaryOf(const std::string& data) {
    std::string out;
    hessianser::write_binary(data, out);
    return out;
}

}  // namespace

TEST_F(RestoreChannel, CallsAreByteExact) {
    // A method without a result may be answered by a null or by nothing at all; this call gets the
    // null form, the two below the empty one.
    dispatcher->addReply(kNullReply);
    channel->StartRestore("piece_1");
    dispatcher->addReply(replyOf(binaryOf("abc")));
    channel->ReceiveMore(262144);
    dispatcher->addReply(kEmptyReply);
    channel->CancelRestore();
    dispatcher->addReply(kEmptyReply);
    channel->keepAlive();
    const auto calls = dispatcher->calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].body, callOf("StartRestore", hessianser_test::S("piece_1")));
    // 262144 is 0x00040000, sent with the highest byte first as 0, 4, 0, 0.
    EXPECT_EQ(calls[1].body, callOf("ReceiveMore", bytes({'I', 0, 4, 0, 0})));
    EXPECT_EQ(calls[2].body, callOf("CancelRestore"));
    EXPECT_EQ(calls[3].body, callOf("keepAlive"));
    EXPECT_EQ(calls[1].url, "http://relay/rc/1");
}

TEST_F(RestoreChannel, ReceiveMoreReplies) {
    // 65539 bytes make two full chunks and a last one of 5 bytes, so the pieces have to be joined
    // again.
    const std::string big(0x7FFF * 2 + 5, '\x01');
    // 'b' marks a chunk with more to follow and 'B' the last one. A null reply leaves two bytes
    // after the start, too few for a three-byte block header; with two 'z' added the header can be
    // read and its tag is rejected instead. The "abc" reply is 10 bytes long: cut to 8 it ends
    // inside the data, cut to 9 it lacks only the end marker.
    struct Case {
        std::string reply;
        std::string data;
        std::string error;
    } cases[] = {
        {replyOf(binaryOf(big)), big, "<no exception>"},
        {replyOf(bytes({'B', 0, 0})), "", "<no exception>"},
        {replyOf(bytes({'b', 0, 1, 'x', 'B', 0, 1, 'y'})), "xy", "<no exception>"},
        {kNullReply, "", "Data stream truncated (too short for block header)"},
        {replyOf(bytes({'N', 'z', 'z'})), "", "Invalid data stream part - unexpected data block type"},
        {faultReply("E", "RESTORE_FAIL"), "", "RESTORE_FAIL"},
        {replyOf(binaryOf("abc")).substr(0, 8), "", "Data stream truncated (block contents truncated)"},
        {replyOf(binaryOf("abc")).substr(0, 9), "", "Not enough space to read a reply end"},
    };
    for (const Case& c : cases) {
        dispatcher->addReply(c.reply);
        std::string data;
        // When ReceiveMore raises, the assignment never happens, so data stays empty as the
        // failing cases expect.
        EXPECT_EQ(failureText([&] { data = channel->ReceiveMore(100); }), c.error);
        EXPECT_EQ(data, c.data);
    }
}

TEST_F(RestoreChannel, AsyncReceiveMoreDeliversDataOrError) {
    std::string received = "unset";
    Outcome outcome;
    dispatcher->addReply(replyOf(binaryOf("block")));
    channel->async_ReceiveMore([&](CReceivedData& data) { received = data.bytes(); },
                               [&](const std::string& t) { outcome.onError(t); }, 5);
    EXPECT_EQ(received, "block");
    EXPECT_FALSE(outcome.failed);
    EXPECT_EQ(dispatcher->calls().back().body, callOf("ReceiveMore", bytes({'I', 0, 0, 0, 5})));

    // The fault must reach only the error callback: received still holds "block" from the first
    // call.
    dispatcher->addReply(faultReply("E", "RESTORE_FAIL"));
    channel->async_ReceiveMore([&](CReceivedData&) { received = "wrong"; },
                               [&](const std::string& t) { outcome.onError(t); }, 5);
    EXPECT_EQ(received, "block");
    EXPECT_EQ(outcome.error, "RESTORE_FAIL");

    // An empty answer is a success too, so the callback runs, and the exception it throws itself
    // comes back through the error callback. The new text replaces RESTORE_FAIL in the shared
    // outcome.
    dispatcher->addReply(replyOf(binaryOf("")));
    channel->async_ReceiveMore([&](CReceivedData&) { throw std::runtime_error("queue full"); },
                               [&](const std::string& t) { outcome.onError(t); }, 5);
    EXPECT_EQ(outcome.error, "queue full");
}

TEST_F(RestoreChannel, AsyncReceiveMoreHandsOnTheDataInsideTheReply) {
    // The sizes lie on both sides of the chunk limit: 32767 bytes fit in one chunk, 32768 need
    // two, and 262144 need nine, the last holding 8 bytes.
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(9), std::size_t(0x7FFF), std::size_t(0x7FFF + 1),
                             std::size_t(262144)}) {
        std::string data(size, '\0');
        // The pattern repeats only after 256 bytes, and the chunk length is no multiple of that,
        // so a shifted run or chunks in the wrong order would show.
        for (std::size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>(i * 7 + 1);
        dispatcher->addReply(replyOf(binaryOf(data)));
        CReceivedData received;
        // The data is moved out and examined after the callback has returned, which works only
        // because the runs are offsets into the reply that moves along with them.
        channel->async_ReceiveMore([&](CReceivedData& d) { received = std::move(d); },
                                   [&](const std::string& t) { ADD_FAILURE() << t; }, 262144);
        EXPECT_EQ(received.size, size);
        // Compared inside EXPECT_TRUE so that a failure prints the size rather than up to 262144
        // bytes of data.
        EXPECT_TRUE(received.bytes() == data) << size;
        // This is the size divided by the chunk limit, rounded up: 0 gives 0 runs, 32767 gives 1
        // and 32768 gives 2.
        EXPECT_EQ(received.runs.size(), (size + 0x7FFE) / 0x7FFF) << "one run per chunk with data";
        for (const CReceivedData::CRun& run : received.runs)
            EXPECT_LE(run.offset + run.length, received.reply.size()) << "runs lie inside the reply";
    }
}

TEST_F(RestoreChannel, WhatTheCallbackLeavesInTheDataBecomesTheReplyBuffer) {
    const std::string data(4096, 'd');
    // Far larger than the 4096 bytes of data, so the capacity found later tells which buffer came
    // back.
    const std::string spare(100000, 's');
    dispatcher->addReply(replyOf(binaryOf(data)));
    CReceivedData taken;
    channel->async_ReceiveMore(
        [&](CReceivedData& d) {
            // The data has to be taken before the spare is put in; the other way round the spare
            // would be moved away with it.
            taken = std::move(d);
            d.reply = spare;  // a buffer of an answer already handed on
        },
        [&](const std::string& t) { ADD_FAILURE() << t; }, 4096);
    dispatcher->addReply(replyOf(binaryOf(data)));
    // This callback leaves the data alone, so the answer's own buffer is swapped back into the
    // reply.
    channel->async_ReceiveMore([](CReceivedData&) {}, [&](const std::string& t) { ADD_FAILURE() << t; }, 4096);
    EXPECT_TRUE(taken.bytes() == data);
    const std::vector<std::size_t> left = dispatcher->capacitiesLeftInReplies();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_GE(left[0], spare.size()) << "the spare buffer takes the next answer";
    EXPECT_GE(left[1], data.size()) << "an answer not taken keeps its buffer";
}

// The whole reply is decoded before the success callback is called, so a value of the wrong type
// or one cut short never delivers part of its data.
TEST_F(RestoreChannel, AMalformedDataReplyGoesToTheErrorCallback) {
    for (const std::string& reply : {replyOf(hessianser_test::S("text")), replyOf(binaryOf("abc")).substr(0, 8)}) {
        dispatcher->addReply(reply);
        Outcome outcome;
        bool succeeded = false;
        channel->async_ReceiveMore([&](CReceivedData&) { succeeded = true; },
                                   [&](const std::string& t) { outcome.onError(t); }, 5);
        EXPECT_FALSE(succeeded);
        EXPECT_TRUE(outcome.failed);
    }
}

TEST_F(RestoreChannel, OtherCallbackFormsSendTheirCalls) {
    Outcome outcome;
    auto done = [&] { ++outcome.successes; };
    auto fail = [&](const std::string& t) { outcome.onError(t); };
    // As in the blocking form, both a null and an empty reply count as success, so three calls
    // give three successes.
    dispatcher->addReply(kNullReply);
    channel->async_StartRestore(done, fail, "p");
    dispatcher->addReply(kEmptyReply);
    channel->async_CancelRestore(done, fail);
    dispatcher->addReply(kEmptyReply);
    channel->async_keepAlive(done, fail);
    EXPECT_EQ(outcome.successes, 3);
    EXPECT_FALSE(outcome.failed);
    const auto calls = dispatcher->calls();
    EXPECT_EQ(calls[0].body, callOf("StartRestore", hessianser_test::S("p")));
    EXPECT_EQ(calls[1].body, callOf("CancelRestore"));
    EXPECT_EQ(calls[2].body, callOf("keepAlive"));
}

// Needs no fixture, since reading and writing a reference sends no call. The type "abc" in the
// first case shows that the name is skipped without being compared.
TEST(RestoreChannelReference, ReadWithOrWithoutTypeOrAsNull) {
    struct Case {
        std::string wire;
        bool empty;
    } cases[] = {
        {"r" + hessianser_test::header('t', 3) + "abc" + hessianser_test::S("http://relay/rc/2"), false},
        {"r" + hessianser_test::S("http://relay/rc/2"), false},
        {"N", true},
    };
    for (const Case& c : cases) {
        hessianser_test::Cursor cur(c.wire);
        // Starting from a channel with another URL proves that the read replaces it, or clears it
        // for "N", rather than leaving it as it was.
        boost::shared_ptr<SBTRestoreChannel> channel = boost::make_shared<SBTRestoreChannel>("old", false);
        read_SBTRestoreChannel(channel, cur.ptr, cur.len);
        EXPECT_EQ(!channel, c.empty);
        if (channel) {
            EXPECT_STREQ(channel->getURL(), "http://relay/rc/2");
            // Reading attaches no dispatcher; that is left to set_dispatch_SBTRestoreChannel.
            EXPECT_FALSE(channel->getDispatcher());
        }
        EXPECT_EQ(cur.len, 0u);
    }
    std::string out;
    auto channel = boost::make_shared<SBTRestoreChannel>("http://x/y", false);
    write_SBTRestoreChannel(channel, out);
    EXPECT_EQ(size_SBTRestoreChannel(channel), out.size());
    std::string expected;
    // The expected bytes come from the general reference writer, so this pins the type name and
    // the URL that the channel's own function passes on.
    hessianser::write_remote("com.tarsel.api.private.SBTRestore", "http://x/y", expected);
    EXPECT_EQ(out, expected);
}
