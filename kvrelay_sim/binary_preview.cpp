/*
 * Recognises a SendMoreData call body, records where its binary value lies and sums each span on
 * its own. crc32WithSpans then builds the checksum of a larger buffer around that body, reading
 * just the bytes between the spans and combining in the stored sums. The spans are pointers into
 * the caller's memory, so the body must stay in place for as long as the preview is used.
 */
#include "binary_preview.h"

#include <string>

#include "binary_spans.h"
#include "crc32.h"
#include "frame_codec.h"
#include "hessian_serialize.h"

namespace kvrelay {

void previewBinaryArgument(const void* body, unsigned int len, CBinaryPreview& preview) {
    // Stays false until the sums are complete, so a reused preview whose body is rejected halfway
    // is not taken for a valid one.
    preview.m_bFound = false;
    try {
        std::string method;
        const void* p = body;
        unsigned int n = len;
        hessianser::read_remote_call_start(method, p, n);
        if (method != "SendMoreData")
            return;
        preview.m_pStart = p;
        readBinarySpans(preview.m_spans, p, n);
        preview.m_pEnd = p;
    } catch (const std::exception&) {
        return;  // served the ordinary way, which reports the fault
    }
    preview.m_crcs.clear();
    preview.m_nCrc = 0;
    preview.m_nSize = 0;
    for (const struct iovec& span : preview.m_spans) {
        const std::uint32_t crc = CCrc32::update(0, span.iov_base, span.iov_len);
        preview.m_crcs.push_back(crc);
        preview.m_nCrc = crc32Combine(preview.m_nCrc, crc, span.iov_len);
        preview.m_nSize += span.iov_len;
    }
    preview.m_bFound = true;
}

std::uint32_t crc32WithSpans(const unsigned char* data, std::size_t size, const CBinaryPreview& preview) {
    if (!preview.m_bFound)
        return CCrc32::update(0, data, size);
    std::uint32_t crc = 0;
    const unsigned char* at = data;
    for (std::size_t i = 0; i < preview.m_spans.size(); ++i) {
        const unsigned char* span = static_cast<const unsigned char*>(preview.m_spans[i].iov_base);
        // Covers the gap before the span. For 10 bytes with a span of 3 at offset 4, bytes 0-3 are
        // read here, the span's stored sum is combined in, and bytes 7-9 are read by the final
        // update.
        crc = CCrc32::update(crc, at, static_cast<std::size_t>(span - at));
        crc = crc32Combine(crc, preview.m_crcs[i], preview.m_spans[i].iov_len);
        at = span + preview.m_spans[i].iov_len;
    }
    return CCrc32::update(crc, at, static_cast<std::size_t>(data + size - at));
}

}  // namespace kvrelay
