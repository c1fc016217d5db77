/*
 * Drives the log-on stubs against dispatchers that answer in place of a server and checks the
 * bytes sent, the session returned, the error text and the trace lines. Most tests use a fixture
 * whose scripted dispatcher hands out queued replies in order. Because a received session sends a
 * release call when it is dropped, a test that gets one also has to provide an answer for that
 * release. A second dispatcher, written here, inspects who owns the call's buffer while the call
 * is being sent.
 */
#include "private_api_cln.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <string>

#include "dispatch/invoke_exception.h"
#include "stub_test_replies.h"
#include "temp_dir.h"
#include "testing/scripted_dispatcher.h"

using namespace hessiancln;
using namespace stub_test;
using hessiancln_test::CScriptedDispatcher;
using hessianser_test::S;

namespace {

// The four arguments in the order in which the stub encodes them; connect() below has to pass the
// same values for the body comparisons to hold.
const std::string kConnectArgs = S("https://relay:4411") + S("1.0") + S("backup") + S("secret");

struct PrivateApi : ::testing::Test {
    // Auto-release is off for the entry object, so dropping it does not use up a scripted reply;
    // only the sessions do.
    boost::shared_ptr<PrivateAPIAccess> entry(unsigned long traceLevel, const std::string& traceFile) {
        auto api = boost::make_shared<PrivateAPIAccess>(traceLevel, traceFile.c_str(), "https://relay:4411/private",
                                                        false);
        api->setDispatcher(dispatcher);
        return api;
    }
    boost::shared_ptr<SBTAccess> connect(PrivateAPIAccess& api) {
        return api.sbt_connect("https://relay:4411", "1.0", "backup", SecretBytes("secret"));
    }
    boost::shared_ptr<CScriptedDispatcher> dispatcher = boost::make_shared<CScriptedDispatcher>();
    vqktest_support::TempDir dir;
};

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    // The search resumes one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

}  // namespace

TEST_F(PrivateApi, ConnectReturnsASessionBoundToTheEntryTransport) {
    auto api = entry(0, "");
    // The same URL comes with the expected type, with a foreign type and with no type at all; each
    // must give the same session, since the type is not checked.
    const std::string replies[] = {
        referenceReply("com.tarsel.api.private.SBTAccess", "https://relay:4411/s/77"),
        referenceReply("com.other.Thing", "https://relay:4411/s/77"),
        replyOf("r" + S("https://relay:4411/s/77")),
    };
    for (const std::string& reply : replies) {
        dispatcher->addReply(reply);
        auto access = connect(*api);
        ASSERT_TRUE(access);
        EXPECT_STREQ(access->getURL(), "https://relay:4411/s/77");
        EXPECT_EQ(access->getDispatcher(), dispatcher);
        // Looked at while the session is still alive: its release would otherwise be the last call
        // recorded.
        EXPECT_EQ(dispatcher->calls().back().body, callOf("sbt_connect", kConnectArgs));
        EXPECT_EQ(dispatcher->calls().back().url, "https://relay:4411/private");
        // Must be queued before the end of the loop body, where access is dropped and sends its
        // release.
        dispatcher->addReply(kNullReply);  // its release when dropped
    }
}

TEST_F(PrivateApi, RefusalRaisesTheFaultMessageAlone) {
    auto api = entry(0, "");
    // The second reply is the same fault without its first three bytes; the message must come out
    // the same from both.
    for (const std::string& reply : {faultReply("AUTH", "Logon failed for backup"),
                                     faultReply("AUTH", "Logon failed for backup").substr(3)}) {
        dispatcher->addReply(reply);
        try {
            connect(*api);
            // Reached only if the connect returns instead of raising; the loop still goes on to
            // the next reply.
            ADD_FAILURE();
        } catch (const invoke_exception& e) {
            EXPECT_STREQ(e.what(), "Logon failed for backup");
        }
    }
}

