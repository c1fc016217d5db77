/*
 * Serves scripted HTTP answers over plain TCP or TLS with blocking calls. An accept thread gives
 * each connection its own serving thread, which reads requests one after another, records each and
 * asks the handler what to do: answer normally, send raw bytes, close, or stay silent. The mutex
 * guards the records, the stream and thread lists and the stop flag. The destructor shuts down the
 * sockets to wake blocked threads and then joins them.
 */
#include "testing/http_test_server.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

namespace transport_testing {

namespace http = boost::beast::http;

CHttpTestServer::CHttpTestServer(Handler handler, const std::string& certFile, const std::string& keyFile)
    : m_handler(std::move(handler)),
      m_tls(boost::asio::ssl::context::tls_server),
      m_bUseTls(!certFile.empty()),
      m_acceptor(m_io) {
    if (m_bUseTls) {
        m_tls.use_certificate_chain_file(certFile);
        m_tls.use_private_key_file(keyFile, boost::asio::ssl::context::pem);
    }
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    m_acceptor.open(endpoint.protocol());
    m_acceptor.bind(endpoint);
    m_acceptor.listen();
    // Port 0 above means any free port, so the real number has to be read back after bind.
    m_nPort = m_acceptor.local_endpoint().port();
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

CHttpTestServer::~CHttpTestServer() {
    {
        // The accept loop tests the flag under this same lock, so each connection is either in the
        // list and shut down here or dropped by the loop.
        std::lock_guard<std::mutex> lock(m_mtx);
        m_bStopping = true;
        for (auto& stream : m_streams)
            ::shutdown(stream->next_layer().native_handle(), SHUT_RDWR);
    }
    ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    m_acceptThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        // The accept thread has ended, so the list is complete. The joins run without the mutex
        // because a serving thread may still need it to record a request.
        threads.swap(m_threads);
    }
    for (auto& thread : threads)
        thread.join();
}

std::vector<CHttpRecordedRequest> CHttpTestServer::requests() const {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_requests;
}

void CHttpTestServer::acceptLoop() {
    for (;;) {
        auto stream = std::make_shared<stream_t>(m_io, m_tls);
        boost::system::error_code ec;
        m_acceptor.accept(stream->next_layer(), ec);
        std::lock_guard<std::mutex> lock(m_mtx);
        if (ec || m_bStopping)
            return;
        m_streams.push_back(stream);
        m_threads.emplace_back([this, stream] { serve(stream); });
    }
}

void CHttpTestServer::serve(const std::shared_ptr<stream_t>& stream) {
    boost::system::error_code ec;
    if (!m_bUseTls)
        serveRequests(stream->next_layer());
    else if (!stream->handshake(boost::asio::ssl::stream_base::server, ec))
        serveRequests(*stream);
    // A client that sent something else sees the end at once.
    ::shutdown(stream->next_layer().native_handle(), SHUT_RDWR);
}

// One loop for both kinds of connection: Stream is the TCP socket itself or the TLS stream around
// it.
template <typename Stream>
void CHttpTestServer::serveRequests(Stream& stream) {
    // Lives as long as the connection, because a read may take in bytes of the next request; a new
    // buffer for each request would lose them.
    boost::beast::flat_buffer buffer;
    for (;;) {
        // A new message each time, so no header or body of the last request is left in it.
        http::request<http::string_body> request;
        boost::system::error_code ec;
        http::read(stream, buffer, request, ec);
        if (ec)
            return;
        CHttpRecordedRequest recorded;
        recorded.method = std::string(request.method_string());
        recorded.target = std::string(request.target());
        recorded.version = request.version();
        for (const auto& field : request)
            recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        recorded.body = request.body();
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            // Recorded before the handler is asked, so a client that has its answer finds the
            // request in requests().
            m_requests.push_back(recorded);
        }
        // Runs on the connection's thread without the mutex. With several connections it can run
        // at the same time on each, so what a handler shares between them needs its own
        // protection. Without a handler the default answer is used.
        const CHttpAnswer answer = m_handler ? m_handler(recorded) : CHttpAnswer();
        if (answer.silent) {
            char byte;  // hold the connection until the client or the server's end closes it
            stream.read_some(boost::asio::buffer(&byte, 1), ec);
            return;
        }
        if (answer.close)
            return;
        // Raw bytes go out as they are, and the connection ends after them; the order of these
        // tests makes silent win over close, and close over raw.
        if (!answer.raw.empty()) {
            boost::asio::write(stream, boost::asio::buffer(answer.raw), ec);
            return;
        }
        http::response<http::string_body> response(static_cast<http::status>(answer.status), 11);
        // With no reason given, the library writes the standard phrase for the status.
        if (!answer.reason.empty())
            response.reason(answer.reason);
        response.body() = answer.body;
        // Works out the length header from the body, so it must come after the body is set; the
        // client needs it to find the end of the answer on a connection that stays open.
        response.prepare_payload();
        http::write(stream, response, ec);
        if (ec)
            return;
    }
}

}  // namespace transport_testing
