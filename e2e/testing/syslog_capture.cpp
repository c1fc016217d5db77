/*
 * Binds a datagram socket at the log path and collects what arrives in a background thread until
 * the object is destroyed. The descriptor doubles as the availability flag, so it is set only once
 * the bind has succeeded, and before the thread that polls it starts. The mutex guards the message
 * list, which that thread and the callers share.
 */
#include "syslog_capture.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vqk_e2e {

CSyslogCapture::CSyslogCapture(const std::string& socketPath) : m_sPath(socketPath) {
    struct stat st;
    if (::lstat(socketPath.c_str(), &st) == 0) {
        m_sWhy = socketPath + " exists (a system log daemon owns it), so the messages cannot be read here";
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path of exactly the array's size is refused too, because strcpy also writes the
    // terminating null.
    if (socketPath.size() >= sizeof address.sun_path) {
        m_sWhy = "socket path too long";
        return;
    }
    std::strcpy(address.sun_path, socketPath.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        m_sWhy = "cannot create " + socketPath + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return;
    }
    ::chmod(socketPath.c_str(), 0666);
    m_nSocket = fd;
    m_thread = std::thread([this] { receive(); });
}

CSyslogCapture::~CSyslogCapture() {
    if (m_nSocket < 0)
        return;
    // The thread looks at this flag between polls of at most 50 ms, and it must be joined before
    // the descriptor it uses is closed.
    m_bStop = true;
    m_thread.join();
    ::unlink(m_sPath.c_str());
    ::close(m_nSocket);
}

std::vector<std::string> CSyslogCapture::messages() const {
    CMutexLock lock(m_mutex);
    return m_messages;
}

void CSyslogCapture::receive() {
    char buffer[8192];
    while (!m_bStop) {
        pollfd p{m_nSocket, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(m_nSocket, buffer, sizeof buffer, 0);
        if (n > 0) {
            CMutexLock lock(m_mutex);
            m_messages.emplace_back(buffer, static_cast<std::size_t>(n));
        }
    }
}

}  // namespace vqk_e2e
