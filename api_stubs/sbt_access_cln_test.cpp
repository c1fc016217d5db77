/*
 * Runs the SBTAccess session stub against a scripted dispatcher instead of a network. A test
 * queues replies or failures, calls the stub, then compares the request bytes the dispatcher
 * recorded with expected wire text and checks the decoded result. Replies are used up in the order
 * they were queued, so one has to be queued before the call that needs it. Channels dropped during
 * a test send release calls through the same dispatcher, and these use up replies and show up in
 * calls() as well.
 */
#include "sbt_access_cln.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <list>
#include <string>

#include "dispatch/invoke_exception.h"
#include "stub_test_replies.h"
#include "testing/scripted_dispatcher.h"

using namespace hessiancln;
using namespace stub_test;
using hessiancln_test::CScriptedDispatcher;
using hessianser_test::header;
using hessianser_test::S;

namespace {

struct Access : ::testing::Test {
    // The dispatcher member is declared before access, so it already exists when the constructor
    // body hands it over, and it outlives access on teardown.
    Access() : access(boost::make_shared<SBTAccess>("http://relay/s/1", false)) { access->setDispatcher(dispatcher); }
    boost::shared_ptr<CScriptedDispatcher> dispatcher = boost::make_shared<CScriptedDispatcher>();
    boost::shared_ptr<SBTAccess> access;
};

// Gives the wire form of an int argument, so expected requests can be put together by hand: 42
// becomes 'I' and the four bytes 0, 0, 0, 42.
std::string int32Wire(int v) {
    std::string out;
    hessianser::write_int32(v, out);
    return out;
}

// Encodes with the writer that belongs to the reader under test, so the list tests check that the
// two agree.
std::string setsWire(const std::list<_tag_sbt_set_info>& sets) {
    std::string out;
    write_sbt_set_info_list(sets, out);
    return out;
}

// Spelled out instead of taken from kSbtFileInfoType, so the map built by hand below does not
// follow a change to that constant.
const std::string kFileType = "com.tarsel.api.private.file_info";

}  // namespace

TEST_F(Access, AvailableSets) {
    dispatcher->addReply(replyOf(setsWire({{1, "weekly"}, {2, "daily"}})));
    const auto sets = access->available_sets();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets.front().id, 1);
    EXPECT_EQ(sets.front().name, "weekly");
    EXPECT_EQ(dispatcher->calls()[0].body, callOf("available_sets"));

    // "Vz" is a list that opens and closes with nothing between. It decodes to an empty list,
    // whereas the null reply queued next is refused, so "no sets" has to arrive as a list.
    dispatcher->addReply(replyOf("Vz"));
    EXPECT_TRUE(access->available_sets().empty());
    dispatcher->addReply(kNullReply);
    EXPECT_EQ(failureText([&] { access->available_sets(); }), "Not a list value");
    dispatcher->addReply(faultReply("E", "not logged on"));
    EXPECT_EQ(failureText([&] { access->available_sets(); }), "not logged on");
}

TEST_F(Access, AllocatedChannelsAreBoundToTheSessionTransport) {
    dispatcher->addReply(referenceReply("com.tarsel.api.private.SBTBackup", "http://relay/ch/5"));
    auto backup = access->allocate_backup_channel(42);
    ASSERT_TRUE(backup);
    EXPECT_STREQ(backup->getURL(), "http://relay/ch/5");
    // The reply carries only a URL, so the new channel could send nothing unless the session gave
    // it its own dispatcher.
    EXPECT_EQ(backup->getDispatcher(), dispatcher);
    EXPECT_EQ(dispatcher->calls()[0].body, callOf("allocate_backup_channel", int32Wire(42)));

    // This reference leaves out the type and has the URL string right after 'r'. It must still
    // give a usable channel.
    dispatcher->addReply(replyOf("r" + S("http://relay/rc/6")));
    auto restore = access->allocate_restore_channel(43);
    ASSERT_TRUE(restore);
    EXPECT_STREQ(restore->getURL(), "http://relay/rc/6");
    EXPECT_EQ(restore->getDispatcher(), dispatcher);
    EXPECT_EQ(dispatcher->calls()[1].body, callOf("allocate_restore_channel", int32Wire(43)));

    // A channel is released through the session's transport when dropped.
    dispatcher->addReply(kNullReply);
    // This drops the last owner, and the release is sent during the reset, which is why its reply
    // is queued first. It is call 2, after the two allocations.
    backup.reset();
    ASSERT_EQ(dispatcher->calls().size(), 3u);
    EXPECT_EQ(dispatcher->calls()[2].url, "http://relay/ch/5");
    EXPECT_EQ(dispatcher->calls()[2].body, kReleaseCall);
}

