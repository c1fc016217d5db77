#include "binary_spans.h"

#include <cerrno>

#include <unistd.h>

#include "hessian_serialize.h"

namespace kvrelay {

namespace {
const std::size_t kChunk = 0x7FFF;
}

void readBinarySpans(std::vector<struct iovec>& spans, const void*& data, unsigned int& len) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    unsigned int left = len;
    spans.clear();
    for (;;) {
        if (left <= 2)
            throw hessianser::serialize_exception("Data stream truncated (too short for block header)");
        bool last;
        if (p[0] == 'B')
            last = true;
        else if (p[0] == 'b')
            last = false;
        else
            throw hessianser::serialize_exception("Invalid data stream part - unexpected data block type");
        const unsigned int length = (static_cast<unsigned int>(p[1]) << 8) | p[2];
        if (left < length + 3)
            throw hessianser::serialize_exception("Data stream truncated (block contents truncated)");
        if (length > 0)
            spans.push_back(iovec{const_cast<unsigned char*>(p + 3), length});
        p += length + 3;
        left -= length + 3;
        if (last)
            break;
    }
    data = p;
    len = left;
}

bool appendBinaryFromFile(int fd, off_t offset, std::size_t count, std::string& out) {
    const std::size_t start = out.size();
    const std::size_t chunks = count == 0 ? 1 : (count + kChunk - 1) / kChunk;
    out.resize(start + count + 3 * chunks);
    char* base = &out[start];

    // Chunk headers first, then one vectored read fills the gaps between them.
    std::vector<struct iovec> spans;
    spans.reserve(chunks);
    std::size_t remaining = count;
    char* p = base;
    for (std::size_t i = 0; i < chunks; ++i) {
        const std::size_t n = remaining > kChunk ? kChunk : remaining;
        remaining -= n;
        p[0] = remaining > 0 ? 'b' : 'B';
        p[1] = static_cast<char>((n >> 8) & 0xFF);
        p[2] = static_cast<char>(n & 0xFF);
        if (n > 0)
            spans.push_back(iovec{p + 3, n});
        p += n + 3;
    }

    std::size_t first = 0;
    off_t at = offset;
    while (first < spans.size()) {
        const int batch = static_cast<int>(std::min<std::size_t>(spans.size() - first, 512));
        ssize_t got = ::preadv(fd, &spans[first], batch, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            out.resize(start);
            return false;
        }
        at += got;
        std::size_t used = static_cast<std::size_t>(got);
        while (first < spans.size() && used >= spans[first].iov_len) {
            used -= spans[first].iov_len;
            ++first;
        }
        if (used > 0) {
            spans[first].iov_base = static_cast<char*>(spans[first].iov_base) + used;
            spans[first].iov_len -= used;
        }
    }
    return true;
}

}  // namespace kvrelay