TEST_F(PrivateApi, TraceLinesFollowTheLevel) {
    // The levels add up: level 2 writes the data lines on top of the entry and exit lines of level
    // 1. Each level gets its own file, so the counts do not mix.
    struct Case {
        unsigned long level;
        std::size_t entryExit;
        std::size_t data;
    } cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 1, 1}};
    for (const Case& c : cases) {
        const std::string trace = dir.file("trace" + std::to_string(c.level) + ".log");
        auto api = entry(c.level, trace);
        dispatcher->addReply(referenceReply("com.tarsel.api.private.SBTAccess", "http://r/s"));
        // Queued ahead of the connect because the returned session is a temporary: it is dropped,
        // and released, at the end of that very statement.
        dispatcher->addReply(kNullReply);
        connect(*api);
        const std::string text = vqktest_support::readFile(trace);
        EXPECT_EQ(countOf(text, "PrivateAPIAccess::sbt_connect: ENTER"), c.entryExit) << c.level;
        EXPECT_EQ(countOf(text, "PrivateAPIAccess::sbt_connect: LEAVE"), c.entryExit) << c.level;
        EXPECT_EQ(countOf(text, "sbt_connect request: "), c.data) << c.level;
        EXPECT_EQ(countOf(text, "sbt_connect response: "), c.data) << c.level;
        if (c.level == 2) {
            // Length, then at most the first 32 bytes in hexadecimal.
            const std::string request = callOf("sbt_connect", kConnectArgs);
            const std::string requestLine = "sbt_connect request: " + std::to_string(request.size()) + " '0x";
            const std::size_t at = text.find(requestLine);
            ASSERT_NE(at, std::string::npos) << text;
            const std::size_t hexStart = at + requestLine.size();
            // These are 'c', 1, 0, 'm', the two-byte name length 0x000B and 's': "sbt_connect" has
            // 11 characters.
            EXPECT_EQ(text.substr(hexStart, 14), "6301006D000B73");
            // 32 bytes at two hex digits each make 64 characters up to the closing quote.
            EXPECT_EQ(text.find('\'', hexStart) - hexStart, 64u);
            const std::string reply = referenceReply("com.tarsel.api.private.SBTAccess", "http://r/s");
            EXPECT_NE(text.find("sbt_connect response: " + std::to_string(reply.size()) + " '0x720100"),
                      std::string::npos)
                << text;
        }
    }
}

TEST_F(PrivateApi, FailedConnectTracesEntryButNoLeave) {
    const std::string trace = dir.file("fail.log");
    auto api = entry(1, trace);
    // The fault makes the stub throw while decoding the reply, after ENTER is written and before
    // LEAVE would be.
    dispatcher->addReply(faultReply("E", "no"));
    EXPECT_THROW(connect(*api), invoke_exception);
    const std::string text = vqktest_support::readFile(trace);
    EXPECT_EQ(countOf(text, "ENTER"), 1u);
    EXPECT_EQ(countOf(text, "LEAVE"), 0u);
}

TEST_F(PrivateApi, AsyncConnect) {
    const std::string trace = dir.file("async.log");
    auto api = entry(1, trace);
    boost::shared_ptr<SBTAccess> access;
    Outcome outcome;
    dispatcher->addReply(referenceReply("com.tarsel.api.private.SBTAccess", "http://r/s/1"));
    api->async_sbt_connect([&](boost::shared_ptr<SBTAccess> a) { access = a; },
                           [&](const std::string& t) { outcome.onError(t); }, "https://relay:4411", "1.0", "backup",
                           SecretBytes("secret"));
    // Checked straight after the stub returns, so the test relies on the scripted dispatcher
    // having run the callback by then.
    ASSERT_TRUE(access);
    EXPECT_EQ(access->getDispatcher(), dispatcher);
    EXPECT_FALSE(outcome.failed);
    EXPECT_TRUE(dispatcher->calls().back().async);
    EXPECT_EQ(dispatcher->calls().back().body, callOf("sbt_connect", kConnectArgs));
    const std::string text = vqktest_support::readFile(trace);
    EXPECT_EQ(countOf(text, "PrivateAPIAccess::async_sbt_connect: ENTER"), 1u);
    EXPECT_EQ(countOf(text, "PrivateAPIAccess::async_sbt_connect: LEAVE"), 1u);

    // The second log-on is refused: the error callback gets the message without the code "AUTH",
    // and success must not run.
    dispatcher->addReply(faultReply("AUTH", "denied"));
    api->async_sbt_connect([&](boost::shared_ptr<SBTAccess>) { ++outcome.successes; },
                           [&](const std::string& t) { outcome.onError(t); }, "a", "1.0", "u", SecretBytes("p"));
    EXPECT_EQ(outcome.error, "denied");
    EXPECT_EQ(outcome.successes, 0);
    // Queued last because replies are taken in order: any earlier, it would have answered the
    // second log-on.
    dispatcher->addReply(kNullReply);  // release of the session when dropped
}

