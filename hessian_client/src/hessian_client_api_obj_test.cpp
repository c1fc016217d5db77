/*
 * Checks the remote object handle from the outside, mostly against a scripted dispatcher that
 * records each call and plays back the replies and failures queued beforehand. A test therefore
 * queues its answers first, acts on the handle, then compares the recorded URL and Hessian bytes
 * or the exception text. The later tests let the handle make its own transport, and watch a
 * refused loopback port or a local HTTPS server instead. These change the process-wide connection
 * method, so each one puts the earlier value back for the tests that follow.
 */
#include "hessian_client_api_obj.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include "dispatch/invoke_exception.h"
#include "failure_text.h"
#include "free_port.h"
#include "hessian_serialize.h"
#include "http/http_dispatcher.h"
#include "stream/stream_dispatcher.h"
#include "testing/scripted_dispatcher.h"
#if !defined(_WIN32)
#include "testing/http_test_server.h"
#include "testing/test_pki_suite.h"
#endif

using vqktest_support::failureText;

using namespace hessiancln;
using hessiancln_test::CScriptedDispatcher;

namespace {

// Takes ints so that zero bytes and values above 127 can stand beside characters: bytes({'r', 1,
// 0, 'z'}) is four bytes long, where a plain literal would stop at the zero.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// A Hessian string: tag, two length bytes with the high one first, then the text. S("bc") gives
// 'S', 0, 2, 'b', 'c'. The length written is the byte count, so this is right for ASCII text only;
// the wide-string test spells its non-ASCII item out by hand.
std::string S(const std::string& text) {
    return bytes({'S', static_cast<int>(text.size() >> 8), static_cast<int>(text.size() & 0xFF)}) + text;
}

// Six bytes of header and name length, seven of name and one closing 'z' make the 14 bytes checked
// below.
const std::string kReleaseCall = bytes({'c', 1, 0, 'm', 0, 7}) + "Release" + "z";
const std::string kNullReply = bytes({'r', 1, 0, 'N', 'z'});
const std::string kEmptyReply = bytes({'r', 1, 0, 'z'});

// Returns the fault alone, with neither the reply header nor the final 'z', so that a test can
// send it bare or wrap it in a reply.
std::string fault(const std::string& code, const std::string& message) {
    std::string out;
    hessianser::write_fault(code, message, out);
    return out;
}

// GoogleTest builds a new fixture for each test, so no queued replies or recorded calls carry over
// from one test to the next.
struct Fixture : ::testing::Test {
    boost::shared_ptr<CScriptedDispatcher> dispatcher = boost::make_shared<CScriptedDispatcher>();
};

}  // namespace

using ClientObject = Fixture;

TEST_F(ClientObject, KeepsItsUrlAndDispatcher) {
    CHessianClientObject object(dispatcher, "http://relay/private/1", false, 2, "/tmp/trace");
    EXPECT_STREQ(object.getURL(), "http://relay/private/1");
    EXPECT_EQ(object.getDispatcher(), dispatcher);
    // The constructor without a dispatcher leaves it empty; one is made only by the first call,
    // which this test never issues.
    CHessianClientObject bare("http://relay/x", false, 0, "");
    EXPECT_FALSE(bare.getDispatcher());
    bare.setDispatcher(dispatcher);
    EXPECT_EQ(bare.getDispatcher(), dispatcher);
}

TEST_F(ClientObject, ReleaseSendsTheFixedCallOnce) {
    CHessianClientObject object(dispatcher, "http://relay/o", false, 0, "");
    dispatcher->addReply(kNullReply);
    object.Release();
    // Sends nothing, because the first call succeeded and marked the object released. Only one
    // reply was queued, and only one call may be recorded.
    object.Release();
    const auto calls = dispatcher->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].url, "http://relay/o");
    EXPECT_EQ(calls[0].body, kReleaseCall);
    EXPECT_EQ(calls[0].body.size(), 14u);
    EXPECT_FALSE(calls[0].async);
}

