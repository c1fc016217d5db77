// A small HTTP/1.1 server for the HTTP transport's tests, written with Beast:
// records every request as it arrived and answers as a script says (a status
// and body, raw bytes, or nothing at all). The destructor stops and joins
// every thread it started.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace transport_testing {

struct CHttpRecordedRequest {
    std::string method;
    std::string target;
    unsigned version = 0;  // 11 for HTTP/1.1
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;
};

struct CHttpAnswer {
    unsigned status = 200;
    std::string reason;   // empty: the standard reason phrase
    std::string body;
    std::string raw;      // when set, written as is instead of a response
    bool silent = false;  // answer nothing and hold the connection open
    bool close = false;   // answer nothing and close the connection
};

class CHttpTestServer {
public:
    using Handler = std::function<CHttpAnswer(const CHttpRecordedRequest&)>;

    // With a certificate and key file the server speaks HTTPS.
    explicit CHttpTestServer(Handler handler, const std::string& certFile = std::string(),
                             const std::string& keyFile = std::string());
    ~CHttpTestServer();
    CHttpTestServer(const CHttpTestServer&) = delete;
    CHttpTestServer& operator=(const CHttpTestServer&) = delete;

    unsigned short port() const { return m_nPort; }
    std::vector<CHttpRecordedRequest> requests() const;

private:
    void acceptLoop();
    using stream_t = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
    void serve(const std::shared_ptr<stream_t>& stream);
    template <typename Stream>
    void serveRequests(Stream& stream);

    Handler m_handler;
    boost::asio::io_context m_io;
    boost::asio::ssl::context m_tls;
    bool m_bUseTls;
    boost::asio::ip::tcp::acceptor m_acceptor;
    unsigned short m_nPort = 0;
    std::thread m_acceptThread;

    mutable std::mutex m_mtx;  // guards everything below
    bool m_bStopping = false;
    std::vector<std::shared_ptr<stream_t>> m_streams;
    std::vector<std::thread> m_threads;
    std::vector<CHttpRecordedRequest> m_requests;
};

}  // namespace transport_testing
