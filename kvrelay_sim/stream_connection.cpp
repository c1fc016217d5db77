/*
 * Runs one connection as a chain of asynchronous steps: the head, then the URL with the body
 * length, then the body with its CRC, then serving, queueing and writing. Socket work and counters
 * stay on the stream's strand; a frame is moved to the work strand and posted back, so the
 * counters need no lock. Too much outstanding work halts the read chain, and jobDone or onWritten
 * restarts it once there is room. Pending handlers hold a shared_ptr, which keeps the connection
 * alive. Failures close the socket at once, while a planned end first sends what is queued.
 */
#include "stream_connection.h"

#include "tls/whole_buffer.h"

#include <cstring>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace kvrelay {

namespace asio = boost::asio;
namespace fmt = frame_format;
using hessiancln::CWholeBuffer;

namespace {

// Reading pauses beyond this many answer bytes waiting to be written, or this
// many frames (or frame bytes) waiting to be served, so a connection holds at
// most about twice that plus one frame.
const std::size_t kMaxQueuedBytes = 64u << 20;
const int kMaxJobs = 8;
// Buffers kept for reuse: enough for a full pipeline of ordinary blocks; a
// buffer grown beyond kLargeBuffer is kept only as the first spare.
const std::size_t kMaxSpares = kMaxJobs + 2;
// Calls up to this size are served on the I/O strand when nothing is waiting
// on the work strand.
const std::size_t kInlineFrameBytes = 4096;
const std::size_t kLargeBuffer = 4u << 20;

const char kHttpStatusAnswer[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Gives the TCP socket under either kind of stream, so that options, shutdown and close act on the
// transport itself and bypass the TLS layer.
asio::ip::tcp::socket& lowest(CTcpSocket& s) { return s; }
asio::ip::tcp::socket& lowest(CTlsSocket& s) { return s.next_layer(); }

// A plain connection has no handshake: go straight on, on its strand.
template <class Handler>
void handshake(CTcpSocket& s, Handler&& handler) {
    // Passing a success code gives start() one completion path for both stream types.
    asio::dispatch(s.get_executor(), [handler]() { handler(boost::system::error_code()); });
}

template <class Handler>
void handshake(CTlsSocket& s, Handler&& handler) {
    s.async_handshake(asio::ssl::stream_base::server, std::forward<Handler>(handler));
}

}  // namespace

// Growing moves the data to a new buffer, so pointers taken before the call become stale. m_nSize
// must already count the bytes to keep, because nothing beyond it is copied.
void CInboundFrame::ensureRoom(std::size_t size) {
    if (size <= m_nRoom)
        return;
    // Rounds up to a multiple of 64 KiB, so slightly larger frames later need no new buffer: 70000
    // + 65535 = 135535, which is cut down to 131072.
    const std::size_t room = (size + 0xFFFF) & ~static_cast<std::size_t>(0xFFFF);
    std::unique_ptr<unsigned char[]> grown(new unsigned char[room]);
    if (m_nSize > 0)
        std::memcpy(grown.get(), m_pData.get(), m_nSize);
    m_pData = std::move(grown);
    m_nRoom = room;
}

// The timer takes its executor from m_stream, so its handlers run on the I/O strand and may touch
// the same fields as the read and write handlers. This relies on m_stream being declared before
// m_timer.
template <class Stream>
CStreamConnection<Stream>::CStreamConnection(asio::io_context& io, Stream&& stream, CSimContext& context,
                                             CCallProcessor& processor)
    : m_stream(std::move(stream)),
      m_work(asio::make_strand(io)),
      m_timer(m_stream.get_executor()),
      m_context(context),
      m_processor(processor) {
    // The overload with an error code keeps a peer that has already left from throwing here; its
    // name in the log is then "?".
    boost::system::error_code ec;
    auto peer = lowest(m_stream).remote_endpoint(ec);
    m_sPeer = ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port());
    lowest(m_stream).set_option(asio::ip::tcp::no_delay(true), ec);
}

// The connection must already be owned by a shared_ptr, or shared_from_this() throws; that is why
// the first read is not started in the constructor.
template <class Stream>
void CStreamConnection<Stream>::start() {
    auto self = this->shared_from_this();
    handshake(m_stream, [self](const boost::system::error_code& ec) {
        if (ec)
            return self->fail("TLS handshake failed: " + ec.message());
        self->readHead();
    });
}

