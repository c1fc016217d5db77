// Finds the block argument of a "SendMoreData" call before the call is
// served, and checksums each of its spans once: the frame's CRC-32 check and
// the piece's running CRC-32 are then both put together from those sums, so
// the block is read by the CPU once instead of twice. Never throws: a body it
// cannot read simply has no preview and is served the ordinary way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/uio.h>

namespace kvrelay {

struct CBinaryPreview {
    bool m_bFound = false;
    const void* m_pStart = nullptr;  // where the binary value begins in the body
    const void* m_pEnd = nullptr;    // just after it
    std::vector<struct iovec> m_spans;
    std::vector<std::uint32_t> m_crcs;  // CRC-32 of each span
    std::uint32_t m_nCrc = 0;           // CRC-32 of all spans in order
    std::uint64_t m_nSize = 0;
};

// Fills `preview` when the body is a "SendMoreData" call with a well-formed
// binary first argument.
void previewBinaryArgument(const void* body, unsigned int len, CBinaryPreview& preview);

// CRC-32 of `size` bytes at `data`, reusing the sums of the preview's spans,
// which must lie inside those bytes.
std::uint32_t crc32WithSpans(const unsigned char* data, std::size_t size, const CBinaryPreview& preview);

}  // namespace kvrelay