TEST_F(ClientObject, ReleaseAcceptsReplyWithAndWithoutNull) {
    // A reply with an explicit null and one with no value at all both count as success.
    for (const std::string& reply : {kNullReply, kEmptyReply}) {
        CHessianClientObject object(dispatcher, "http://relay/o", false, 0, "");
        dispatcher->addReply(reply);
        EXPECT_NO_THROW(object.Release());
    }
}

TEST_F(ClientObject, ReleaseFaultIsRaisedWithCodeAndMessageAndRetried) {
    // The same fault once inside a full reply and once bare, without header and end; both forms
    // must raise the same exception.
    const std::string faults[] = {bytes({'r', 1, 0}) + fault("E1", "gone") + "z", fault("E1", "gone")};
    for (const std::string& reply : faults) {
        CHessianClientObject object(dispatcher, "http://relay/o", false, 0, "");
        dispatcher->addReply(reply);
        try {
            object.Release();
            ADD_FAILURE() << "fault accepted";
        } catch (const invoke_exception& e) {
            EXPECT_STREQ(e.what(), "Fault: E1 (gone)");
        }
        // The fault left the object unreleased, so the next Release sends again. That one succeeds
        // and the third is silent: two calls for each of the two replies, four in total.
        dispatcher->addReply(kNullReply);
        object.Release();
        object.Release();
    }
    EXPECT_EQ(dispatcher->calls().size(), 4u);
}

TEST_F(ClientObject, ReleaseRefusesMalformedRepliesAndRetries) {
    // A null that is not followed by 'z' gives the same text as a wrong tag, while a reply that
    // stops right after its header reports missing space.
    struct Case {
        std::string reply;
        std::string error;
    } cases[] = {
        {bytes({'r', 1, 0, 'T', 'z'}), "Not a remote call end"},
        {bytes({'r', 1, 0}), "Not enough space to read a reply end"},
        {bytes({'r', 1, 0, 'N'}), "Not a remote call end"},
        {"", "Not enough space to decode a reply"},
        {bytes({'x', 1, 0, 'z'}), "Not a reply start"},
    };
    for (const Case& c : cases) {
        CHessianClientObject object(dispatcher, "http://relay/o", false, 0, "");
        dispatcher->addReply(c.reply);
        try {
            object.Release();
            ADD_FAILURE() << "accepted";
        } catch (const hessianser::serialize_exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        // A reply that cannot be read does not count as a release, so the same object can still be
        // released afterwards.
        dispatcher->addReply(kNullReply);
        EXPECT_NO_THROW(object.Release());
    }
}

TEST_F(ClientObject, TransportFailurePassesThroughUnchanged) {
    CHessianClientObject object(dispatcher, "http://relay/o", false, 0, "");
    dispatcher->addFailure("connection refused");
    EXPECT_THROW(object.Release(), std::runtime_error);
    std::string reply;
    // The first failure checks the exception type through Release, this one the exact text through
    // invokeCall, so added wording would show.
    dispatcher->addFailure("again");
    EXPECT_EQ(failureText([&] { object.invokeCall("body", reply); }), "again");
}

// Both copies share one releaser, and each destructor hands it that copy's dispatcher. The inner
// copy hands over the second dispatcher but is not the last owner, so nothing is sent. The
// original then replaces it with its own dispatcher, and the shared releaser sends the single call
// through that.
TEST_F(ClientObject, CopiesOfAnAutoReleasingHandleReleaseOnce) {
    auto second = boost::make_shared<CScriptedDispatcher>();
    second->addReply(kNullReply);
    {
        CHessianClientObject original(dispatcher, "http://relay/session", true, 0, "");
        {
            CHessianClientObject copy(original);
            copy.setDispatcher(second);
        }
        EXPECT_TRUE(second->calls().empty());
        EXPECT_TRUE(dispatcher->calls().empty());
        // Has to be queued before the closing brace, since the release runs inside the destructor
        // of the original.
        dispatcher->addReply(kNullReply);
    }
    // Sent once, through the dispatcher of the copy destroyed last.
    ASSERT_EQ(dispatcher->calls().size(), 1u);
    EXPECT_EQ(dispatcher->calls()[0].body, kReleaseCall);
    EXPECT_EQ(dispatcher->calls()[0].url, "http://relay/session");
    EXPECT_TRUE(second->calls().empty());
}

TEST_F(ClientObject, HandleWithoutAutoReleaseNeverReleases) {
    { CHessianClientObject object(dispatcher, "http://relay/o", false, 0, ""); }
    EXPECT_TRUE(dispatcher->calls().empty());
}

// Covers a remote fault, a transport exception and a reply that is not Hessian. Destructors are
// noexcept by default, so an exception leaving one would end the whole test program and not merely
// fail the expectation.
TEST_F(ClientObject, FailingAutoReleaseStaysInsideTheDestructor) {
    dispatcher->addReply(fault("E1", "gone"));
    EXPECT_NO_THROW({ CHessianClientObject object(dispatcher, "http://relay/o", true, 0, ""); });
    dispatcher->addFailure("transport down");
    EXPECT_NO_THROW({ CHessianClientObject object(dispatcher, "http://relay/o", true, 0, ""); });
    dispatcher->addReply("garbage");
    EXPECT_NO_THROW({ CHessianClientObject object(dispatcher, "http://relay/o", true, 0, ""); });
    // Each of the three handles did send its call; the failures were swallowed after the attempt,
    // not avoided.
    EXPECT_EQ(dispatcher->calls().size(), 3u);
    // No dispatcher at all, and an address no transport accepts.
    EXPECT_NO_THROW({ CHessianClientObject object("relay-without-scheme", true, 0, ""); });
}

TEST_F(ClientObject, AsyncCallHandsUrlBodyAndCallbacksToTheDispatcher) {
    CHessianClientObject object(dispatcher, "http://relay/ch", false, 0, "");
    dispatcher->addReply("R");
    dispatcher->addFailure("E");
    std::string got;
    object.asyncInvokeCall("body1", [&](const std::string& r) { got += "reply " + r + ";"; },
                           [&](const std::string& e) { got += "error " + e + ";"; });
    object.asyncInvokeCall("body2", [&](const std::string& r) { got += "reply " + r + ";"; },
                           [&](const std::string& e) { got += "error " + e + ";"; });
    // Read without waiting, which relies on the scripted dispatcher having run the callbacks
    // before asyncInvokeCall returns. A real one calls them later on its own threads, and locals
    // captured by reference would then have to outlive the call.
    EXPECT_EQ(got, "reply R;error E;");
    const auto calls = dispatcher->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].async);
    EXPECT_EQ(calls[0].url, "http://relay/ch");
    EXPECT_EQ(calls[1].body, "body2");
}