// A null reference is a valid answer here and not an error: the caller gets an empty pointer and
// has to test it before use.
TEST_F(Access, NullChannelGivesAnEmptyPointer) {
    dispatcher->addReply(kNullReply);
    EXPECT_FALSE(access->allocate_backup_channel(1));
    dispatcher->addReply(kNullReply);
    EXPECT_FALSE(access->allocate_restore_channel(1));
}

TEST_F(Access, ChannelInAMalformedReplyIsStillReleased) {
    const std::string good = replyOf("r" + S("http://relay/ch/8"));
    // Swaps the closing 'z' for 'T'. The reference before it is intact, so a channel already
    // exists when the end marker is found to be wrong.
    dispatcher->addReply(good.substr(0, good.size() - 1) + "T");  // wrong end marker
    // Answers the release. The caller never gets the channel, so the stub itself must drop it,
    // with the dispatcher already set, or the relay would keep it allocated.
    dispatcher->addReply(kNullReply);
    EXPECT_EQ(failureText([&] { access->allocate_backup_channel(1); }), "Not a remote call end");
    const auto calls = dispatcher->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].url, "http://relay/ch/8");
    EXPECT_EQ(calls[1].body, kReleaseCall);
}

TEST_F(Access, BackedUpFilesInAnyMemberOrder) {
    // A map built by hand: 'M', then 't' with the type's length (32) and text, then name and value
    // pairs up to 'z'. The order is name, id, create_time, write_time, the reverse of what
    // write_sbt_file_info produces.
    const std::string reordered = "M" + header('t', static_cast<unsigned int>(kFileType.size())) + kFileType +
                                  S("name") + S("p1") + S("id") + int32Wire(3) + S("create_time") + int32Wire(20) +
                                  S("write_time") + int32Wire(30) + "z";
    std::string inOrder;
    // The braces follow the field order of the struct: write_time 30, create_time 20, id 3, name
    // "p1".
    write_sbt_file_info({30, 20, 3, "p1"}, inOrder);
    for (const std::string& record : {reordered, inOrder}) {
        dispatcher->addReply(replyOf("V" + record + "z"));
        const auto files = access->backed_up_files(9);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files.front().write_time, 30);
        EXPECT_EQ(files.front().create_time, 20);
        EXPECT_EQ(files.front().id, 3);
        EXPECT_EQ(files.front().name, "p1");
    }
    EXPECT_EQ(dispatcher->calls()[0].body, callOf("backed_up_files", int32Wire(9)));
    // Cuts off the closing 'z', adds a fifth member and closes the map again. One unknown member
    // makes the whole call fail.
    const std::string extra = reordered.substr(0, reordered.size() - 1) + S("owner") + S("x") + "z";
    dispatcher->addReply(replyOf("V" + extra + "z"));
    EXPECT_EQ(failureText([&] { access->backed_up_files(9); }), "Unknown map field type");
}

TEST_F(Access, DeleteFilesSendsTheIdList) {
    dispatcher->addReply(kNullReply);
    access->delete_files(4, {7, 8});
    dispatcher->addReply(kEmptyReply);
    access->delete_files(4, {});
    // The list has no length in front; 'z' ends it. An empty id list is still sent as "Vz" and not
    // as null.
    EXPECT_EQ(dispatcher->calls()[0].body, callOf("delete_files", int32Wire(4) + "V" + int32Wire(7) + int32Wire(8) + "z"));
    EXPECT_EQ(dispatcher->calls()[1].body, callOf("delete_files", int32Wire(4) + "Vz"));
}

