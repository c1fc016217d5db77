/*
 * Exercises the HTTP transport over real loopback connections to an in-process server, whose
 * handler picks the answer for each test: an echo, a fixed status, raw bytes, silence or an early
 * close. The tests compare what the server recorded with what was sent, and the returned body or
 * exception text with what the answer should lead to. Most cases get a server and dispatcher of
 * their own, so recorded requests belong to one case. The last group repeats the exchange over TLS
 * with different certificates.
 */
#include "http/http_dispatcher.h"

#include "dispatch/invoke_exception.h"
#include "free_port.h"
#include "temp_dir.h"
#include "testing/http_test_server.h"
#include "testing/stream_test_helpers.h"
#include "testing/test_certificates.h"
#include "testing/test_pki_suite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using hessiancln::CHttpCallDispatcher;
using hessiancln::CTlsSettings;
using stream_testing::CCompletion;
using stream_testing::CCompletions;
using transport_testing::CHttpAnswer;
using transport_testing::CHttpRecordedRequest;
using transport_testing::CHttpTestServer;

namespace {

// The numeric address needs no name lookup. The certificate tests build their own URLs, because
// there the host name is part of what is checked.
std::string baseUrl(unsigned short port, const char* scheme = "http") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

CHttpAnswer echo(const CHttpRecordedRequest& request) {
    CHttpAnswer answer;
    answer.body = request.body;
    return answer;
}

// Catches only the transport's own exception type; another type escapes and fails the test. After
// an unexpected success the empty result also fails the caller's comparison.
std::string failureOf(CHttpCallDispatcher& dispatcher, const std::string& url) {
    try {
        const std::string reply = dispatcher.sendRequest(url, "call");
        ADD_FAILURE() << "call succeeded with reply '" << reply << "'";
    } catch (const hessiancln::invoke_exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(HttpDispatcher, PostsTheBodyWithHostAndUserAgentOnly) {
    CHttpTestServer server(echo);
    CHttpCallDispatcher dispatcher(0, "");
    // The length is given because the body holds zero bytes, at which a plain literal would end:
    // six bytes up to the name length, six for "ping z" and two more make 14.
    const std::string body("c\x01\x00m\x00\x04ping z\x00\xff", 14);
    // Query and escape must reach the server as written; decoding %20 on the way would change the
    // target.
    const std::string url = baseUrl(server.port()) + "/private/obj?id=7&x=%20";
    EXPECT_EQ(dispatcher.sendRequest(url, body), body);

    const std::vector<CHttpRecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const CHttpRecordedRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/private/obj?id=7&x=%20");
    // Beast writes HTTP/1.1 as 11.
    EXPECT_EQ(r.version, 11u);
    EXPECT_EQ(r.body, body);
    std::set<std::string> names;
    for (const auto& header : r.headers) {
        names.insert(header.first);
        if (header.first == "Host") {
            EXPECT_EQ(header.second, "127.0.0.1:" + std::to_string(server.port()));
        } else if (header.first == "User-Agent") {
            EXPECT_EQ(header.second, "TarselHessianCln/1.0");
        } else if (header.first == "Content-Length") {
            EXPECT_EQ(header.second, std::to_string(body.size()));
        }
    }
    // The checks in the loop run only for headers that are present. Comparing the whole set
    // catches a missing header as well as an extra one.
    EXPECT_EQ(names, (std::set<std::string>{"Host", "User-Agent", "Content-Length"}));
}

TEST(HttpDispatcher, AUrlWithoutPathPostsToTheRoot) {
    CHttpTestServer server(echo);
    CHttpCallDispatcher dispatcher(0, "");
    dispatcher.sendRequest(baseUrl(server.port()), "x");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/");
}

TEST(HttpDispatcher, RepliesInEveryFramingArriveWhole) {
    std::string large(200000, '\0');
    // The period 251 does not divide the usual power-of-two block sizes, so a lost or repeated
    // block shows: dropping 4096 bytes shifts the pattern by 4096 % 251 = 80.
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i % 251);
    struct Case {
        const char* name;
        CHttpAnswer answer;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"empty with length", CHttpAnswer(), ""},
        {"binary with length", CHttpAnswer(), large},
        {"chunked", CHttpAnswer(), "abcdefghij"},
        {"ended by close", CHttpAnswer(), "until the end"},
    };
    cases[1].answer.body = large;
    // Two chunks of 3 and 7 bytes have to arrive joined as ten, without their size lines.
    cases[2].answer.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n7\r\ndefghij\r\n0\r\n\r\n";
    // With neither length nor chunks, the end of the connection is the regular end of the body and
    // not an error.
    cases[3].answer.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CHttpTestServer server([&c](const CHttpRecordedRequest&) { return c.answer; });
        CHttpCallDispatcher dispatcher(0, "");
        // Compared inside EXPECT_TRUE, so a mismatch does not print 200000 binary bytes.
        EXPECT_TRUE(dispatcher.sendRequest(baseUrl(server.port()) + "/p", "q") == c.expected);
    }
}

