/*
 * Collects a message as a short list of parts and hands them to the pipe together. Fixed-size
 * fields are copied into m_fieldBytes, while buffers are only pointed to. A field or buffer that
 * does not fit sets m_bRefused, which nothing clears; the chained calls go on, and send then
 * returns -1 before writing. So a caller checks only the result of send.
 */
#include "pipe_message.h"

#include "data_pipe_accessor.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

CPipeMessage& CPipeMessage::oper(unsigned char code) {
    addFieldBytes(&code, sizeof code);
    return *this;
}

CPipeMessage& CPipeMessage::longLong(std::int64_t value) {
    addFieldBytes(&value, sizeof value);
    return *this;
}

CPipeMessage& CPipeMessage::buffer(const void* data, std::int32_t n) {
    if (n < 0) {
        m_bRefused = true;
        return *this;
    }
    // The length is written even when it is 0, so an empty buffer still crosses the pipe as four
    // zero bytes.
    addFieldBytes(&n, sizeof n);
    if (n > 0)
        addPart(data, static_cast<std::size_t>(n), false);
    return *this;
}

CPipeMessage& CPipeMessage::buffer(const struct iovec* spans, int count) {
    std::size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += spans[i].iov_len;
    if (count < 0 || total > static_cast<std::size_t>(INT32_MAX)) {
        m_bRefused = true;
        return *this;
    }
    const std::int32_t n = static_cast<std::int32_t>(total);
    addFieldBytes(&n, sizeof n);
    if (n > 0)
        addSpans(spans, count);
    return *this;
}

int CPipeMessage::send(CDataPipeAccessor& pipe) const {
    if (m_bRefused)
        return -1;
    std::vector<struct iovec> parts;
    parts.reserve(static_cast<std::size_t>(m_nParts) + 64);
    for (int i = 0; i < m_nParts; ++i) {
        const Part& part = m_parts[i];
        if (part.spans != nullptr) {
            for (int k = 0; k < part.spanCount; ++k)
                if (part.spans[k].iov_len > 0)
                    parts.push_back(part.spans[k]);
            continue;
        }
        // iovec has no const pointer, but a gathered write only reads through it.
        const void* data = part.field ? static_cast<const void*>(m_fieldBytes + part.offset) : part.data;
        parts.push_back(iovec{const_cast<void*>(data), part.size});
    }
    // Written in runs of at most IOV_MAX parts; the reader sees one stream.
    int total = 0;
    for (std::size_t first = 0; first < parts.size(); first += IOV_MAX) {
        const std::size_t count = std::min<std::size_t>(parts.size() - first, IOV_MAX);
        const int written = pipe.full_writev(&parts[first], static_cast<int>(count));
        // Runs before this one may already be in the pipe; the caller gets the failing result, not
        // the count so far.
        if (written <= 0)
            return written;
        total += written;
    }
    return total;
}

void CPipeMessage::addFieldBytes(const void* bytes, std::size_t n) {
    // Eight 64-bit values fill the 64 bytes exactly; a ninth would need 72 and is refused.
    if (m_nFieldBytes + n > kMaxFieldBytes) {
        m_bRefused = true;
        return;
    }
    std::memcpy(m_fieldBytes + m_nFieldBytes, bytes, n);
    m_nFieldBytes += n;
    addPart(nullptr, n, true);
}

void CPipeMessage::addSpans(const struct iovec* spans, int count) {
    if (m_nParts == kMaxParts) {
        m_bRefused = true;
        return;
    }
    Part part{false, 0, nullptr, 0};
    part.spans = spans;
    part.spanCount = count;
    m_parts[m_nParts++] = part;
}

void CPipeMessage::addPart(const void* data, std::size_t n, bool field) {
    // Consecutive fields share one part.
    if (field && m_nParts > 0 && m_parts[m_nParts - 1].field) {
        // Right because field bytes are stored back to back: an operation, a count and a buffer
        // length make one part of 1 + 8 + 4 = 13 bytes.
        m_parts[m_nParts - 1].size += n;
        return;
    }
    if (m_nParts == kMaxParts) {
        m_bRefused = true;
        return;
    }
    // addFieldBytes has already advanced m_nFieldBytes, so the new field starts n bytes back: an
    // 8-byte value stored after 13 earlier bytes has offset 21 - 8 = 13.
    m_parts[m_nParts++] = Part{field, field ? m_nFieldBytes - n : 0, data, n};
}