// One read is outstanding at a time: onBody calls this after a whole frame, and the resume paths
// call it only when m_bReadPaused says that no read is running.
template <class Stream>
void CStreamConnection<Stream>::readHead() {
    if (m_bClosed || m_bStopReading)
        return;
    if (mustPause()) {
        m_bReadPaused = true;
        return;
    }
    if (!m_pReading) {
        if (m_spare.empty()) {
            m_pReading.reset(new CInboundFrame);
        } else {
            m_pReading = std::move(m_spare.back());
            m_spare.pop_back();
        }
    }
    m_pReading->m_nSize = 0;
    m_pReading->ensureRoom(fmt::kRequestHeadSize);
    auto self = this->shared_from_this();
    asio::async_read(m_stream, asio::buffer(m_pReading->m_pData.get(), fmt::kRequestHeadSize),
                     [self](const boost::system::error_code& ec, std::size_t) { self->onHead(ec); });
}

template <class Stream>
void CStreamConnection<Stream>::onHead(const boost::system::error_code& ec) {
    // An end of stream at this step gives an empty reason, so it closes without a log entry. In
    // the later steps the same error means a frame was cut off, and it is logged.
    if (ec)
        return fail(ec == asio::error::eof ? std::string() : "read failed: " + ec.message());
    CInboundFrame& f = *m_pReading;
    const std::string refusal = parseRequestHead(f.m_pData.get(), f.m_head);
    if (!refusal.empty())
        return fail("bad frame: " + refusal);
    // Set before the buffer may grow, so that ensureRoom carries the head over.
    f.m_nSize = fmt::kRequestHeadSize;
    f.ensureRoom(fmt::bodyOffset(f.m_head.m_nUrlLength));
    auto self = this->shared_from_this();
    // The URL and the body length behind it come in one read, since the head already tells where
    // both end: a 20-byte URL with the 8-byte length makes 28 bytes.
    const std::size_t urlAndBodyLength = f.m_head.m_nUrlLength + fmt::kBodyLengthSize;
    asio::async_read(m_stream, asio::buffer(f.m_pData.get() + fmt::kRequestHeadSize, urlAndBodyLength),
                     CWholeBuffer(), [self](const boost::system::error_code& ec, std::size_t) { self->onUrl(ec); });
}

template <class Stream>
void CStreamConnection<Stream>::onUrl(const boost::system::error_code& ec) {
    if (ec)
        return fail("read failed: " + ec.message());
    CInboundFrame& f = *m_pReading;
    std::uint64_t bodyLength = 0;
    // The announced length is checked against the configured limit before the buffer is sized from
    // it, so a refused length costs no allocation.
    const std::string refusal = parseBodyLength(f.m_pData.get() + fmt::bodyLengthOffset(f.m_head.m_nUrlLength),
                                                m_context.m_options.m_nMaxFrameBytes, bodyLength);
    if (!refusal.empty())
        return fail("bad frame: " + refusal);
    f.m_nSize = fmt::bodyOffset(f.m_head.m_nUrlLength);
    const std::size_t rest = static_cast<std::size_t>(bodyLength) + fmt::kCrcSize;
    f.ensureRoom(f.m_nSize + rest);
    auto self = this->shared_from_this();
    asio::async_read(m_stream, asio::buffer(f.m_pData.get() + f.m_nSize, rest), CWholeBuffer(),
                     [self](const boost::system::error_code& ec, std::size_t) { self->onBody(ec); });
    // Advanced only after the read's target was computed from the old size; onBody then finds the
    // size of the whole frame, CRC included.
    f.m_nSize += rest;
}

template <class Stream>
void CStreamConnection<Stream>::onBody(const boost::system::error_code& ec) {
    if (ec)
        return fail("read failed: " + ec.message());
    const CSimOptions& options = m_context.m_options;
    ++m_nFramesRead;
    // The flag lives in the shared context and exchange() lets a single caller see false, so one
    // request in the whole server gets the status line, whichever connection brings it. That frame
    // is not served.
    if (options.m_bHttpStatusFirst && !m_context.m_bHttpStatusSent.exchange(true)) {
        m_bStopReading = true;
        enqueue(std::string(kHttpStatusAnswer));
        return;
    }
    // The frame that reaches the count is still served; only the readHead() at the end of this
    // method becomes a no-op. The count is at least 1 here, so an option value of 0 does not
    // match.
    if (m_nFramesRead == options.m_nCloseAfterFrames)
        m_bStopReading = true;
    ++m_nJobs;
    m_nJobBytes += m_pReading->m_nSize;
    // The count includes this frame, and it drops only in jobDone, after the work strand has
    // finished with a frame. A value of 1 therefore means that no other serveFrame call is running
    // for this connection.
    if (m_nJobs == 1 && m_pReading->m_nSize <= kInlineFrameBytes) {
        // Nothing is waiting on the work strand, so serving a small call here
        // keeps the order and saves two thread hand-overs (restores ask for
        // data with small calls).
        std::string failure;
        serveFrame(*m_pReading, failure);
        jobDone(std::move(m_pReading), failure);
    } else {
        auto self = this->shared_from_this();
        asio::post(m_work, [self, frame = std::move(m_pReading)]() mutable { self->serve(std::move(frame)); });
    }
    readHead();
}

