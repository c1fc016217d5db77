/*
 * Carries one encoded call as an HTTP/1.1 POST on a fresh connection and returns the response
 * body, or throws invoke_exception. sendRequest splits the URL, connects, performs the TLS
 * handshake for https and builds the request; exchange then writes it and reads the answer under a
 * timer. Each call has its own io_context, socket and TLS context, so calls running at once share
 * just the settings and the trace target.
 */
#include "http/http_dispatcher.h"

#include "dispatch/invoke_exception.h"
#include "tracing.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>
#include <memory>

namespace hessiancln {

namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

const char kUserAgent[] = "TarselHessianCln/1.0";

// The Content-Length the parser has accepted (digits only), 0 when absent.
std::uint64_t declaredLength(const http::response<http::string_body>& response) {
    const auto field = response.find(http::field::content_length);
    if (field == response.end())
        return 0;
    // The field value is a view with no closing zero byte, which strtoull needs, hence the copy.
    const std::string digits(field->value());
    return std::strtoull(digits.c_str(), nullptr, 10);
}

// Writes the request, then reads the response within the time limit. The
// write's own error is not reported: a broken connection shows in the read.
template <typename Stream>
std::string exchange(boost::asio::io_context& io, Stream& stream, const http::request<http::string_body>& request,
                     long long timeoutSeconds) {
    http::response_parser<http::string_body> parser;
    // Also bounds chunked bodies and those ended by close, for which declaredLength returns 0.
    parser.body_limit(CHttpCallDispatcher::kMaxContentLength);
    boost::beast::flat_buffer buffer;
    boost::asio::steady_timer timer(io);
    boost::system::error_code readError;
    // The handlers capture these locals by reference, which holds because io.run() returns only
    // when no handler is left.
    bool timedOut = false;

    http::async_write(stream, request, [&](const boost::system::error_code&, std::size_t) {
        // The limit starts here, so the time spent writing a large request does not count against
        // it.
        timer.expires_after(std::chrono::seconds(timeoutSeconds));
        timer.async_wait([&](const boost::system::error_code& ec) {
            if (ec)
                return;  // cancelled: the response was read in time
            timedOut = true;
            boost::system::error_code ignored;
            // Makes the pending read complete with an error, which lets io.run() end; timedOut
            // then tells this apart from a broken connection.
            stream.lowest_layer().close(ignored);
        });
        // The header first: a declared length over the limit fails before the
        // body would reserve room for it.
        http::async_read_header(stream, buffer, parser, [&](const boost::system::error_code& ec, std::size_t) {
            // With the limit at 1073741824, a declared 1073741825 fails here and exactly
            // 1073741824 passes.
            if (!ec && declaredLength(parser.get()) > CHttpCallDispatcher::kMaxContentLength)
                readError = http::error::body_limit;
            if (ec || readError) {
                readError = ec ? ec : readError;
                // Without the cancel, io.run() would keep waiting for the timer, up to the full
                // limit, although the result is known.
                timer.cancel();
                return;
            }
            http::async_read(stream, buffer, parser, [&](const boost::system::error_code& ec2, std::size_t) {
                readError = ec2;
                timer.cancel();
            });
        });
    });
    io.run();

    // Checked first, so an error status is reported even if its body was cut off or too long.
    // Before the header is complete there is no status to trust.
    if (parser.is_header_done() && parser.get().result_int() != 200)
        throw invoke_exception() << "Server returned status code " << parser.get().result_int() << " ("
                                 << std::string(parser.get().reason()) << ")";
    // Comes before readError, which closing the socket sets as well.
    if (timedOut)
        throw invoke_exception() << "No HTTP response within " << timeoutSeconds << " seconds";
    if (readError)
        throw invoke_exception() << "Receive failed (HTTP response): " << readError.message() << " ("
                                 << readError.value() << ")";
    return std::move(parser.get().body());
}

}  // namespace

CHttpCallDispatcher::CHttpCallDispatcher(std::uint64_t traceLevel, const char* traceFile, const CTlsSettings& tls)
    : ICallDispatcher(traceLevel, traceFile), m_tlsSettings(tls) {}

// Cannot be left to the base destructor: by then sendRequest and the members of this class are
// gone, while a worker could still be using them.
CHttpCallDispatcher::~CHttpCallDispatcher() { stopAsyncProcessing(); }

void CHttpCallDispatcher::traceLine(const std::string& line) const {
    writeTraceLine(TRACE_PARAM_VALUES(m_nTraceLevel), m_strTraceFile, false, line);
}

void CHttpCallDispatcher::traceEntryExit(const char* line) const {
    writeTraceLine(TRACE_ENTRY_EXIT(m_nTraceLevel), m_strTraceFile, false, "CHttpCallDispatcher::", line);
}

std::string CHttpCallDispatcher::sendRequest(const std::string& url, CEncodedCall call) {
    namespace ssl = boost::asio::ssl;
    traceEntryExit("sendRequest ENTER");
    bool useSsl = false;
    std::string host;
    std::string path;
    unsigned int port = 0;
    parseURL(url.c_str(), useSsl, host, path, port);
    traceLine("parseURL: " + host + " port: " + std::to_string(port));

    boost::asio::io_context io;
    // The stream type needs a context even for http, where it stays unused and the socket
    // underneath is used directly.
    std::unique_ptr<ssl::context> tlsContext =
        useSsl ? createClientTlsContext(m_tlsSettings) : std::make_unique<ssl::context>(ssl::context::tls_client);
    traceLine("boost::asio::ssl::context created");
    ssl::stream<tcp::socket> stream(io, *tlsContext);

    boost::system::error_code ec;
    tcp::resolver resolver(io);
    const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
    // Skipped after a failed lookup, so ec keeps the resolver's error and both failures share the
    // message below.
    if (!ec)
        boost::asio::connect(stream.next_layer(), endpoints, ec);
    if (ec) {
        traceLine("connect: " + std::to_string(ec.value()) + " msg: " + ec.message());
        throw invoke_exception() << "Failed to connect to '" << host << "' on port " << port << ". O/S error "
                                 << ec.value() << " (" << ec.message() << ")";
    }
    traceLine("connected: " + host);

    if (useSsl) {
        // Has to precede the handshake, during which the server's certificate is checked.
        prepareTlsStream(stream.native_handle(), host, m_tlsSettings);
        stream.handshake(ssl::stream_base::client, ec);
        if (ec) {
            traceLine("SSL Handshake: " + std::to_string(ec.value()) + " msg: " + ec.message());
            throw invoke_exception() << "SSL Handshake failed. Error " << ec.value() << " (" << ec.message() << ")";
        }
    }

    http::request<http::string_body> request(http::verb::post, path, 11);
    // The port is included even when it is the default one, as in "localhost:443".
    request.set(http::field::host, host + ":" + std::to_string(port));
    request.set(http::field::user_agent, kUserAgent);
    request.body() = std::move(call.body).take();
    // Computes the length from the body, so it must follow the line that sets it.
    request.prepare_payload();  // Content-Length

    const long long timeout = m_nResponseTimeoutSeconds.load();
    std::string reply =
        useSsl ? exchange(io, stream, request, timeout) : exchange(io, stream.next_layer(), request, timeout);
    stream.next_layer().close(ec);  // nothing is kept between calls
    // Traced on success only; a call that throws leaves its ENTER line without a partner.
    traceEntryExit("sendRequest LEAVE");
    return reply;
}

}  // namespace hessiancln
