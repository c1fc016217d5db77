#include "stream_connection.h"

#include <limits>

#include "hessian_serialize.h"

namespace kvrelay {

namespace asio = boost::asio;

namespace {

// Beyond this many answer bytes waiting to be written, the connection stops
// reading new calls until the peer has taken some.
const std::size_t kMaxQueuedBytes = 64u << 20;

const char kHttpStatusAnswer[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Lets one async_read/async_write move as much as the buffer holds per system
// call instead of asio's default 64 KiB steps.
struct CWholeBuffer {
    std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
        return ec ? 0 : std::numeric_limits<std::size_t>::max();
    }
};

asio::ip::tcp::socket& lowest(CTcpSocket& s) { return s; }
asio::ip::tcp::socket& lowest(CTlsSocket& s) { return s.next_layer(); }

// A plain connection has no handshake: go straight on, on its strand.
template <class Handler>
void handshake(CTcpSocket& s, Handler&& handler) {
    asio::dispatch(s.get_executor(), [handler]() { handler(boost::system::error_code()); });
}

template <class Handler>
void handshake(CTlsSocket& s, Handler&& handler) {
    s.async_handshake(asio::ssl::stream_base::server, std::forward<Handler>(handler));
}

}  // namespace

template <class Stream>
CStreamConnection<Stream>::CStreamConnection(Stream&& stream, CSimContext& context, CCallProcessor& processor)
    : m_stream(std::move(stream)), m_timer(m_stream.get_executor()), m_context(context), m_processor(processor) {
    boost::system::error_code ec;
    auto peer = lowest(m_stream).remote_endpoint(ec);
    m_sPeer = ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port());
    lowest(m_stream).set_option(asio::ip::tcp::no_delay(true), ec);
}

template <class Stream>
void CStreamConnection<Stream>::start() {
    auto self = this->shared_from_this();
    handshake(m_stream, [self](const boost::system::error_code& ec) {
        if (ec)
            return self->fail("TLS handshake failed: " + ec.message());
        self->readHead();
    });
}

template <class Stream>
void CStreamConnection<Stream>::ensureRoom(std::size_t size) {
    if (size <= m_nFrameRoom)
        return;
    const std::size_t room = (size + 0xFFFF) & ~static_cast<std::size_t>(0xFFFF);
    std::unique_ptr<unsigned char[]> grown(new unsigned char[room]);
    if (m_nFrameSize > 0)
        std::memcpy(grown.get(), m_pFrame.get(), m_nFrameSize);
    m_pFrame = std::move(grown);
    m_nFrameRoom = room;
}

template <class Stream>
void CStreamConnection<Stream>::readHead() {
    if (m_bClosed || m_bStopReading)
        return;
    if (m_nQueuedBytes > kMaxQueuedBytes) {
        m_bReadPaused = true;
        return;
    }
    m_nFrameSize = 0;
    ensureRoom(kRequestHeadBytes);
    auto self = this->shared_from_this();
    asio::async_read(m_stream, asio::buffer(m_pFrame.get(), kRequestHeadBytes),
                     [self](const boost::system::error_code& ec, std::size_t) { self->onHead(ec); });
}

template <class Stream>
void CStreamConnection<Stream>::onHead(const boost::system::error_code& ec) {
    if (ec)
        return fail(ec == asio::error::eof ? std::string() : "read failed: " + ec.message());
    const std::string refusal = parseRequestHead(m_pFrame.get(), m_head);
    if (!refusal.empty())
        return fail("bad frame: " + refusal);
    m_nFrameSize = kRequestHeadBytes;
    ensureRoom(kRequestHeadBytes + m_head.m_nUrlLength + kBodyLengthBytes);
    auto self = this->shared_from_this();
    asio::async_read(m_stream,
                     asio::buffer(m_pFrame.get() + kRequestHeadBytes, m_head.m_nUrlLength + kBodyLengthBytes),
                     CWholeBuffer(), [self](const boost::system::error_code& ec, std::size_t) { self->onUrl(ec); });
}

template <class Stream>
void CStreamConnection<Stream>::onUrl(const boost::system::error_code& ec) {
    if (ec)
        return fail("read failed: " + ec.message());
    std::uint64_t bodyLength = 0;
    const std::string refusal = parseBodyLength(m_pFrame.get() + kRequestHeadBytes + m_head.m_nUrlLength,
                                                m_context.m_options.m_nMaxFrameBytes, bodyLength);
    if (!refusal.empty())
        return fail("bad frame: " + refusal);
    m_nFrameSize = kRequestHeadBytes + m_head.m_nUrlLength + kBodyLengthBytes;
    const std::size_t rest = static_cast<std::size_t>(bodyLength) + kCrcBytes;
    ensureRoom(m_nFrameSize + rest);
    auto self = this->shared_from_this();
    asio::async_read(m_stream, asio::buffer(m_pFrame.get() + m_nFrameSize, rest), CWholeBuffer(),
                     [self](const boost::system::error_code& ec, std::size_t) { self->onBody(ec); });
    m_nFrameSize += rest;
}

