#include "stream/stream_response_reader.h"

#include "dispatch/invoke_exception.h"
#include "stream/stream_frame.h"

#include <algorithm>

namespace hessiancln {

void CStreamResponseReader::headReceived() {
    if (!CStreamFrame::isResponseHeader(m_aResponseHeader))
        throw invoke_exception() << "Remote side did not send a response back. ("
                                 << CStreamFrame::headerHex(m_aResponseHeader) << ")";
    m_nCurrentResponseId = CStreamFrame::responseId(m_aResponseHeader);
    m_nCurrentResponseLength = CStreamFrame::responseLength(m_aResponseHeader);
    checkResponseLength(m_nCurrentResponseLength);
    m_nResponseTotal = static_cast<std::size_t>(m_nCurrentResponseLength) + frame_format::kCrcSize;
    m_nResponseReceived = 0;
}

void CStreamResponseReader::checkResponseLength(std::int64_t dataLength) {
    // Checked before any arithmetic, so a hostile length allocates nothing.
    if (dataLength < 0)
        throw invoke_exception() << "Failed to allocate " << dataLength + std::int64_t(frame_format::kCrcSize)
                                 << " bytes for data receiving";
    if (dataLength > kMaxResponseLength) {
        const std::uint64_t size = static_cast<std::uint64_t>(dataLength) + frame_format::kCrcSize;
        throw invoke_exception() << "Failed to allocate " << (size + 1023) / 1024 * 1024
                                 << " bytes for data receiving";
    }
}

boost::asio::mutable_buffer CStreamResponseReader::nextStep() {
    const std::size_t received = m_nResponseReceived;
    ensureResponseBuffAllocated(std::min(m_nResponseTotal, received + kResponseReadStep));
    // One read fills what the buffer holds (at least one step).
    m_nStepEnd = std::min(m_nResponseTotal, m_sResponseBuff.capacity());
    // Within the capacity: only bytes beyond the previous size are filled.
    m_sResponseBuff.resize(m_nStepEnd);
    return boost::asio::buffer(&m_sResponseBuff[received], m_nStepEnd - received);
}

void CStreamResponseReader::ensureResponseBuffAllocated(std::size_t size) {
    if (m_sResponseBuff.capacity() >= size)
        return;
    // Before any data: up to the largest response received whole. Later: at
    // most twice what has arrived, so regrowing copies less than the response
    // itself. Never more than the response needs.
    const std::size_t received = m_nResponseReceived;
    const std::size_t trusted = received == 0 ? m_nLargestResponse : 2 * received;
    const std::size_t capacity = (std::min(m_nResponseTotal, std::max(size, trusted)) + 1023) / 1024 * 1024;
    try {
        if (received == 0)
            std::string().swap(m_sResponseBuff);  // nothing to keep, so nothing is copied
        else
            m_sResponseBuff.resize(received);  // only received bytes are carried over
        m_sResponseBuff.reserve(capacity);
    } catch (const std::exception&) {
        throw invoke_exception() << "Failed to allocate " << capacity << " bytes for data receiving";
    }
}

bool CStreamResponseReader::stepReceived() {
    m_nResponseReceived = m_nStepEnd;
    if (m_nResponseReceived < m_nResponseTotal)
        return false;
    m_nLargestResponse = std::max(m_nLargestResponse, m_nResponseTotal);
    return true;
}

std::string& CStreamResponseReader::verifiedData() {
    const std::size_t length = static_cast<std::size_t>(m_nCurrentResponseLength);
    const unsigned char* data = reinterpret_cast<const unsigned char*>(m_sResponseBuff.data());
    const std::uint32_t computed = CStreamFrame::responseChecksum(m_aResponseHeader, data, length);
    const std::uint32_t received = CStreamFrame::storedChecksum(data + length);
    if (computed != received)
        throw invoke_exception() << "Response checksums mismatch: " << static_cast<std::int32_t>(computed)
                                 << " != " << static_cast<std::int32_t>(received);
    m_sResponseBuff.resize(length);
    return m_sResponseBuff;
}

}  // namespace hessiancln