// Posts the frame back whatever the outcome, even when it was dropped unserved, because jobDone
// must undo the counts that onBody added.
template <class Stream>
void CStreamConnection<Stream>::serve(Frame frame) {
    std::string failure;
    serveFrame(*frame, failure);
    auto self = this->shared_from_this();
    asio::post(m_stream.get_executor(), [self, frame = std::move(frame), failure]() mutable {
        self->jobDone(std::move(frame), failure);
    });
}

// The result is the pair of f.m_sAnswer and failure. Both stay empty when an earlier frame broke
// the connection, and jobDone then sends nothing.
template <class Stream>
void CStreamConnection<Stream>::serveFrame(CInboundFrame& f, std::string& failure) {
    std::string& answer = f.m_sAnswer;
    answer.clear();
    if (!m_bBroken.load()) {
        const std::size_t bodyAt = fmt::bodyOffset(f.m_head.m_nUrlLength);
        const unsigned char* body = f.m_pData.get() + bodyAt;
        const unsigned int bodyLength = static_cast<unsigned int>(f.m_nSize - bodyAt - fmt::kCrcSize);
        // The block of a SendMoreData call is checksummed once, for the frame
        // and for the piece alike.
        previewBinaryArgument(body, bodyLength, f.m_preview);
        if (crc32WithSpans(f.m_pData.get() + fmt::kChecksummedFrom, f.m_nSize - fmt::kChecksummedFrom - fmt::kCrcSize,
                           f.m_preview) !=
            storedRequestCrc(f.m_pData.get(), f.m_nSize)) {
            // Set here rather than in fail(), so frames already waiting on the work strand are
            // dropped before the I/O strand hears of the failure.
            m_bBroken = true;
            failure = "bad frame: CRC-32 mismatch in request " + std::to_string(f.m_head.m_nId);
        } else {
            // An answer that cannot be built closes this connection only: no
            // failure may leave the server's threads.
            try {
                // Room for the response head comes first, before process() gets the buffer;
                // finishResponseFrame runs last, once the answer is complete.
                answer.assign(fmt::kResponseHeadSize, '\0');
                const char* url = reinterpret_cast<const char*>(f.m_pData.get()) + fmt::kRequestHeadSize;
                const EFaultAction injected = m_processor.process(std::string(url, f.m_head.m_nUrlLength), body,
                                                                  bodyLength, answer, &f.m_preview);
                // Leaves before the response counter moves, so a reset call does not count towards
                // the answer whose CRC is to be corrupted.
                if (injected == EFaultAction::close) {
                    answer.clear();
                    f.m_bReset = true;
                    failure = "injected reset at request " + std::to_string(f.m_head.m_nId);
                    return;
                }
                // The counter is shared by the stream connections, so the option names the nth
                // answer of the server, not of one connection.
                const std::int64_t number = ++m_context.m_nStreamResponses;
                finishResponseFrame(answer, f.m_head.m_nId,
                                    number == m_context.m_options.m_nCorruptResponseCrc ||
                                        injected == EFaultAction::crc);
            } catch (const std::exception& e) {
                m_bBroken = true;
                answer.clear();
                failure = "cannot answer request " + std::to_string(f.m_head.m_nId) + ": " + e.what();
            }
        }
    }
}

// Takes the answer out before the frame joins the spares, and gives the frame a used answer buffer
// in exchange, so the next call it carries can write without allocating.
template <class Stream>
void CStreamConnection<Stream>::jobDone(Frame frame, const std::string& failure) {
    --m_nJobs;
    m_nJobBytes -= frame->m_nSize;
    std::string answer = std::move(frame->m_sAnswer);
    const bool reset = frame->m_bReset;
    frame->m_bReset = false;
    if (!m_spareAnswers.empty()) {
        frame->m_sAnswer = std::move(m_spareAnswers.back());
        m_spareAnswers.pop_back();
    }
    if (m_spare.size() < kMaxSpares && (m_spare.empty() || frame->m_nRoom <= kLargeBuffer))
        m_spare.push_back(std::move(frame));
    // A failure closes at once, so answers of earlier calls that are still queued are not sent.
    if (!failure.empty()) {
        if (reset) {
            // An abortive close: the peer sees a reset, not an orderly end.
            boost::system::error_code ignored;
            lowest(m_stream).set_option(asio::socket_base::linger(true, 0), ignored);
        }
        return fail(failure);
    }
    if (!answer.empty() && !m_bClosed)
        enqueue(std::move(answer));
    // Reading can be paused by unfinished jobs or by unsent bytes, so both this method and
    // onWritten have to test for resuming.
    if (m_bReadPaused && !mustPause()) {
        m_bReadPaused = false;
        readHead();
    }
    closeIfDone();
}