TEST_F(ClientObject, ListOfStrings) {
    CHessianClientObject object(dispatcher, "http://relay/o", false, 0, "");
    // One list in two encodings: items only, and with the optional type ('t', length 1, "s") and
    // item count ('l', four bytes, 3) in front. In both, the first 'z' ends the list and the
    // second ends the reply.
    const std::string replies[] = {
        bytes({'r', 1, 0, 'V'}) + S("a") + S("") + S("bc") + "zz",
        bytes({'r', 1, 0, 'V', 't', 0, 1, 's', 'l', 0, 0, 0, 3}) + S("a") + S("") + S("bc") + "zz",
    };
    for (const std::string& reply : replies) {
        dispatcher->addReply(reply);
        EXPECT_EQ(object.getListOfStrings("names"), (std::list<std::string>{"a", "", "bc"}));
    }
    EXPECT_EQ(dispatcher->calls()[0].body, bytes({'c', 1, 0, 'm', 0, 5}) + "names" + "z");
}

TEST_F(ClientObject, ListOfWideStrings) {
    CHessianClientObject object(dispatcher, "http://relay/o", false, 0, "");
    // The length is 1 although the character takes two bytes, 0xC3 0xA9: Hessian counts
    // characters, not UTF-8 bytes. S() would have written 2 here.
    dispatcher->addReply(bytes({'r', 1, 0, 'V', 'S', 0, 1, 0xC3, 0xA9}) + S("x") + "zz");
    EXPECT_EQ(object.getListOfWStrings("names"), (std::list<std::wstring>{std::wstring(1, wchar_t(0xE9)), L"x"}));
}

