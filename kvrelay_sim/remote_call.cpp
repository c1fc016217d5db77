/*
 * Reads the arguments of one remote call from its request buffer, in the order they were sent.
 * Each read moves the shared position and remaining length forward and adds a printable form of
 * the value to a text, which describe() returns with the method name for logging. Callers must
 * therefore read in wire order and finish with endArguments().
 */
#include "remote_call.h"

#include <cstdio>
#include <list>

#include "call_fault.h"
#include "call_log.h"
#include "crc32.h"
#include "frame_codec.h"
#include "hessian_serialize.h"
#include "utf8_repair.h"

#include "binary_spans.h"

namespace kvrelay {

CRemoteCall::CRemoteCall(const std::string& baseUrl, const std::string& path, const std::string& method,
                         const void* data, unsigned int len, std::string& out, const CBinaryPreview* preview)
    : m_sBaseUrl(baseUrl),
      m_sPath(path),
      m_sMethod(method),
      m_pData(data),
      m_nLen(len),
      m_out(out),
      m_pPreview(preview) {}

void CRemoteCall::note(const std::string& text) {
    if (!m_sArgs.empty())
        m_sArgs += ", ";
    m_sArgs += text;
}

std::string CRemoteCall::readString() {
    std::string value;
    hessianser::read_string(value, m_pData, m_nLen);
    // Names are stored and listed again later: kept as the UTF-8 they are
    // sent back as.
    value = hessianser::utf8_repaired(value);
    note(quoteForLog(value));
    return value;
}

// Notes a fixed mask instead of the value, so the secret does not reach the text of describe().
// Unlike readString() it returns the characters without UTF-8 repair.
std::string CRemoteCall::readSecret() {
    std::string value;
    hessianser::read_string(value, m_pData, m_nLen);
    note("\"***\"");
    return value;
}

std::int32_t CRemoteCall::readInt32() {
    std::int32_t value = 0;
    hessianser::read_int32(value, m_pData, m_nLen);
    note(std::to_string(value));
    return value;
}

std::int64_t CRemoteCall::readInt64() {
    std::int64_t value = 0;
    hessianser::read_int64(value, m_pData, m_nLen);
    note(std::to_string(value));
    return value;
}

std::vector<std::int32_t> CRemoteCall::readIds() {
    // A list node costs several times its 5 wire bytes: refuse a list that
    // could not be a real catalogue before building it.
    const unsigned int kMaxIds = 1000000;
    // Tests all the bytes left in the call, not just the list: above 5000064 it refuses before any
    // node is allocated.
    if (m_nLen > 5 * kMaxIds + 64)
        throw call_fault("ProtocolException", "Too many file ids in one call (at most " + std::to_string(kMaxIds) + ")");
    std::list<std::int32_t> ids;
    hessianser::read_list(ids, m_pData, m_nLen, [](std::int32_t& v, const void*& d, unsigned int& n) {
        hessianser::read_int32(v, d, n);
    });
    std::string text = "[";
    // The text is longer than its opening bracket from the second id on, so 3 and 5 give "[3,5]"
    // and no ids give "[]".
    for (std::int32_t id : ids)
        text += (text.size() > 1 ? "," : "") + std::to_string(id);
    note(text + "]");
    return std::vector<std::int32_t>(ids.begin(), ids.end());
}

// The returned reference is to a member that the next readBinary() overwrites.
const std::vector<struct iovec>& CRemoteCall::readBinary(std::uint32_t& crc, std::uint64_t& size) {
    // The preview is used only if it begins exactly at the current position. Its spans, CRC and
    // size then save a second pass over the data, and the position jumps to its end. Otherwise the
    // spans are read and summed here.
    if (m_pPreview && m_pPreview->m_bFound && m_pPreview->m_pStart == m_pData) {
        m_spans = m_pPreview->m_spans;
        crc = m_pPreview->m_nCrc;
        size = m_pPreview->m_nSize;
        m_nLen -= static_cast<unsigned int>(static_cast<const char*>(m_pPreview->m_pEnd) -
                                            static_cast<const char*>(m_pData));
        m_pData = m_pPreview->m_pEnd;
    } else {
        readBinarySpans(m_spans, m_pData, m_nLen);
        crc = 0;
        size = 0;
        for (const struct iovec& span : m_spans) {
            crc = CCrc32::update(crc, span.iov_base, span.iov_len);
            size += span.iov_len;
        }
    }
    // The longest text has 46 characters, with 20 digits of length and 8 of CRC, so it fits.
    char text[64];
    std::snprintf(text, sizeof text, "binary(len=%llu, crc=%08X)", static_cast<unsigned long long>(size), crc);
    note(text);
    return m_spans;
}

void CRemoteCall::endArguments() { hessianser::read_remote_call_end(m_pData, m_nLen); }

// Shows only the arguments read so far; one whose read threw is missing.
std::string CRemoteCall::describe() const { return m_sMethod + "(" + m_sArgs + ")"; }

}  // namespace kvrelay
