/*
 * Plays the server side of the framed protocol with blocking calls. One thread accepts connections
 * and starts a serving thread for each, which does the TLS handshake if needed, then reads a
 * frame, records it and passes it to the handler until reading fails. The handler answers through
 * the connection it is given. The records, the connection list and the stop flag are shared under
 * one mutex, while writes on a connection have a mutex of their own. The destructor wakes the
 * blocked threads before it joins them.
 */
#include "testing/frame_test_server.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <cstring>

#include "crc32.h"
#include "stream/frame_format.h"

namespace transport_testing {

namespace {

namespace fmt = frame_format;

// Writes the low bytes of value, most significant first, by filling the field from its end. With
// value 258 and bytes 4 the field becomes 0, 0, 1, 2. Higher bytes that do not fit are dropped.
void putBe(unsigned char* p, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

// The reverse of putBe: each step moves what is there up by one byte and adds the next. The bytes
// 0, 0, 1, 2 give 0, 0, 1 and then 1 * 256 + 2 = 258. More than 8 bytes would push the first ones
// out.
std::uint64_t getBe(const unsigned char* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | p[i];
    return value;
}

}  // namespace

std::string makeResponseFrame(std::int32_t id, const std::string& data) {
    std::string frame(fmt::kResponseHeadSize + data.size() + fmt::kCrcSize, '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&frame[0]);
    std::memcpy(p, fmt::kResponseMagic, fmt::kMagicSize);
    // The cast keeps the bit pattern of a negative id without spreading its sign over the 64-bit
    // value: -1 goes in as 0xFFFFFFFF.
    putBe(p + fmt::kIdOffset, static_cast<std::uint32_t>(id), fmt::kIdSize);
    putBe(p + fmt::kDataLengthOffset, data.size(), fmt::kDataLengthSize);
    std::memcpy(p + fmt::kResponseHeadSize, data.data(), data.size());
    // The checksum runs over the head from kChecksummedFrom on and then over the data; the second
    // call continues from the first one's result. It is computed after the id and the length are
    // filled in, because it covers the finished bytes.
    std::uint32_t crc = CCrc32::update(0, p + fmt::kChecksummedFrom, fmt::kResponseHeadSize - fmt::kChecksummedFrom);
    crc = CCrc32::update(crc, p + fmt::kResponseHeadSize, data.size());
    putBe(p + fmt::kResponseHeadSize + data.size(), crc, fmt::kCrcSize);
    return frame;
}

CFrameServerConnection::CFrameServerConnection(boost::asio::io_context& io, boost::asio::ssl::context& tls,
                                               bool useTls, int index)
    : m_nIndex(index), m_bTls(useTls), m_stream(io, tls) {}

// The lock keeps a frame whole when several threads answer on one connection; without it their
// bytes could mix on the wire.
void CFrameServerConnection::sendRaw(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(m_mtxWrite);
    boost::system::error_code ec;  // a client that went away is not the server's problem
    if (m_bTls)
        boost::asio::write(m_stream, boost::asio::buffer(bytes), ec);
    else
        boost::asio::write(m_stream.next_layer(), boost::asio::buffer(bytes), ec);
}

// Ends a read or write that another thread is blocked in. The descriptor stays open, so its number
// cannot be reused while that thread still holds it.
void CFrameServerConnection::shutdown() {
    ::shutdown(m_stream.next_layer().native_handle(), SHUT_RDWR);
}

bool CFrameServerConnection::requestRenegotiation() {
    std::lock_guard<std::mutex> lock(m_mtxWrite);
    // SSL_renegotiate only marks the renegotiation as wanted; the handshake call below sends the
    // request. It refuses under TLS 1.3, which has no renegotiation.
    if (!m_bTls || SSL_renegotiate(m_stream.native_handle()) != 1)
        return false;
    // Sends the HelloRequest; a server does not wait for the answer here.
    boost::system::error_code ec;
    m_stream.handshake(boost::asio::ssl::stream_base::server, ec);
    return !ec;
}

bool CFrameServerConnection::readExactly(void* buffer, std::size_t size) {
    boost::system::error_code ec;
    if (m_bTls)
        boost::asio::read(m_stream, boost::asio::buffer(buffer, size), ec);
    else
        boost::asio::read(m_stream.next_layer(), boost::asio::buffer(buffer, size), ec);
    // Kept for serve, which files it with the read endings. A successful read leaves it alone.
    if (ec)
        m_readEnd = ec;
    return !ec;
}

// The loop in serve calls this before each request, but only the first call on a TLS connection
// does anything. It runs on the serving thread, so a client that is slow to shake hands does not
// hold up the accepting of others.
bool CFrameServerConnection::handshake() {
    if (!m_bTls || m_bHandshakeDone)
        return true;
    m_bHandshakeDone = true;
    boost::system::error_code ec;
    m_stream.handshake(boost::asio::ssl::stream_base::server, ec);
    if (ec)
        m_readEnd = ec;
    return !ec;
}

CFrameTestServer::CFrameTestServer(RequestHandler handler, const CFrameServerOptions& options)
    : m_handler(std::move(handler)), m_options(options), m_acceptor(m_io) {
    namespace ssl = boost::asio::ssl;
    // Created for a plain server too, since each connection's stream is built on a context whether
    // or not it uses TLS.
    m_pTls = std::make_unique<ssl::context>(ssl::context::tls_server);
    if (!options.certFile.empty()) {
        m_pTls->use_certificate_chain_file(options.certFile);
        m_pTls->use_private_key_file(options.keyFile, ssl::context::pem);
    }
    if (options.tls12Only)
        SSL_CTX_set_max_proto_version(m_pTls->native_handle(), TLS1_2_VERSION);
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), options.port);
    m_acceptor.open(endpoint.protocol());
    // Must be set before bind. It lets a server take a fixed port again while old connections on
    // that port are still winding down.
    m_acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    m_acceptor.bind(endpoint);
    m_acceptor.listen();
    // Asked from the socket, because with options.port 0 the number is known only after bind.
    m_nPort = m_acceptor.local_endpoint().port();
    // Started last, when the listener is ready and all members the thread uses are set up. The I/O
    // context is never run; the calls here all block in their own thread.
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

CFrameTestServer::~CFrameTestServer() {
    {
        // Setting the flag and shutting down the listed connections under one lock leaves no gap:
        // a connection accepted later finds the flag set and is not served.
        std::lock_guard<std::mutex> lock(m_mtx);
        m_bStopping = true;
        for (auto& connection : m_connections)
            connection->shutdown();
    }
    // Wakes the blocked accept on Linux.
    ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);
    // After this join nothing adds to m_threads any more, so the swap below gets them all.
    m_acceptThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        // Taken out so that the joins run without the mutex, which a serving thread still needs to
        // file its ending; joining under the lock would deadlock.
        threads.swap(m_threads);
    }
    for (auto& thread : threads)
        thread.join();
}

int CFrameTestServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(m_mtx);
    return static_cast<int>(m_connections.size());
}

std::vector<CReceivedRequest> CFrameTestServer::requests() const {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_requests;
}

std::vector<boost::system::error_code> CFrameTestServer::readEndings() const {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_readEndings;
}

void CFrameTestServer::acceptLoop() {
    for (;;) {
        std::shared_ptr<CFrameServerConnection> connection;
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            // The index is the number of connections so far. Only this thread adds to the list and
            // nothing is removed from it, so the number still holds when the accept below returns.
            connection = std::make_shared<CFrameServerConnection>(
                m_io, *m_pTls, !m_options.certFile.empty(), static_cast<int>(m_connections.size()));
        }
        boost::system::error_code ec;
        // Blocks without the mutex, so the serving threads and the query methods can go on
        // meanwhile.
        m_acceptor.accept(connection->m_stream.next_layer(), ec);
        std::lock_guard<std::mutex> lock(m_mtx);
        if (ec || m_bStopping)
            return;
        m_connections.push_back(connection);
        m_threads.emplace_back([this, connection] { serve(connection); });
    }
}

void CFrameTestServer::serve(const std::shared_ptr<CFrameServerConnection>& connection) {
    std::string scratch;
    CReceivedRequest request;
    while (connection->handshake() && readRequest(*connection, request, scratch)) {
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            // Recorded before the handler runs, so a test that has its reply already finds the
            // request in requests(). The handler is called without the lock and may use the
            // server's query methods.
            m_requests.push_back(request);
        }
        if (m_handler)
            m_handler(*connection, request);
    }
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        // When a frame was turned down for its content and no read failed, this is still the
        // success code. It is filed before the shutdown below, so a client that sees that end
        // finds the record.
        m_readEndings.push_back(connection->m_readEnd);
    }
    connection->shutdown();  // a peer that sent something else sees the end at once
}

// Reads one frame in wire order: head, URL, body length, then body and checksum together. False
// means that a read failed or the frame was not acceptable, and serve then drops the connection. A
// wrong checksum is no such case; it is only noted in the request.
bool CFrameTestServer::readRequest(CFrameServerConnection& connection, CReceivedRequest& request,
                                   std::string& scratch) {
    unsigned char head[fmt::kRequestHeadSize];
    if (!connection.readExactly(head, sizeof head) || std::memcmp(head, fmt::kRequestMagic, fmt::kMagicSize) != 0)
        return false;
    request.connection = connection.index();
    request.id = static_cast<std::int32_t>(getBe(head + fmt::kIdOffset, fmt::kIdSize));
    const std::uint64_t urlLength = getBe(head + fmt::kUrlLengthOffset, fmt::kUrlLengthSize);
    // Both lengths come from the peer and are checked before memory is reserved for them: at most
    // 1048576 bytes of URL here and 2147483648 of body below.
    if (urlLength > (1u << 20))
        return false;
    request.url.assign(urlLength, '\0');
    unsigned char bodyLength[fmt::kBodyLengthSize];
    // An empty URL has no bytes to wait for, so its read is skipped.
    if ((urlLength && !connection.readExactly(&request.url[0], urlLength)) ||
        !connection.readExactly(bodyLength, sizeof bodyLength))
        return false;
    request.bodyLength = getBe(bodyLength, fmt::kBodyLengthSize);
    if (request.bodyLength > (std::uint64_t(1) << 31))
        return false;
    scratch.resize(request.bodyLength + fmt::kCrcSize);
    if (!connection.readExactly(&scratch[0], scratch.size()))
        return false;
    const unsigned char* body = reinterpret_cast<const unsigned char*>(scratch.data());
    request.checksumOk = true;
    if (m_options.verifyChecksums) {
        // Covers the same bytes in the same order as they arrived: the head from kChecksummedFrom
        // on, the URL, the body length and the body. Each call continues from the last one's
        // result.
        std::uint32_t crc =
            CCrc32::update(0, head + fmt::kChecksummedFrom, fmt::kRequestHeadSize - fmt::kChecksummedFrom);
        crc = CCrc32::update(crc, request.url.data(), urlLength);
        crc = CCrc32::update(crc, bodyLength, sizeof bodyLength);
        crc = CCrc32::update(crc, body, request.bodyLength);
        request.checksumOk = crc == getBe(body + request.bodyLength, fmt::kCrcSize);
    }
    if (m_options.keepBodies)
        request.body.assign(scratch.data(), request.bodyLength);
    else
        request.body.clear();
    return true;
}

}  // namespace transport_testing
