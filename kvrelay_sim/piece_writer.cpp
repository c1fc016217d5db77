/*
 * Streams one piece into its own file while keeping a byte count and a CRC that cover only fully
 * written appends. Each append() first reserves disk room, then writes at an explicit offset until
 * all bytes are out. finish() closes the file and so marks it as no longer the writer's to delete;
 * until then the destructor or discard() removes it.
 */
#include "piece_writer.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include "frame_codec.h"

namespace kvrelay {

namespace {
// Allocating file room in large steps ahead of the data keeps block
// allocation off the per-block path (several times faster on ext4).
const std::int64_t kReserveStep = 64ll << 20;
}  // namespace

CPieceWriter::CPieceWriter(std::int32_t id, std::int32_t setId, const std::string& name, std::int32_t createTime,
                           const std::string& path)
    : m_nId(id), m_nSetId(setId), m_sName(name), m_nCreateTime(createTime), m_sPath(path) {
    // O_EXCL makes a file that already exists an error instead of overwriting it.
    m_fd = CUniqueFd(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
    if (!m_fd.valid())
        throw std::runtime_error("cannot create piece file '" + path + "': " + std::strerror(errno));
}

CPieceWriter::~CPieceWriter() {
    // After finish() the handle is invalid, so a committed piece is left alone.
    if (!m_bRemoved && m_fd.valid())
        discard();
}

void CPieceWriter::reserveAhead(std::int64_t end) {
    if (end <= m_nReserved)
        return;
    // Best effort: file systems without fallocate simply allocate on write.
    const std::int64_t reserveTo = end + kReserveStep;
    // A first append of 6 bytes reserves up to 67108870; later ones make no call until they pass
    // that end. KEEP_SIZE leaves the visible length alone. After a failure INT64_MAX stops further
    // attempts.
    if (::fallocate(m_fd.get(), FALLOC_FL_KEEP_SIZE, m_nReserved, reserveTo - m_nReserved) == 0)
        m_nReserved = reserveTo;
    else
        m_nReserved = INT64_MAX;
}

// The size must equal the sum of the span lengths, since it decides when the loop ends.
void CPieceWriter::append(const struct iovec* spans, int count, std::uint32_t crc, std::uint64_t size) {
    if (m_bBroken || !m_fd.valid())
        throw std::runtime_error("piece file is not writable");
    const std::int64_t total = static_cast<std::int64_t>(size);
    reserveAhead(m_nBytes + total);

    // pwritev may write less than asked; continue from where it stopped.
    std::int64_t done = 0;
    int first = 0;
    std::size_t skip = 0;
    while (done < total) {
        // At most 64 spans go out per call; longer lists take further rounds.
        struct iovec local[64];
        int n = 0;
        for (int i = first; i < count && n < 64; ++i, ++n) {
            local[n] = spans[i];
            if (i == first) {
                local[n].iov_base = static_cast<char*>(local[n].iov_base) + skip;
                local[n].iov_len -= skip;
            }
        }
        ssize_t written = ::pwritev(m_fd.get(), local, n, m_nBytes + done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            m_bBroken = true;
            throw std::runtime_error(std::string("cannot write piece data: ") +
                                     (written < 0 ? std::strerror(errno) : "no progress"));
        }
        done += written;
        // With spans of 4 and 6 bytes and 5 written, the first span is used up and skip becomes 1,
        // so the next round starts at the second byte of the second span.
        std::size_t left = static_cast<std::size_t>(written) + skip;
        while (first < count && left >= spans[first].iov_len) {
            left -= spans[first].iov_len;
            ++first;
        }
        skip = left;
    }
    m_nBytes += total;
    m_nCrc = crc32Combine(m_nCrc, crc, size);
}

void CPieceWriter::finish(bool sync) {
    if (m_nReserved > m_nBytes && m_nReserved != INT64_MAX)
        (void)::ftruncate(m_fd.get(), m_nBytes);  // drops the room reserved past the end
    // On failure the file stays open, so the writer still owns it and can discard it.
    if (sync && ::fdatasync(m_fd.get()) != 0)
        throw std::runtime_error(std::string("cannot flush piece data: ") + std::strerror(errno));
    m_fd.reset();
}

void CPieceWriter::discard() {
    m_fd.reset();
    if (!m_bRemoved)
        ::unlink(m_sPath.c_str());
    m_bRemoved = true;
}

}  // namespace kvrelay
