// A TLS stream over a TCP socket for bulk transfers, on OpenSSL with buffers
// of its own instead of a BIO pair: a write encrypts every buffer of its
// sequence before one socket write takes all the records, and a read takes as
// much ciphertext as the socket holds (up to kInputBytes) at once. A frame of
// many runs thus costs a few system calls instead of one per run and per
// 16 KiB record, and no record is copied between BIOs. The bytes on the wire
// are ordinary TLS records. Like a socket, it allows at most one read and one
// write outstanding. Its own socket writes complete on the socket's executor,
// so that executor must be the strand (or the only thread) the operations are
// started from. It never blocks in an asynchronous operation.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <openssl/ssl.h>

namespace hessiancln {

class CTlsStream {
public:
    using next_layer_type = boost::asio::ip::tcp::socket;
    using executor_type = next_layer_type::executor_type;
    using handshake_type = boost::asio::ssl::stream_base::handshake_type;

    // Plaintext one write takes at most; asio's composed writes call again
    // for the rest.
    static constexpr std::size_t kMaxWriteBytes = std::size_t(4) << 20;
    // Ciphertext one socket read takes at most.
    static constexpr std::size_t kInputBytes = std::size_t(256) << 10;

    // Takes the socket over; the context must outlive the stream.
    CTlsStream(next_layer_type socket, boost::asio::ssl::context& context);
    template <typename ExecutionContext>
    CTlsStream(ExecutionContext& io, boost::asio::ssl::context& context)
        : CTlsStream(next_layer_type(io), context) {}
    // Only while no operation is outstanding.
    CTlsStream(CTlsStream&& other) noexcept = default;
    CTlsStream& operator=(CTlsStream&&) = delete;
    CTlsStream(const CTlsStream&) = delete;
    CTlsStream& operator=(const CTlsStream&) = delete;
    ~CTlsStream();

    executor_type get_executor() { return m_pCore->socket().get_executor(); }
    next_layer_type& next_layer() { return m_pCore->socket(); }
    const next_layer_type& next_layer() const { return m_pCore->socket(); }
    // For the peer checks and the server name, before the handshake.
    SSL* native_handle() { return m_pCore->ssl(); }

    // Blocking handshake on a blocking socket, with no time limit; a caller
    // that must bound it uses async_handshake under a timer of its own.
    boost::system::error_code handshake(handshake_type type);
    // Handler: void(boost::system::error_code).
    template <typename Handler>
    void async_handshake(handshake_type type, Handler&& handler);

    // Handler: void(boost::system::error_code, std::size_t). Reads at least
    // one byte: whatever the records received so far hold, or the next ones.
    // A peer that closed after close_notify gives error::eof, one that closed
    // without it ssl::error::stream_truncated. A TLS failure met after some
    // bytes is given, with its own code, to the next read.
    template <typename MutableBuffers, typename Handler>
    void async_read_some(const MutableBuffers& buffers, Handler&& handler);
    // Handler: void(boost::system::error_code, std::size_t). Encrypts the
    // buffers (up to kMaxWriteBytes) and completes once the socket has taken
    // every record.
    template <typename ConstBuffers, typename Handler>
    void async_write_some(const ConstBuffers& buffers, Handler&& handler);

    // The orderly end: sends the close_notify alert, so the peer can tell it
    // from a crash, when it can leave at once (handshake done, the stream has
    // not failed, no write running, room in the socket). Never blocks and
    // never waits for the peer's alert; the caller closes the socket then.
    void sendCloseNotify();

private:
    // A write or handshake waiting for the output to leave, erased to one
    // type; resumed on the stream's thread.
    struct CWaiter {
        virtual ~CWaiter() = default;
        virtual void resume() = 0;
    };

    // The state the operations share. It lives on the heap, so that the
    // stream may move before its first operation and the socket writes that
    // carry records outlive a stream destroyed while they run.
    class CCore : public std::enable_shared_from_this<CCore> {
    public:
        CCore(next_layer_type socket, boost::asio::ssl::context& context);
        ~CCore();
        CCore(const CCore&) = delete;
        CCore& operator=(const CCore&) = delete;

        next_layer_type& socket() { return m_socket; }
        SSL* ssl() { return m_pSsl; }

        // One handshake step: true when done; otherwise ec is set or more
        // input is wanted. Output it makes is sent on its own.
        bool handshakeStep(handshake_type type, boost::system::error_code& ec);
        // Decrypts into the buffer what the received records hold; 0 with ec
        // clear means more input is wanted.
        std::size_t readPlain(void* data, std::size_t size, boost::system::error_code& ec);
        // Encrypts the bytes into pending output.
        void writePlain(const void* data, std::size_t size, boost::system::error_code& ec);

        // Room for the next socket read, and its result.
        boost::asio::mutable_buffer inputSpace();
        // ec is the socket read's error: end of stream becomes the ssl
        // stream's end (eof or truncated).
        void inputArrived(std::size_t bytes, boost::system::error_code& ec);

        // Starts writing pending output unless a write is running.
        void sendPending();
        // The output made so far has left, or sending failed (error in ec).
        bool outputSent(boost::system::error_code& ec) const;
        // Called once the output made so far has left or sending failed.
        void waitForOutput(std::unique_ptr<CWaiter> waiter);

        // Blocking forms for the client's handshake.
        void sendPendingBlocking(boost::system::error_code& ec);
        // See CTlsStream::sendCloseNotify.
        void sendCloseNotify();

    private:
        static int bioWrite(BIO* bio, const char* data, int size);
        static int bioRead(BIO* bio, char* data, int size);
        static long bioCtrl(BIO* bio, int command, long number, void* pointer);
        static BIO_METHOD* bioMethod();
        boost::system::error_code sslError(int result) const;
        void sent(const boost::system::error_code& ec, std::size_t bytes);