TEST(HttpDispatcher, AnyStatusOtherThan200FailsWithCodeAndReason) {
    struct Case {
        unsigned status;
        std::string reason;
        std::string expected;
    };
    // Even 201 is a failure, and the redirect 302 is reported, not followed. Where the reason is
    // empty, the standard phrase is expected; the 500 case shows that a server's own wording is
    // passed on.
    const std::vector<Case> cases = {
        {404, "", "Server returned status code 404 (Not Found)"},
        {500, "Relay Broken", "Server returned status code 500 (Relay Broken)"},
        {302, "", "Server returned status code 302 (Found)"},
        {201, "", "Server returned status code 201 (Created)"},
    };
    for (const Case& c : cases) {
        CHttpTestServer server([&c](const CHttpRecordedRequest&) {
            CHttpAnswer answer;
            answer.status = c.status;
            answer.reason = c.reason;
            answer.body = "discarded";
            return answer;
        });
        CHttpCallDispatcher dispatcher(0, "");
        EXPECT_EQ(failureOf(dispatcher, baseUrl(server.port()) + "/p"), c.expected);
    }
}

TEST(HttpDispatcher, ARefusedConnectionReportsTheSystemError) {
    // A port on which nothing listens, so the connection is refused at once.
    const unsigned short port = vqktest_support::freeLoopbackPort();
    CHttpCallDispatcher dispatcher(0, "");
    // 111 is the Linux number for a refused connection, which ties the exact text to that
    // platform.
    EXPECT_EQ(failureOf(dispatcher, baseUrl(port) + "/p"),
              "Failed to connect to '127.0.0.1' on port " + std::to_string(port) +
                  ". O/S error 111 (Connection refused)");
}

TEST(HttpDispatcher, BadUrlsFailBeforeConnecting) {
    // No server is needed, as both URLs are rejected while they are parsed. Port 0 is refused
    // there too.
    CHttpCallDispatcher dispatcher(0, "");
    EXPECT_EQ(failureOf(dispatcher, "ftp://host/x"), "Invalid URL (does not start with http/https): 'ftp://host/x'");
    EXPECT_EQ(failureOf(dispatcher, "http://host:0/x"), "Invalid port component in host 'host:0'");
}

TEST(HttpDispatcher, BrokenOrOversizedResponsesFailInsteadOfReturningAPartialReply) {
    struct Case {
        const char* name;
        std::string raw;
        std::string expectedPrefix;
    };
    // The raw answers that reach a status line all say 200, since any other status would be
    // reported first and hide the read error. The oversized one declares 1073741825 bytes, one
    // over the limit, but sends two, so it must fail on the header alone.
    const std::vector<Case> cases = {
        {"closed inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort",
         "Receive failed (HTTP response): "},
        {"not HTTP", "@RSP garbage that is no status line\r\n\r\n", "Receive failed (HTTP response): "},
        {"over the content limit", "HTTP/1.1 200 OK\r\nContent-Length: 1073741825\r\n\r\nxx",
         "Receive failed (HTTP response): body limit exceeded"},
        {"closed before answering", "", "Receive failed (HTTP response): "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CHttpTestServer server([&c](const CHttpRecordedRequest&) {
            CHttpAnswer answer;
            answer.raw = c.raw;
            // An empty raw text would otherwise mean an ordinary answer, so this case asks for the
            // close explicitly.
            answer.close = c.raw.empty();
            return answer;
        });
        CHttpCallDispatcher dispatcher(0, "");
        const std::string text = failureOf(dispatcher, baseUrl(server.port()) + "/p");
        // Only the start is compared: the library's message and error number follow it.
        EXPECT_EQ(text.rfind(c.expectedPrefix, 0), 0u) << text;
    }
}

TEST(HttpDispatcher, AServerThatNeverAnswersTimesOutWithAFailure) {
    CHttpTestServer server([](const CHttpRecordedRequest&) {
        CHttpAnswer answer;
        answer.silent = true;
        return answer;
    });
    CHttpCallDispatcher dispatcher(0, "");
    // Shortens the limit of 7200 seconds, for which the test would otherwise wait.
    dispatcher.setResponseTimeout(std::chrono::seconds(1));
    EXPECT_EQ(failureOf(dispatcher, baseUrl(server.port()) + "/p"), "No HTTP response within 1 seconds");
}

TEST(HttpDispatcher, AsynchronousCallsCompleteThroughTheWorkers) {
    CHttpTestServer server(echo);
    CHttpCallDispatcher dispatcher(0, "");
    CCompletions done;
    const int kCalls = 20;
    for (int i = 0; i < kCalls; ++i)
        dispatcher.asyncSendRequest(baseUrl(server.port()) + "/p", "call " + std::to_string(i), done.reply(i),
                                    done.error(i));
    // One call that must fail runs among the others; its number 99 lies outside 0 to 19, so its
    // outcome cannot be mistaken for theirs.
    dispatcher.asyncSendRequest(baseUrl(vqktest_support::freeLoopbackPort()) + "/p", "refused", done.reply(99),
                                done.error(99));
    std::vector<CCompletion> events = done.waitFor(kCalls + 1);
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kCalls + 1));
    // Workers may finish in any order, so events are matched by call number. As the server echoes,
    // the text proves that each reply reached the callback of its own call.
    for (const CCompletion& event : events) {
        if (event.call == 99) {
            EXPECT_FALSE(event.ok);
            EXPECT_EQ(event.text.rfind("Failed to connect to '127.0.0.1' on port ", 0), 0u);
        } else {
            EXPECT_TRUE(event.ok);
            EXPECT_EQ(event.text, "call " + std::to_string(event.call));
        }
    }
}

