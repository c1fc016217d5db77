/*
 * Runs one HTTP connection as a loop: read a request, prepare the answer, wait if a delay is set,
 * write, then read again while the connection is kept alive. Every pending operation holds a
 * shared pointer to the session, so the session ends once no handler is left. Parser, response and
 * buffer are members because they must outlive the asynchronous calls that use them.
 */
#include "http_session.h"

#include <boost/asio/dispatch.hpp>

namespace kvrelay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

CHttpSession::CHttpSession(asio::ip::tcp::socket&& socket, CSimContext& context, CCallProcessor& processor)
    : m_stream(std::move(socket)), m_timer(m_stream.get_executor()), m_context(context), m_processor(processor) {}

void CHttpSession::start() {
    // Moves the first read onto the socket's strand, where the later handlers run too.
    asio::dispatch(m_stream.get_executor(), [self = shared_from_this()] { self->read(); });
}

void CHttpSession::read() {
    // A Beast parser handles a single message, so each request needs a new one. The buffer is
    // kept, as it may already hold the start of the next request.
    m_parser.emplace();
    m_parser->body_limit(m_context.m_options.m_nMaxFrameBytes);
    m_parser->header_limit(16 * 1024);
    m_response = {};
    auto self = shared_from_this();
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self](const beast::error_code& ec, std::size_t) { self->onRead(ec); });
}

void CHttpSession::onRead(const beast::error_code& ec) {
    if (ec) {
        beast::error_code ignored;  // the peer is gone or sent garbage: just drop it
        m_stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        return;
    }
    // An answer that cannot be built drops this connection only: no failure
    // may leave the server's threads.
    try {
        prepareAnswer();
    } catch (const std::exception& e) {
        if (m_context.m_log.enabled())
            m_context.m_log.write(std::string("http connection closed: cannot answer: ") + e.what());
        beast::error_code ignored;  // dropping the connection; the peer may have left already
        m_stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        return;
    }
    // Waits on a timer instead of sleeping, which leaves the I/O thread free for other
    // connections. The call has already been processed by then; only its answer is late.
    if (m_context.m_options.m_nDelayMs > 0) {
        auto self = shared_from_this();
        m_timer.expires_after(std::chrono::milliseconds(m_context.m_options.m_nDelayMs));
        m_timer.async_wait([self](const beast::error_code&) { self->answer(); });
    } else {
        answer();
    }
}

void CHttpSession::prepareAnswer() {
    const http::request<http::string_body>& request = m_parser->get();
    m_response.version(request.version());
    m_response.keep_alive(request.keep_alive());
    m_response.set(http::field::server, "kvrelay_sim");
    if (request.method() != http::verb::post) {
        m_response.result(http::status::method_not_allowed);
        m_response.set(http::field::allow, "POST");
        m_response.set(http::field::content_type, "text/plain");
        m_response.body() = "Only POST is served\n";
    } else {
        std::string host(request[http::field::host]);
        if (host.empty()) {
            beast::error_code ec;  // a peer gone already gets its answer dropped on writing
            auto local = m_stream.socket().local_endpoint(ec);
            host = local.address().to_string() + ":" + std::to_string(local.port());
        }
        const std::string url = "http://" + host + std::string(request.target());
        const std::string& body = request.body();
        m_response.result(http::status::ok);
        m_response.set(http::field::content_type, "application/x-hessian");
        if (m_processor.process(url, body.data(), static_cast<unsigned int>(body.size()), m_response.body()) ==
            EFaultAction::close) {
            beast::error_code ignored;  // an injected reset: the call goes unanswered
            // Lingering for zero seconds makes the close send a reset instead of an orderly end.
            // The caller still goes on to answer(), whose write then fails on the closed socket
            // and ends the session.
            m_stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
            m_stream.socket().close(ignored);
            return;
        }
    }
    // Sets the Content-Length from the body, so it must follow the last change to the body.
    m_response.prepare_payload();
}

void CHttpSession::answer() {
    auto self = shared_from_this();
    const bool close = !m_response.keep_alive();
    http::async_write(m_stream, m_response,
                      [self, close](const beast::error_code& ec, std::size_t) { self->onWritten(ec, close); });
}

void CHttpSession::onWritten(const beast::error_code& ec, bool close) {
    if (ec || close) {
        beast::error_code ignored;  // closing after the answer; the peer may have left already
        // Closes the sending side only, which lets the peer read the whole answer before it sees
        // the end.
        m_stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        return;
    }
    read();
}

}  // namespace kvrelay
