// Pipe ends for a pipe reader fed from memory: the read end gives the bytes
// in order and then end of file, as a pipe whose writer wrote them and closed
// its end; the write end takes any amount and keeps nothing. Fuzz code only.
#pragma once

#include <cstddef>
#include <cstdint>

class CMemoryPipeEnds {
public:
    // Throws std::runtime_error when the descriptors cannot be made.
    CMemoryPipeEnds(const std::uint8_t* data, std::size_t size);
    // Closes the ends not taken.
    ~CMemoryPipeEnds();
    CMemoryPipeEnds(const CMemoryPipeEnds&) = delete;
    CMemoryPipeEnds& operator=(const CMemoryPipeEnds&) = delete;

    // Hands a descriptor over to its new owner (a CDataPipeAccessor).
    int takeReadEnd();
    int takeWriteEnd();

private:
    int m_nReadFd = -1;
    int m_nWriteFd = -1;
};
