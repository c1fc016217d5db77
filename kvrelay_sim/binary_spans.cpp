/*
 * Walks or lays out the chunks of a Hessian binary value without passing the payload through a
 * buffer of its own. Reading yields pointers into the input, so they are valid only while that
 * input is. Writing sizes the reply first, places the chunk heads, and lets preadv fill the gaps
 * between them.
 */
#include "binary_spans.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "binary_chunks.h"

namespace kvrelay {

void readBinarySpans(std::vector<struct iovec>& spans, const void*& data, unsigned int& len) {
    spans.clear();
    hessianser::CBinarySpan payload;
    for (hessianser::CBinaryChunkWalker walker(data, len); walker.next(payload);) {
        // An empty chunk, such as the single one of an empty value, adds no span.
        if (payload.m_nLength > 0)
            spans.push_back(iovec{const_cast<char*>(payload.m_pData), payload.m_nLength});
    }
}

bool appendBinaryFromFile(int fd, off_t offset, std::size_t count, std::string& out) {
    const std::size_t start = out.size();
    const hessianser::CBinaryChunkPlan plan(count);
    out.resize(start + plan.encodedSize());
    // Taken after the resize, which may move the string; the string must not grow again while the
    // spans point into it.
    char* base = &out[start];

    // Chunk heads first, then one vectored read fills the gaps between them.
    std::vector<struct iovec> spans;
    spans.reserve(plan.chunkCount());
    for (std::size_t i = 0; i < plan.chunkCount(); ++i) {
        const hessianser::CBinaryChunk chunk = plan.chunk(i);
        char* head = base + chunk.m_nEncodedOffset;
        std::memcpy(head, chunk.m_head, hessianser::kBinaryChunkHeadSize);
        if (chunk.m_nLength > 0)
            spans.push_back(iovec{head + hessianser::kBinaryChunkHeadSize, chunk.m_nLength});
    }

    std::size_t first = 0;
    off_t at = offset;
    while (first < spans.size()) {
        // Keeps each batch below the limit on vectors that preadv accepts in one call, 1024 on
        // Linux.
        const int batch = static_cast<int>(std::min<std::size_t>(spans.size() - first, 512));
        ssize_t got = ::preadv(fd, &spans[first], batch, at);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before the spans were full, so the partly filled value is
        // dropped.
        if (got <= 0) {
            out.resize(start);
            return false;
        }
        at += got;
        std::size_t used = static_cast<std::size_t>(got);
        // A read may stop inside a span. With spans of 100 and 100 bytes and 130 read, the first
        // is passed, and the second is left with 70 bytes starting 30 further on.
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
