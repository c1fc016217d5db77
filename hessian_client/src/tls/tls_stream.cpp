#include "tls/tls_stream.h"

#include "tls/whole_buffer.h"

#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <stdexcept>

#include <openssl/err.h>

namespace hessiancln {

namespace {

// Unread ciphertext is moved to the front of the input buffer when less than
// a whole record fits behind it.
const std::size_t kMinInputRoom = 17 * 1024;

}  // namespace

// ---- the stream ---------------------------------------------------------------

CTlsStream::CTlsStream(next_layer_type socket, boost::asio::ssl::context& context)
    : m_pCore(std::make_shared<CCore>(std::move(socket), context)) {}

CTlsStream::~CTlsStream() {
    // Records still being written keep the state alive; closing the socket
    // ends them, as destroying a socket would.
    if (m_pCore) {
        boost::system::error_code ignored;
        m_pCore->socket().close(ignored);
    }
}

void CTlsStream::sendCloseNotify() { m_pCore->sendCloseNotify(); }

boost::system::error_code CTlsStream::handshake(handshake_type type) {
    for (;;) {
        boost::system::error_code ec;
        const bool done = m_pCore->handshakeStep(type, ec);
        boost::system::error_code sendError;
        m_pCore->sendPendingBlocking(sendError);  // the next flight, or the alert of a failure
        if (ec || sendError)
            return ec ? ec : sendError;
        if (done)
            return ec;
        const std::size_t bytes = m_pCore->socket().read_some(m_pCore->inputSpace(), ec);
        m_pCore->inputArrived(bytes, ec);
        if (ec)
            return ec;
    }
}

// ---- shared state ---------------------------------------------------------------

CTlsStream::CCore::CCore(next_layer_type socket, boost::asio::ssl::context& context)
    : m_socket(std::move(socket)), m_pInput(new char[kInputBytes]) {
    m_pSsl = SSL_new(context.native_handle());
    BIO* input = m_pSsl ? BIO_new(bioMethod()) : nullptr;
    BIO* output = input ? BIO_new(bioMethod()) : nullptr;
    if (!output) {
        BIO_free(input);
        SSL_free(m_pSsl);
        throw std::runtime_error("cannot create a TLS stream");
    }
    for (BIO* bio : {input, output}) {
        BIO_set_data(bio, this);
        BIO_set_init(bio, 1);
    }
    SSL_set_bio(m_pSsl, input, output);  // the SSL object owns both from here
}

CTlsStream::CCore::~CCore() { SSL_free(m_pSsl); }

BIO_METHOD* CTlsStream::CCore::bioMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vqk TLS stream buffers");
        if (m) {
            BIO_meth_set_write(m, &CCore::bioWrite);
            BIO_meth_set_read(m, &CCore::bioRead);
            BIO_meth_set_ctrl(m, &CCore::bioCtrl);
        }
        return m;
    }();
    return method;
}

int CTlsStream::CCore::bioWrite(BIO* bio, const char* data, int size) {
    CCore* core = static_cast<CCore*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (size <= 0)
        return 0;
    core->m_sPending.append(data, static_cast<std::size_t>(size));
    core->m_nMade += static_cast<std::uint64_t>(size);
    return size;
}

int CTlsStream::CCore::bioRead(BIO* bio, char* data, int size) {
    CCore* core = static_cast<CCore*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const std::size_t available = core->m_nInEnd - core->m_nInStart;
    if (available == 0 || size <= 0) {
        // The end of the socket's data is told by the operations, not here.
        BIO_set_retry_read(bio);
        return -1;
    }
    const std::size_t n = std::min(available, static_cast<std::size_t>(size));
    std::memcpy(data, core->m_pInput.get() + core->m_nInStart, n);
    core->m_nInStart += n;
    return static_cast<int>(n);
}

long CTlsStream::CCore::bioCtrl(BIO* bio, int command, long, void*) {
    const CCore* core = static_cast<const CCore*>(BIO_get_data(bio));
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;  // output is handed on as it is made
    case BIO_CTRL_PENDING:
        return static_cast<long>(core->m_nInEnd - core->m_nInStart);
    default:
        return 0;
    }
}

boost::system::error_code CTlsStream::CCore::sslError(int result) const {
    const int kind = SSL_get_error(m_pSsl, result);
    const unsigned long queued = ERR_get_error();
    if (kind == SSL_ERROR_ZERO_RETURN)
        return boost::asio::error::eof;  // the peer's close_notify
    if (queued != 0)
        return boost::system::error_code(static_cast<int>(queued), boost::asio::error::get_ssl_category());
    return boost::asio::ssl::error::stream_truncated;
}

bool CTlsStream::CCore::handshakeStep(handshake_type type, boost::system::error_code& ec) {
    if (!m_bRoleSet) {
        // Once only: setting the role starts the handshake afresh.
        m_bRoleSet = true;
        if (type == boost::asio::ssl::stream_base::client)
            SSL_set_connect_state(m_pSsl);
        else
            SSL_set_accept_state(m_pSsl);
    }
    ERR_clear_error();
    const int result = SSL_do_handshake(m_pSsl);
    if (result == 1)
        return true;
    if (SSL_get_error(m_pSsl, result) != SSL_ERROR_WANT_READ)
        ec = sslError(result);
    return false;
}