class HttpDispatcherTls : public transport_testing::CTestPkiSuite {};

TEST_F(HttpDispatcherTls, VerifiedServersAnswerAndOthersFailTheHandshake) {
    struct Case {
        const char* name;
        const transport_testing::CCertificatePair* cert;
        const char* host;
        bool verify;
        bool succeeds;
    };
    // Each failing case breaks one condition: the signer is not the configured CA, or the
    // certificate does not carry the name localhost. The last case reuses the untrusted
    // certificate, and only the switched-off verification lets it through.
    const std::vector<Case> cases = {
        {"trusted", &s_pki->trusted, "localhost", true, true},
        {"untrusted", &s_pki->untrusted, "localhost", true, false},
        {"wrong name", &s_pki->wrongName, "localhost", true, false},
        {"untrusted, verification off", &s_pki->untrusted, "localhost", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CHttpTestServer server(echo, c.cert->certFile, c.cert->keyFile);
        CTlsSettings settings;
        settings.m_bVerifyPeer = c.verify;
        // Set in every case, so a failure cannot be put down to a missing CA.
        settings.m_sCaFile = s_pki->caFile;
        CHttpCallDispatcher dispatcher(0, "", settings);
        const std::string url = std::string("https://") + c.host + ":" + std::to_string(server.port()) + "/p";
        if (c.succeeds) {
            EXPECT_EQ(dispatcher.sendRequest(url, "secret"), "secret");
            // ASSERT, because the next line reads the first recorded request.
            ASSERT_EQ(server.requests().size(), 1u);
            const std::vector<std::pair<std::string, std::string>> headers = server.requests()[0].headers;
            const auto host = std::find_if(headers.begin(), headers.end(),
                                           [](const std::pair<std::string, std::string>& h) { return h.first == "Host"; });
            ASSERT_NE(host, headers.end());
            EXPECT_EQ(host->second, std::string(c.host) + ":" + std::to_string(server.port()));
        } else {
            const std::string text = failureOf(dispatcher, url);
            EXPECT_EQ(text.rfind("SSL Handshake failed. Error ", 0), 0u) << text;
            // OpenSSL's wording for a rejected certificate; without this check, a handshake that
            // failed for another reason would pass too.
            EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
        }
    }
}

// The server answers the TLS greeting with something that is not TLS, so no certificate is ever
// examined and the numeric address does no harm. Only the prefix is compared, since the reason
// after it depends on what came back.
TEST_F(HttpDispatcherTls, APlainServerOnAnHttpsUrlFailsTheHandshake) {
    CHttpTestServer server(echo);
    CTlsSettings settings;
    settings.m_sCaFile = s_pki->caFile;
    CHttpCallDispatcher dispatcher(0, "", settings);
    const std::string text = failureOf(dispatcher, baseUrl(server.port(), "https") + "/p");
    EXPECT_EQ(text.rfind("SSL Handshake failed. Error ", 0), 0u) << text;
}