TEST_F(ClientObject, ListCallErrors) {
    CHessianClientObject object(dispatcher, "http://relay/o", false, 0, "");
    // List calls report just the message of a fault, "not allowed", where Release builds "Fault:
    // E1 (gone)" from code and message. In the case with 'V' and a single 'z', that byte closes
    // the list and none is left to close the reply.
    struct Case {
        std::string reply;
        std::string error;
    } cases[] = {
        {bytes({'r', 1, 0}) + fault("E9", "not allowed") + "z", "not allowed"},
        {fault("E9", "not allowed"), "not allowed"},
        {bytes({'r', 1, 0, 'N', 'z'}), "Not a list value"},
        {bytes({'r', 1, 0, 'V', 'z'}), "Not enough space to read a reply end"},
        {bytes({'r', 1, 0, 'V', 'I', 0, 0, 0, 1, 'z', 'z'}), "Invalid data stream part - unexpected data block type"},
    };
    for (const Case& c : cases) {
        dispatcher->addReply(c.reply);
        EXPECT_EQ(failureText([&] { object.getListOfStrings("names"); }), c.error);
    }
    // An empty item is fine in the narrow list above, but the wide list call fails on it.
    dispatcher->addReply(bytes({'r', 1, 0, 'V', 'S', 0, 0, 'z', 'z'}));
    EXPECT_EQ(failureText([&] { object.getListOfWStrings("names"); }), "Unicode conversion failed");
}

TEST_F(ClientObject, WideErrorHandlerConvertsFromUtf8) {
    std::wstring got;
    auto handler = CHessianClientObject::fromWStringErrorHandler([&](const std::wstring& text) { got = text; });
    handler(bytes({'o', 'u', 'c', 'h', 0xC3, 0xA9}));
    EXPECT_EQ(got, L"ouch" + std::wstring(1, wchar_t(0xE9)));
}

TEST(ClientConnectionMethod, SetterStoresTheMethod) {
    // Saved and restored by hand, as the method is a static shared by the whole process. EXPECT_EQ
    // does not leave the test, so the last line is reached even on a mismatch.
    const HESSIAN_CONNECTION_METHOD saved = CHessianClientObject::m_nConnectionMethod;
    HessianSetClientConnectionMethod(HESSIAN_CONNECTION_STREAM_PER_CALL);
    EXPECT_EQ(CHessianClientObject::m_nConnectionMethod, HESSIAN_CONNECTION_STREAM_PER_CALL);
    HessianSetClientConnectionMethod(saved);
}

// Restores the process-wide connection method after a test.
struct ConnectionMethod : ::testing::Test {
    ~ConnectionMethod() override { HessianSetClientConnectionMethod(m_saved); }
    // Read while the fixture is constructed, before the test body can change it. The destructor
    // also runs after a failed ASSERT, so the value is put back then too.
    const HESSIAN_CONNECTION_METHOD m_saved = CHessianClientObject::m_nConnectionMethod;
};