// The delay is the same for each answer, so due times follow queue order and watching the front
// entry is enough. With 20 ms, answers queued at 0 and 5 ms are due at 20 and 25 ms.
template <class Stream>
void CStreamConnection<Stream>::enqueue(std::string&& bytes) {
    m_nQueuedBytes += bytes.size();
    m_queue.push_back(COutgoing{std::move(bytes), std::chrono::steady_clock::now() +
                                                      std::chrono::milliseconds(m_context.m_options.m_nDelayMs)});
    // m_bWriting is also set during the timer wait, so a second write chain cannot start beside
    // the first; the running chain picks up the new entry.
    if (!m_bWriting)
        writeNext();
}

template <class Stream>
void CStreamConnection<Stream>::writeNext() {
    if (m_bClosed)
        return;
    if (m_queue.empty())
        return closeIfDone();
    m_bWriting = true;
    auto self = this->shared_from_this();
    if (m_queue.front().m_readyAt > std::chrono::steady_clock::now()) {
        m_timer.expires_at(m_queue.front().m_readyAt);
        // The error code is not needed: after a cancel by closeSocket, writeNext sees m_bClosed
        // and returns.
        m_timer.async_wait([self](const boost::system::error_code&) {
            self->m_bWriting = false;
            self->writeNext();
        });
        return;
    }
    // The buffer points into the front entry, which must stay in place until onWritten. A deque
    // keeps references to its elements valid when enqueue appends.
    asio::async_write(m_stream, asio::buffer(m_queue.front().m_sBytes), CWholeBuffer(),
                      [self](const boost::system::error_code& ec, std::size_t) { self->onWritten(ec); });
}

template <class Stream>
void CStreamConnection<Stream>::onWritten(const boost::system::error_code& ec) {
    m_bWriting = false;
    if (ec)
        return fail("write failed: " + ec.message());
    std::string& sent = m_queue.front().m_sBytes;
    // The size must be read before the string is moved to the spares, or the byte count would not
    // come back down.
    m_nQueuedBytes -= sent.size();
    if (m_spareAnswers.size() < kMaxSpares && (m_spareAnswers.empty() || sent.capacity() <= kLargeBuffer))
        m_spareAnswers.push_back(std::move(sent));
    m_queue.pop_front();
    if (m_bReadPaused && !mustPause()) {
        m_bReadPaused = false;
        readHead();
    }
    writeNext();
}

// Seven unfinished frames still allow another read and eight do not. The byte limits are exceeded
// only above 64 MiB, and they are tested between frames, so one frame may overshoot them.
template <class Stream>
bool CStreamConnection<Stream>::mustPause() const {
    return m_nQueuedBytes > kMaxQueuedBytes || m_nJobs >= kMaxJobs || m_nJobBytes > kMaxQueuedBytes;
}

// With nothing being written there is no delay wait pending either, so closeGracefully can take
// over m_timer.
template <class Stream>
void CStreamConnection<Stream>::closeIfDone() {
    if (m_bStopReading && !m_bClosed && m_nJobs == 0 && m_queue.empty() && !m_bWriting)
        closeGracefully();
}

// Only the first reason is logged. Closing aborts the other pending operations, and their handlers
// come back here with errors after m_bClosed is set.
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
    m_bClosed = true;
    boost::system::error_code ignored;
    lowest(m_stream).shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    auto self = this->shared_from_this();
    m_timer.expires_after(std::chrono::seconds(10));
    m_timer.async_wait([self](const boost::system::error_code& ec) {
        // An error means closeSocket cancelled the wait, so there is nothing left to close.
        if (!ec)
            self->closeSocket();
    });
    drainInput();
}

// Reads from the TCP socket directly, so on a TLS connection the bytes are discarded without being
// decrypted. The loop ends at the peer's close, or when the time limit closes the socket and
// aborts the read.
template <class Stream>
void CStreamConnection<Stream>::drainInput() {
    auto self = this->shared_from_this();
    lowest(m_stream).async_read_some(asio::buffer(m_drain), [self](const boost::system::error_code& ec, std::size_t) {
        if (ec)
            self->closeSocket();
        else
            self->drainInput();
    });
}

// May be called repeatedly. Cancelling the timer and closing the socket complete the pending
// operations, whose handlers then release their hold on the connection.
template <class Stream>
void CStreamConnection<Stream>::closeSocket() {
    boost::system::error_code ignored;  // the peer may already be gone
    m_bClosed = true;
    m_timer.cancel();
    if (!lowest(m_stream).is_open())
        return;
    lowest(m_stream).shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    lowest(m_stream).close(ignored);
}

// The member definitions are visible only in this source, so other sources link against these two
// instantiations. A further stream type needs a line here and overloads of lowest() and
// handshake().
template class CStreamConnection<CTcpSocket>;
template class CStreamConnection<CTlsSocket>;

}  // namespace kvrelay
