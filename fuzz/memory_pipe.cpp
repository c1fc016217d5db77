#include "memory_pipe.h"

#include <stdexcept>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

CMemoryPipeEnds::CMemoryPipeEnds(const std::uint8_t* data, std::size_t size) {
    // A memory file rather than a pipe: it takes input of any size without a
    // writer thread, and reading it to the end gives 0 as a closed pipe does.
    m_nReadFd = ::memfd_create("fuzz-pipe", MFD_CLOEXEC);
    m_nWriteFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (m_nReadFd < 0 || m_nWriteFd < 0)
        throw std::runtime_error("cannot make the memory pipe ends");
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = ::write(m_nReadFd, data + done, size - done);
        if (written <= 0)
            throw std::runtime_error("cannot fill the memory pipe");
        done += static_cast<std::size_t>(written);
    }
    ::lseek(m_nReadFd, 0, SEEK_SET);
}

CMemoryPipeEnds::~CMemoryPipeEnds() {
    if (m_nReadFd >= 0)
        ::close(m_nReadFd);
    if (m_nWriteFd >= 0)
        ::close(m_nWriteFd);
}

int CMemoryPipeEnds::takeReadEnd() {
    const int fd = m_nReadFd;
    m_nReadFd = -1;
    return fd;
}

int CMemoryPipeEnds::takeWriteEnd() {
    const int fd = m_nWriteFd;
    m_nWriteFd = -1;
    return fd;
}
