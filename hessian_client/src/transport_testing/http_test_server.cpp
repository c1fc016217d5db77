/*
 * Serves HTTP on a loopback port to clients under test. One thread accepts connections, and each
 * accepted connection gets a thread of its own that reads a request, records it, asks the handler
 * for an answer and sends it. The socket list, thread list, recorded requests and stop flag are
 * shared between these threads under one mutex. Destruction shuts the sockets down to unblock the
 * threads, then joins them.
 */
#include "http_test_server.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

namespace transport_testing {

namespace http = boost::beast::http;

CHttpTestServer::CHttpTestServer(Handler handler) : m_handler(std::move(handler)), m_acceptor(m_io) {
    // Port 0 lets the system pick a free port, which is read back after the bind. Listening starts
    // before the accept thread does, so a client may connect as soon as the constructor returns.
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    m_acceptor.open(endpoint.protocol());
    m_acceptor.bind(endpoint);
    m_acceptor.listen();
    m_nPort = m_acceptor.local_endpoint().port();
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

CHttpTestServer::~CHttpTestServer() {
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_bStopping = true;
        for (auto& socket : m_sockets)
            ::shutdown(socket->native_handle(), SHUT_RDWR);
    }
    ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    m_acceptThread.join();
    // With the accept thread joined, no thread can be added any more. The list is taken under the
    // lock but joined outside it, because serve locks the same mutex to record a request and would
    // otherwise deadlock with the join.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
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
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(m_io);
        boost::system::error_code ec;
        m_acceptor.accept(*socket, ec);
        // Locked only after accept returns, since a blocked accept holding the mutex would stall
        // the destructor. A connection is thus either listed before the stop flag is set, and shut
        // down there, or dropped here.
        std::lock_guard<std::mutex> lock(m_mtx);
        if (ec || m_bStopping)
            return;
        m_sockets.push_back(socket);
        m_threads.emplace_back([this, socket] { serve(socket); });
    }
}

void CHttpTestServer::serve(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket) {
    // Kept across requests, because a read may take in bytes of the next request on the same
    // connection.
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        boost::system::error_code ec;
        http::read(*socket, buffer, request, ec);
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
            m_requests.push_back(recorded);
        }
        const CHttpAnswer answer = m_handler ? m_handler(recorded) : CHttpAnswer();
        if (answer.silent) {
            char byte;  // hold the connection until the client or the server's end closes it
            socket->read_some(boost::asio::buffer(&byte, 1), ec);
            return;
        }
        if (!answer.raw.empty()) {
            boost::asio::write(*socket, boost::asio::buffer(answer.raw), ec);
            // Ends the stream for the client; returning alone would not, as m_sockets still holds
            // the socket.
            socket->shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
            return;
        }
        http::response<http::string_body> response(static_cast<http::status>(answer.status), 11);
        if (!answer.reason.empty())
            response.reason(answer.reason);
        response.body() = answer.body;
        response.prepare_payload();
        http::write(*socket, response, ec);
        if (ec)
            return;
    }
}

}  // namespace transport_testing