TEST_F(Access, KeepAliveConvertsFailures) {
    dispatcher->addReply(kEmptyReply);
    access->keepAlive();
    // Written out as bytes: 'c' with version 1, 0, then 'm' with the name length 9 for
    // "keepAlive", and 'z' to close the call.
    EXPECT_EQ(dispatcher->calls()[0].body, bytes({'c', 1, 0, 'm', 0, 9}) + "keepAlive" + "z");
    dispatcher->addFailure("Failed to connect");
    try {
        access->keepAlive();
        ADD_FAILURE();
    } catch (const invoke_exception& e) {
        EXPECT_STREQ(e.what(), "Failed to connect");
    }
}

TEST_F(Access, CallbackFormsDeliverResults) {
    Outcome outcome;
    // Shared by all the calls below, so one failed check at the end covers every call made before
    // it.
    auto fail = [&](const std::string& t) { outcome.onError(t); };

    std::list<_tag_sbt_set_info> sets;
    dispatcher->addReply(replyOf(setsWire({{3, "s"}})));
    access->async_available_sets([&](std::list<_tag_sbt_set_info> s) { sets = s; }, fail);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets.front().name, "s");

    // Starts with an entry so that the empty result can only come from the callback having run.
    std::list<_tag_sbt_file_info> files = {{1, 1, 1, "stale"}};
    dispatcher->addReply(replyOf("Vz"));
    access->async_backed_up_files([&](std::list<_tag_sbt_file_info> f) { files = f; }, fail, 3);
    EXPECT_TRUE(files.empty());

    boost::shared_ptr<SBTBackupChannel> backup;
    // The type texts "x" and "y" match no real type, yet both references are accepted: the URL is
    // what counts.
    dispatcher->addReply(referenceReply("x", "http://relay/ch/1"));
    access->async_allocate_backup_channel([&](boost::shared_ptr<SBTBackupChannel> c) { backup = c; }, fail, 3);
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->getDispatcher(), dispatcher);

    boost::shared_ptr<SBTRestoreChannel> restore;
    dispatcher->addReply(referenceReply("y", "http://relay/rc/1"));
    access->async_allocate_restore_channel([&](boost::shared_ptr<SBTRestoreChannel> c) { restore = c; }, fail, 3);
    ASSERT_TRUE(restore);
    EXPECT_EQ(restore->getDispatcher(), dispatcher);

    dispatcher->addReply(kNullReply);
    access->async_delete_files([&] { ++outcome.successes; }, fail, 3, {1});
    dispatcher->addReply(kNullReply);
    access->async_keepAlive([&] { ++outcome.successes; }, fail);
    EXPECT_EQ(outcome.successes, 2);
    EXPECT_FALSE(outcome.failed);

    // A null where a list is due must reach the error callback only, so successes stays at 2.
    dispatcher->addReply(kNullReply);
    access->async_available_sets([&](std::list<_tag_sbt_set_info>) { ++outcome.successes; }, fail);
    EXPECT_EQ(outcome.error, "Not a list value");
    EXPECT_EQ(outcome.successes, 2);
    for (const auto& call : dispatcher->calls()) {
        // Release calls come from dropped channels and not from an async_ stub, so they are left
        // out of the check.
        if (call.body != kReleaseCall) {
            EXPECT_TRUE(call.async);
        }
    }
}

TEST(AccessReference, CallbackBindsToTheDispatcherGivenAtTheCall) {
    auto dispatcher = boost::make_shared<CScriptedDispatcher>();
    boost::shared_ptr<SBTBackupChannel> channel;
    // Calls the reply callback directly, with no session object at all: the dispatcher passed in
    // is the one the channel gets.
    __callback_async_SBTAccess_allocate_backup_channel(
        dispatcher, [&](boost::shared_ptr<SBTBackupChannel> c) { channel = c; }, [](const std::string&) {},
        referenceReply("t", "http://relay/ch/3"));
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->getDispatcher(), dispatcher);
    std::string out;
    write_SBTAccess(boost::make_shared<SBTAccess>("http://relay/s/2", false), out);
    std::string expected;
    hessianser::write_remote("com.tarsel.api.private.SBTAccess", "http://relay/s/2", expected);
    EXPECT_EQ(out, expected);
    // The size function has to match the written length byte for byte.
    EXPECT_EQ(size_SBTAccess(boost::make_shared<SBTAccess>("http://relay/s/2", false)), out.size());
}
