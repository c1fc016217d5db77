/*
 * Serves fuzzed bytes to a client over real loopback TCP, one connection after another on a
 * private thread. For each accepted connection, serve copies the current answer under the mutex,
 * and answer sends it, ends the sending side and drains the client. setAnswer therefore has to run
 * before the client connects. The answer and the stop flag are the state both threads touch while
 * running; the descriptor and port are written before the thread starts.
 */
#include "loopback_responder.h"

#include "hessian_serialize.h"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

CLoopbackResponder::CLoopbackResponder() {
    m_nListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_nListenFd < 0 || ::bind(m_nListenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_nListenFd, 16) != 0 ||
        ::getsockname(m_nListenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on a loopback port");
    // The port was left 0 for bind to choose one, and getsockname has written the chosen one back.
    m_nPort = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

CLoopbackResponder::~CLoopbackResponder() {
    {
        // The flag goes up before the shutdown, so the accept that fails finds it set and serve
        // returns.
        CMutexLock lock(m_mtx);
        m_bStopping = true;
    }
    ::shutdown(m_nListenFd, SHUT_RDWR);  // wakes the thread from accept
    // Joined before the close, so the thread never calls accept on a closed, perhaps reused,
    // descriptor.
    m_thread.join();
    ::close(m_nListenFd);
}

void CLoopbackResponder::setAnswer(const std::string& bytes) {
    CMutexLock lock(m_mtx);
    m_sAnswer = bytes;
}

void CLoopbackResponder::serve() {
    for (;;) {
        const int connection = ::accept4(m_nListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        std::string bytes;
        {
            // Copied so that the lock is not held during a slow send.
            CMutexLock lock(m_mtx);
            if (m_bStopping) {
                if (connection >= 0)
                    ::close(connection);
                return;
            }
            bytes = m_sAnswer;
        }
        if (connection >= 0)
            answer(connection, bytes);
    }
}

void CLoopbackResponder::answer(int connection, const std::string& bytes) {
    const int on = 1;  // the answer goes out at once, not after the client's next acknowledgement
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // With MSG_NOSIGNAL a client that has already closed gives an error here, not a SIGPIPE
        // that ends the process.
        const ssize_t n = ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(connection, SHUT_WR);
    // Drain until the client closes (or stays silent for long: a client
    // that waits for more than it was sent has then had its end of file).
    char sink[16384];
    for (;;) {
        pollfd ready{connection, POLLIN, 0};
        if (::poll(&ready, 1, 5000) <= 0)
            break;
        if (::recv(connection, sink, sizeof sink, 0) <= 0)
            break;
    }
    ::close(connection);
}

std::string CLoopbackResponder::sessionUrl() const {
    return "http://127.0.0.1:" + std::to_string(m_nPort) + "/sbt/session/1";
}

std::string CLoopbackResponder::keepAliveCall() {
    std::string body;
    hessianser::write_remote_call_start("keepAlive", body);
    hessianser::write_remote_call_end(body);
    return body;
}