        next_layer_type m_socket;
        SSL* m_pSsl = nullptr;
        std::unique_ptr<char[]> m_pInput;  // ciphertext received: [m_nInStart, m_nInEnd) not yet read
        std::size_t m_nInStart = 0;
        std::size_t m_nInEnd = 0;
        bool m_bRoleSet = false;
        std::string m_sPending;  // records made, not yet handed to the socket
        std::string m_sSending;  // records the socket is writing
        bool m_bSending = false;
        std::uint64_t m_nMade = 0;  // output bytes made and sent, to tell when a write's records have left
        std::uint64_t m_nSent = 0;
        boost::system::error_code m_sendError;
        boost::system::error_code m_readError;  // a failure met after some bytes, for the next read
        std::unique_ptr<CWaiter> m_pWaiter;
        std::uint64_t m_nWaitFor = 0;
    };

    template <typename Self>
    struct CSelfWaiter : CWaiter {
        explicit CSelfWaiter(Self&& self) : m_self(std::move(self)) {}
        void resume() override { m_self(); }
        Self m_self;
    };
    template <typename Self>
    static std::unique_ptr<CWaiter> waiterOf(Self& self) {
        return std::unique_ptr<CWaiter>(new CSelfWaiter<Self>(std::move(self)));
    }

    template <typename Buffers>
    struct CReadOp;
    template <typename Buffers>
    struct CWriteOp;
    struct CHandshakeOp;

    std::shared_ptr<CCore> m_pCore;
};

// ---- operations ---------------------------------------------------------------

template <typename Buffers>
struct CTlsStream::CReadOp {
    CReadOp(std::shared_ptr<CCore> c, const Buffers& b) : core(std::move(c)), buffers(b) {}
    std::shared_ptr<CCore> core;
    Buffers buffers;
    enum { kStart, kReading, kDone } state = kStart;
    boost::system::error_code result;
    std::size_t got = 0;

    // Decrypts what has arrived into the buffers; true when the read is over.
    bool fill() {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            const boost::asio::mutable_buffer buffer(*it);
            if (buffer.size() == 0)
                continue;
            const std::size_t n = core->readPlain(buffer.data(), buffer.size(), result);
            got += n;
            if (result || n < buffer.size())
                break;
        }
        // Output a read made (the answer to a key update) leaves on its own.
        core->sendPending();
        return got > 0 || result || boost::asio::buffer_size(buffers) == 0;
    }

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t bytes = 0) {
        switch (state) {
        case kStart:
            if (fill()) {
                // Never completes inside the initiating call.
                state = kDone;
                boost::asio::post(core->socket().get_executor(), std::move(self));
                return;
            }
            break;
        case kReading:
            core->inputArrived(bytes, ec);
            if (ec)
                return self.complete(ec, 0);
            if (fill())
                return self.complete(result, got);
            break;
        case kDone:
            return self.complete(result, got);
        }
        state = kReading;
        core->socket().async_read_some(core->inputSpace(), std::move(self));
    }
};

template <typename Buffers>
struct CTlsStream::CWriteOp {
    CWriteOp(std::shared_ptr<CCore> c, const Buffers& b) : core(std::move(c)), buffers(b) {}
    std::shared_ptr<CCore> core;
    Buffers buffers;
    bool started = false;
    boost::system::error_code result;
    std::size_t taken = 0;

    template <typename Self>
    void operator()(Self& self) {
        if (!started) {
            started = true;
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers) && taken < kMaxWriteBytes && !result; ++it) {
                const boost::asio::const_buffer buffer(*it);
                const std::size_t size = std::min(buffer.size(), kMaxWriteBytes - taken);
                if (size > 0)
                    core->writePlain(buffer.data(), size, result);
                if (!result)
                    taken += size;
            }
            core->sendPending();
            // Resumes once every record has left, through a post when none
            // is waiting.
            return core->waitForOutput(waiterOf(self));
        }
        if (!result)
            core->outputSent(result);
        self.complete(result, result ? 0 : taken);
    }
};

struct CTlsStream::CHandshakeOp {
    CHandshakeOp(std::shared_ptr<CCore> c, handshake_type t) : core(std::move(c)), type(t) {}
    std::shared_ptr<CCore> core;
    handshake_type type;
    enum { kStep, kReading, kFinishing } state = kStep;
    boost::system::error_code result;

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t bytes = 0) {
        if (state == kFinishing) {
            // The last flight (or the alert) has left, or could not.
            if (!result)
                core->outputSent(result);
            return self.complete(result);
        }
        if (state == kReading) {
            core->inputArrived(bytes, ec);
            result = ec;
        }
        const bool done = !result && core->handshakeStep(type, result);
        core->sendPending();
        if (done || result) {
            state = kFinishing;
            return core->waitForOutput(waiterOf(self));
        }
        state = kReading;
        core->socket().async_read_some(core->inputSpace(), std::move(self));
    }
};

template <typename Handler>
void CTlsStream::async_handshake(handshake_type type, Handler&& handler) {
    boost::asio::async_compose<Handler, void(boost::system::error_code)>(CHandshakeOp(m_pCore, type), handler,
                                                                         m_pCore->socket());
}

template <typename MutableBuffers, typename Handler>
void CTlsStream::async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        CReadOp<MutableBuffers>(m_pCore, buffers), handler, m_pCore->socket());
}

template <typename ConstBuffers, typename Handler>
void CTlsStream::async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        CWriteOp<ConstBuffers>(m_pCore, buffers), handler, m_pCore->socket());
}

}  // namespace hessiancln
