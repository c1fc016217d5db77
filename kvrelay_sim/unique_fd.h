// Owner of one POSIX file descriptor, closed when the owner goes away. Never
// shares the descriptor: it moves, it does not copy.
#pragma once

#include <unistd.h>

namespace kvrelay {

class CUniqueFd {
public:
    CUniqueFd() = default;
    explicit CUniqueFd(int fd) : m_nFd(fd) {}
    ~CUniqueFd() { reset(); }
    CUniqueFd(CUniqueFd&& other) noexcept : m_nFd(other.release()) {}
    CUniqueFd& operator=(CUniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            m_nFd = other.release();
        }
        return *this;
    }
    CUniqueFd(const CUniqueFd&) = delete;
    CUniqueFd& operator=(const CUniqueFd&) = delete;

    int get() const { return m_nFd; }
    bool valid() const { return m_nFd >= 0; }
    int release() {
        int fd = m_nFd;
        m_nFd = -1;
        return fd;
    }
    void reset() {
        if (m_nFd >= 0)
            ::close(m_nFd);
        m_nFd = -1;
    }

private:
    int m_nFd = -1;
};

}  // namespace kvrelay