template <class Stream>
void CStreamConnection<Stream>::onBody(const boost::system::error_code& ec) {
    if (ec)
        return fail("read failed: " + ec.message());
    if (!requestCrcMatches(m_pFrame.get(), m_nFrameSize))
        return fail("bad frame: CRC-32 mismatch in request " + std::to_string(m_head.m_nId));
    serveFrame();
    readHead();
}

template <class Stream>
void CStreamConnection<Stream>::serveFrame() {
    const CSimOptions& options = m_context.m_options;
    if (options.m_bHttpStatusFirst && !m_context.m_bHttpStatusSent.exchange(true)) {
        m_bStopReading = true;
        enqueue(std::string(kHttpStatusAnswer));
        return;
    }
    const char* url = reinterpret_cast<const char*>(m_pFrame.get()) + kRequestHeadBytes;
    const unsigned char* body = m_pFrame.get() + kRequestHeadBytes + m_head.m_nUrlLength + kBodyLengthBytes;
    const std::size_t bodyLength = m_nFrameSize - (kRequestHeadBytes + m_head.m_nUrlLength + kBodyLengthBytes) - kCrcBytes;

    std::string answer(kResponseHeadBytes, '\0');
    m_processor.process(std::string(url, m_head.m_nUrlLength), body, static_cast<unsigned int>(bodyLength), answer);
    const std::int64_t number = ++m_context.m_nStreamResponses;
    finishResponseFrame(answer, m_head.m_nId, number == options.m_nCorruptResponseCrc);
    enqueue(std::move(answer));

    ++m_nFramesServed;
    if (m_nFramesServed == options.m_nCloseAfterFrames)
        m_bStopReading = true;
}

template <class Stream>
void CStreamConnection<Stream>::enqueue(std::string&& bytes) {
    m_nQueuedBytes += bytes.size();
    m_queue.push_back(COutgoing{std::move(bytes), std::chrono::steady_clock::now() +
                                                      std::chrono::milliseconds(m_context.m_options.m_nDelayMs)});
    if (!m_bWriting)
        writeNext();
}

template <class Stream>
void CStreamConnection<Stream>::writeNext() {
    if (m_bClosed)
        return;
    if (m_queue.empty()) {
        if (m_bStopReading)
            closeGracefully();
        return;
    }
    m_bWriting = true;
    auto self = this->shared_from_this();
    if (m_queue.front().m_readyAt > std::chrono::steady_clock::now()) {
        m_timer.expires_at(m_queue.front().m_readyAt);
        m_timer.async_wait([self](const boost::system::error_code&) {
            self->m_bWriting = false;
            self->writeNext();
        });
        return;
    }
    asio::async_write(m_stream, asio::buffer(m_queue.front().m_sBytes), CWholeBuffer(),
                      [self](const boost::system::error_code& ec, std::size_t) { self->onWritten(ec); });
}

template <class Stream>
void CStreamConnection<Stream>::onWritten(const boost::system::error_code& ec) {
    m_bWriting = false;
    if (ec)
        return fail("write failed: " + ec.message());
    m_nQueuedBytes -= m_queue.front().m_sBytes.size();
    m_queue.pop_front();
    if (m_bReadPaused && m_nQueuedBytes <= kMaxQueuedBytes / 2) {
        m_bReadPaused = false;
        readHead();
    }
    writeNext();
}

template <class Stream>
void CStreamConnection<Stream>::fail(const std::string& reason) {
    if (!reason.empty() && !m_bClosed && m_context.m_log.enabled())
        m_context.m_log.write("connection " + m_sPeer + " closed: " + reason);
    closeSocket();
}

template <class Stream>
void CStreamConnection<Stream>::closeGracefully() {
    // Closing with unread requests in the socket would reset the connection
    // and could destroy answers the peer has not read yet: send FIN, then
    // discard whatever still comes until the peer closes (or 10 s pass).
    boost::system::error_code ignored;
    lowest(m_stream).shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    auto self = this->shared_from_this();
    m_timer.expires_after(std::chrono::seconds(10));
    m_timer.async_wait([self](const boost::system::error_code& ec) {
        if (!ec)
            self->closeSocket();
    });
    drainInput();
}

template <class Stream>
void CStreamConnection<Stream>::drainInput() {
    ensureRoom(kRequestHeadBytes);
    auto self = this->shared_from_this();
    lowest(m_stream).async_read_some(asio::buffer(m_pFrame.get(), m_nFrameRoom),
                                     [self](const boost::system::error_code& ec, std::size_t) {
                                         if (ec)
                                             self->closeSocket();
                                         else
                                             self->drainInput();
                                     });
}

template <class Stream>
void CStreamConnection<Stream>::closeSocket() {
    if (m_bClosed)
        return;
    m_bClosed = true;
    boost::system::error_code ignored;  // the peer may already be gone
    m_timer.cancel();
    lowest(m_stream).shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    lowest(m_stream).close(ignored);
}

template class CStreamConnection<CTcpSocket>;
template class CStreamConnection<CTlsSocket>;

}  // namespace kvrelay
