// A stream-transport peer for tests and benchmarks: accepts TCP or TLS
// connections on a free loopback port, reads "@REQ" frames and lets a script
// answer them, well-formed or not. Each connection is served by a thread of
// its own; the destructor stops and joins everything it started.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace transport_testing {

struct CReceivedRequest {
    int connection = 0;   // 0 for the first accepted connection, then 1, ...
    std::int32_t id = 0;
    std::string url;
    std::string body;     // empty unless the server keeps bodies
    std::uint64_t bodyLength = 0;
    bool checksumOk = false;
};

// A response frame exactly as the transport expects it.
std::string makeResponseFrame(std::int32_t id, const std::string& data);

class CFrameServerConnection {
public:
    CFrameServerConnection(boost::asio::io_context& io, boost::asio::ssl::context& tls, bool useTls, int index);
    int index() const { return m_nIndex; }
    void reply(std::int32_t id, const std::string& data) { sendRaw(makeResponseFrame(id, data)); }
    void sendRaw(const std::string& bytes);
    // Shuts the socket down in both directions; the serving thread then ends.
    void shutdown();
    // Over TLS 1.2: sends a HelloRequest. The renegotiation itself (or the
    // client's refusal) is met by the server's next read. False when the
    // request could not be sent.
    bool requestRenegotiation();

private:
    friend class CFrameTestServer;
    bool readExactly(void* buffer, std::size_t size);
    bool handshake();
    boost::system::error_code m_readEnd;  // why the last read failed

    int m_nIndex;
    bool m_bTls;
    bool m_bHandshakeDone = false;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> m_stream;
    std::mutex m_mtxWrite;
};

struct CFrameServerOptions {
    std::string certFile;  // TLS when set
    std::string keyFile;
    bool keepBodies = true;
    bool verifyChecksums = true;
    unsigned short port = 0;  // 0: any free port
    bool tls12Only = false;   // TLS 1.2 at most, where renegotiation exists
};

class CFrameTestServer {
public:
    // Called on the connection's thread for every request frame, in order.
    using RequestHandler = std::function<void(CFrameServerConnection&, const CReceivedRequest&)>;

    explicit CFrameTestServer(RequestHandler handler) : CFrameTestServer(std::move(handler), CFrameServerOptions()) {}
    CFrameTestServer(RequestHandler handler, const CFrameServerOptions& options);
    ~CFrameTestServer();
    CFrameTestServer(const CFrameTestServer&) = delete;
    CFrameTestServer& operator=(const CFrameTestServer&) = delete;

    unsigned short port() const { return m_nPort; }
    int connectionCount() const;
    std::vector<CReceivedRequest> requests() const;
    // How the reading of each finished connection ended, in the order they
    // ended: over TLS, error::eof after the client's close_notify and
    // ssl::error::stream_truncated without it.
    std::vector<boost::system::error_code> readEndings() const;

private:
    void acceptLoop();
    void serve(const std::shared_ptr<CFrameServerConnection>& connection);
    bool readRequest(CFrameServerConnection& connection, CReceivedRequest& request, std::string& scratch);

    RequestHandler m_handler;
    CFrameServerOptions m_options;
    boost::asio::io_context m_io;
    std::unique_ptr<boost::asio::ssl::context> m_pTls;
    boost::asio::ip::tcp::acceptor m_acceptor;
    unsigned short m_nPort = 0;
    std::thread m_acceptThread;

    mutable std::mutex m_mtx;  // guards everything below
    bool m_bStopping = false;
    std::vector<std::shared_ptr<CFrameServerConnection>> m_connections;
    std::vector<std::thread> m_threads;
    std::vector<CReceivedRequest> m_requests;
    std::vector<boost::system::error_code> m_readEndings;
};

}  // namespace transport_testing
