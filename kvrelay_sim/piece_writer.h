// A backup piece being written: its data goes straight to a file in the
// store's work area as it arrives, with a running byte count and CRC-32. It is
// invisible to listings; the store makes it visible only at commit, and a
// writer that is dropped uncommitted removes its file.
#pragma once

#include <cstdint>
#include <string>

#include <sys/uio.h>

#include "unique_fd.h"

namespace kvrelay {

class CPieceWriter {
public:
    // Creates the file; throws std::runtime_error when it cannot.
    CPieceWriter(std::int32_t id, std::int32_t setId, const std::string& name, std::int32_t createTime,
                 const std::string& path);
    ~CPieceWriter();
    CPieceWriter(const CPieceWriter&) = delete;
    CPieceWriter& operator=(const CPieceWriter&) = delete;

    // Appends the bytes of the spans in order; `crc` is the CRC-32 of those
    // bytes and `size` their number, which the caller has already computed.
    // Throws std::runtime_error on a write failure; the piece is then
    // unusable and must be discarded.
    void append(const struct iovec* spans, int count, std::uint32_t crc, std::uint64_t size);

    // Gives back the room reserved ahead of the data and, when asked, flushes
    // the data to disk. Called by the store at commit.
    void finish(bool sync);
    // Removes the file (idempotent).
    void discard();

    std::int32_t id() const { return m_nId; }
    std::int32_t setId() const { return m_nSetId; }
    const std::string& name() const { return m_sName; }
    std::int32_t createTime() const { return m_nCreateTime; }
    const std::string& path() const { return m_sPath; }
    std::int64_t bytes() const { return m_nBytes; }
    std::uint32_t crc() const { return m_nCrc; }
    bool broken() const { return m_bBroken; }

private:
    void reserveAhead(std::int64_t end);

    std::int32_t m_nId;
    std::int32_t m_nSetId;
    std::string m_sName;
    std::int32_t m_nCreateTime;
    std::string m_sPath;
    CUniqueFd m_fd;
    std::int64_t m_nBytes = 0;
    std::int64_t m_nReserved = 0;  // file room allocated ahead of the data
    std::uint32_t m_nCrc = 0;
    bool m_bBroken = false;
    bool m_bRemoved = false;
};

}  // namespace kvrelay