std::size_t CTlsStream::CCore::readPlain(void* data, std::size_t size, boost::system::error_code& ec) {
    if (m_readError) {
        ec = m_readError;
        return 0;
    }
    std::size_t total = 0;
    while (total < size) {
        std::size_t n = 0;
        ERR_clear_error();
        const int result = SSL_read_ex(m_pSsl, static_cast<char*>(data) + total, size - total, &n);
        if (result == 1) {
            total += n;
            continue;
        }
        if (SSL_get_error(m_pSsl, result) == SSL_ERROR_WANT_READ)
            break;
        // A failure after some bytes is kept for the next read: the SSL
        // object would only fail again without saying why.
        if (total == 0)
            ec = sslError(result);
        else
            m_readError = sslError(result);
        break;
    }
    return total;
}

void CTlsStream::CCore::writePlain(const void* data, std::size_t size, boost::system::error_code& ec) {
    if (m_sendError) {
        ec = m_sendError;
        return;
    }
    std::size_t written = 0;
    ERR_clear_error();
    const int result = SSL_write_ex(m_pSsl, data, size, &written);
    if (result != 1)
        ec = sslError(result);
    else if (written != size)
        ec = boost::asio::error::fault;  // cannot happen without partial writes
}

boost::asio::mutable_buffer CTlsStream::CCore::inputSpace() {
    if (m_nInStart == m_nInEnd) {
        m_nInStart = m_nInEnd = 0;
    } else if (kInputBytes - m_nInEnd < kMinInputRoom) {
        std::memmove(m_pInput.get(), m_pInput.get() + m_nInStart, m_nInEnd - m_nInStart);
        m_nInEnd -= m_nInStart;
        m_nInStart = 0;
    }
    return boost::asio::buffer(m_pInput.get() + m_nInEnd, kInputBytes - m_nInEnd);
}

void CTlsStream::CCore::inputArrived(std::size_t bytes, boost::system::error_code& ec) {
    m_nInEnd += bytes;
    if (ec == boost::asio::error::eof) {
        // Only reached when the records so far are used up: a peer that
        // ended after its close_notify is seen by the read itself.
        ec = (SSL_get_shutdown(m_pSsl) & SSL_RECEIVED_SHUTDOWN) ? boost::system::error_code(boost::asio::error::eof)
                                                                : boost::asio::ssl::error::stream_truncated;
    }
}

void CTlsStream::CCore::sendPending() {
    if (m_bSending || m_sPending.empty() || m_sendError)
        return;
    m_sSending.clear();
    m_sSending.swap(m_sPending);  // the buffers trade places; neither is copied
    m_bSending = true;
    std::shared_ptr<CCore> self = shared_from_this();
    boost::asio::async_write(m_socket, boost::asio::buffer(m_sSending), CWholeBuffer(),
                             [self](const boost::system::error_code& ec, std::size_t bytes) { self->sent(ec, bytes); });
}

void CTlsStream::CCore::sent(const boost::system::error_code& ec, std::size_t bytes) {
    m_bSending = false;
    m_nSent += bytes;
    if (ec)
        m_sendError = ec;
    else
        sendPending();
    if (m_pWaiter && (m_sendError || m_nSent >= m_nWaitFor)) {
        std::unique_ptr<CWaiter> waiter = std::move(m_pWaiter);
        waiter->resume();
    }
}

bool CTlsStream::CCore::outputSent(boost::system::error_code& ec) const {
    ec = m_sendError;
    return !ec && m_nSent >= m_nMade;
}

void CTlsStream::CCore::waitForOutput(std::unique_ptr<CWaiter> waiter) {
    m_nWaitFor = m_nMade;
    if (m_sendError || m_nSent >= m_nWaitFor) {
        boost::asio::post(m_socket.get_executor(), [w = std::shared_ptr<CWaiter>(std::move(waiter))]() { w->resume(); });
        return;
    }
    m_pWaiter = std::move(waiter);
}

void CTlsStream::CCore::sendCloseNotify() {
    // Never after a failure (OpenSSL must not shut a failed stream down) nor
    // while records are being written, which the alert would cut into.
    if (m_bSending || m_sendError || !m_socket.is_open() || !SSL_is_init_finished(m_pSsl))
        return;
    ERR_clear_error();
    if (SSL_shutdown(m_pSsl) < 0) {
        ERR_clear_error();
        return;
    }
    // One try without waiting: a peer that takes nothing gets nothing.
    boost::system::error_code ignored;
    m_socket.non_blocking(true, ignored);
    if (!ignored)
        m_socket.send(boost::asio::buffer(m_sPending), 0, ignored);
    m_nSent += m_sPending.size();
    m_sPending.clear();
}

void CTlsStream::CCore::sendPendingBlocking(boost::system::error_code& ec) {
    if (m_sPending.empty())
        return;
    const std::size_t bytes = boost::asio::write(m_socket, boost::asio::buffer(m_sPending), CWholeBuffer(), ec);
    m_nSent += bytes;
    m_sPending.clear();
}

}  // namespace hessiancln