TEST_F(ConnectionMethod, FirstCallCreatesTheSelectedTransportAndLaterCallsReuseIt) {
    // Nothing listens on the port, so every call fails, after the transport
    // has been made.
    const std::string url = "http://127.0.0.1:" + std::to_string(vqktest_support::freeLoopbackPort()) + "/private";
    struct Case {
        // An int because 7 is not an enumerator; it stands for the unknown values, which select
        // HTTP.
        int method;
        bool http;
    } cases[] = {{HESSIAN_CONNECTION_HTTP, true},
                 {HESSIAN_CONNECTION_STREAM_KEEP, false},
                 {HESSIAN_CONNECTION_STREAM_PER_CALL, false},
                 {7, true}};
    for (const Case& c : cases) {
        HessianSetClientConnectionMethod(static_cast<HESSIAN_CONNECTION_METHOD>(c.method));
        CHessianClientObject object(url.c_str(), false, 0, "");
        std::string reply;
        EXPECT_ANY_THROW(object.invokeCall(kReleaseCall, reply));
        const boost::shared_ptr<ICallDispatcher> first = object.getDispatcher();
        // The transport is kept although the call failed. ASSERT, because without one the checks
        // below would mean nothing.
        ASSERT_TRUE(first) << c.method;
        EXPECT_EQ(dynamic_cast<CHttpCallDispatcher*>(first.get()) != nullptr, c.http) << c.method;
        // Both casts are tested, so a transport of some third type would fail as well.
        EXPECT_EQ(dynamic_cast<CRawStreamDispacher*>(first.get()) != nullptr, !c.http) << c.method;
        EXPECT_ANY_THROW(object.invokeCall(kReleaseCall, reply));
        EXPECT_EQ(object.getDispatcher(), first) << c.method;
    }
}

TEST_F(ConnectionMethod, HttpFailureTextReachesTheCaller) {
    HessianSetClientConnectionMethod(HESSIAN_CONNECTION_HTTP);
    const unsigned short port = vqktest_support::freeLoopbackPort();
    CHessianClientObject object(("http://127.0.0.1:" + std::to_string(port) + "/x").c_str(), false, 0, "");
    const std::string text = failureText([&] { object.Release(); });
    // rfind with position 0 tests for a prefix. The rest of the text holds the system's error
    // number and wording, which differ between platforms.
    EXPECT_EQ(text.rfind("Failed to connect to '127.0.0.1' on port " + std::to_string(port), 0), 0u) << text;
}

#if !defined(_WIN32)  // the HTTPS test server runs on Linux only

// Repeats the save and restore of ConnectionMethod, on top of the suite that supplies the
// certificates in s_pki.
class ClientObjectTls : public transport_testing::CTestPkiSuite {
protected:
    ~ClientObjectTls() override { HessianSetClientConnectionMethod(m_saved); }
    const HESSIAN_CONNECTION_METHOD m_saved = CHessianClientObject::m_nConnectionMethod;
};

TEST_F(ClientObjectTls, TheHttpTransportItMakesChecksTheServerAsItsTlsSettingsSay) {
    HessianSetClientConnectionMethod(HESSIAN_CONNECTION_HTTP);
    // The first two cases use the same server certificate and differ only in whether the CA is
    // configured, so the result must come from the settings given to the handle. The third has no
    // CA either and passes only because verification is off.
    struct Case {
        const char* name;
        const transport_testing::CCertificatePair* cert;
        bool withCa;
        bool verify;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"signed by the configured CA", &s_pki->trusted, true, true, true},
        {"signed by a CA not configured", &s_pki->trusted, false, true, false},
        {"self-signed, verification switched off", &s_pki->untrusted, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport_testing::CHttpTestServer server(
            [](const transport_testing::CHttpRecordedRequest&) {
                transport_testing::CHttpAnswer answer;
                answer.body = kNullReply;
                return answer;
            },
            c.cert->certFile, c.cert->keyFile);
        CTlsSettings settings;
        settings.m_bVerifyPeer = c.verify;
        if (c.withCa)
            settings.m_sCaFile = s_pki->caFile;
        const std::string url = "https://localhost:" + std::to_string(server.port()) + "/private/o";
        CHessianClientObject object(url.c_str(), false, 0, "");
        // Must come before the first call: the transport takes its copy of the settings when it is
        // made, and later changes to the handle do not reach it.
        object.setTlsSettings(settings);
        if (c.accepted) {
            EXPECT_NO_THROW(object.Release());
            EXPECT_EQ(server.requests().size(), 1u);
        } else {
            const std::string text = failureText([&] { object.Release(); });
            EXPECT_EQ(text.rfind("SSL Handshake failed. Error ", 0), 0u) << text;
            EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
            // The handshake comes before the POST, so a refused certificate means that the server
            // never sees the request.
            EXPECT_TRUE(server.requests().empty());
        }
    }
}

#endif