TEST(PrivateApiBinding, BindsOnlyAnObjectWithoutDispatcher) {
    auto first = boost::make_shared<CScriptedDispatcher>();
    auto api = boost::make_shared<PrivateAPIAccess>(0, "", "http://r/private", false);
    set_dispatch_PrivateAPIAccess(api, first);
    EXPECT_EQ(api->getDispatcher(), first);
    // The second dispatcher must be ignored, as the object already has one.
    set_dispatch_PrivateAPIAccess(api, boost::make_shared<CScriptedDispatcher>());
    EXPECT_EQ(api->getDispatcher(), first);
}

namespace {

// Looks at the log-on call as the transport gets it, and answers it with a
// session reference (and the session's release with null).
class LogOnWatcher : public ICallDispatcher {
public:
    LogOnWatcher() : ICallDispatcher(0, "") {}
    // Done here and not left to the base class: once the base destructor runs, this class's
    // members and its sendRequest are gone.
    ~LogOnWatcher() override { stopAsyncProcessing(); }

    std::string sendRequest(const std::string&, CEncodedCall call) override {
        // Any other call, such as the session's release, gets null and leaves the recorded values
        // of the log-on untouched.
        if (call.body.flatten().find("sbt_connect") == std::string::npos)
            return kNullReply;
        body = call.body.flatten();
        // Starts out false for a call without runs, so that an empty call cannot pass as fully
        // borrowed.
        allBorrowed = call.body.runCount() > 0;
        for (std::size_t i = 0; i < call.body.runCount(); ++i)
            allBorrowed = allBorrowed && call.body.run(i).m_bBorrowed;
        // Counted while the call is in flight: 1 is the call's own reference, and a stub that kept
        // its pointer would make it 2.
        holders = call.borrowedOwner.use_count();
        // A weak pointer does not keep the buffer alive, so it can show later whether the buffer
        // is gone.
        owner = call.borrowedOwner;
        return referenceReply("com.tarsel.api.private.SBTAccess", "https://relay:4411/s/1");
    }

    std::string body;
    bool allBorrowed = false;
    long holders = 0;
    std::weak_ptr<const void> owner;
};

}  // namespace

// The log-on call holds the password: the stub encodes it into one buffer
// that the call lends to the transport without a copy and that the call
// alone holds, so the buffer goes (wiped) when the transport drops the call.
TEST(PrivateApiLogOn, TheCallLendsItsOneBufferToTheTransportAndHoldsItAlone) {
    auto watcher = boost::make_shared<LogOnWatcher>();
    PrivateAPIAccess api(0, "", "https://relay:4411/private", false);
    api.setDispatcher(watcher);
    boost::shared_ptr<SBTAccess> access = api.sbt_connect("https://relay:4411", "1.0", "backup", SecretBytes("secret"));
    ASSERT_TRUE(access);
    EXPECT_EQ(watcher->body, callOf("sbt_connect", kConnectArgs));
    EXPECT_TRUE(watcher->allBorrowed);
    EXPECT_EQ(watcher->holders, 1) << "only the call holds the buffer";
    // The watcher is still alive here, so an expired pointer means that neither the stub nor the
    // call kept the buffer after the log-on.
    EXPECT_TRUE(watcher->owner.expired()) << "the buffer went with the call";
}
