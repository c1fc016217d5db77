#include "pipe_message.h"

#include "data_pipe_accessor.h"

#include <cstring>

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
    addFieldBytes(&n, sizeof n);
    if (n > 0)
        addPart(data, static_cast<std::size_t>(n), false);
    return *this;
}

int CPipeMessage::send(CDataPipeAccessor& pipe) const {
    if (m_bRefused)
        return -1;
    struct iovec parts[kMaxParts];
    for (int i = 0; i < m_nParts; ++i) {
        const Part& part = m_parts[i];
        parts[i].iov_base = const_cast<void*>(part.field ? static_cast<const void*>(m_fieldBytes + part.offset)
                                                         : part.data);
        parts[i].iov_len = part.size;
    }
    return pipe.full_writev(parts, m_nParts);
}

void CPipeMessage::addFieldBytes(const void* bytes, std::size_t n) {
    if (m_nFieldBytes + n > kMaxFieldBytes) {
        m_bRefused = true;
        return;
    }
    std::memcpy(m_fieldBytes + m_nFieldBytes, bytes, n);
    m_nFieldBytes += n;
    addPart(nullptr, n, true);
}

void CPipeMessage::addPart(const void* data, std::size_t n, bool field) {
    // Consecutive fields share one part.
    if (field && m_nParts > 0 && m_parts[m_nParts - 1].field) {
        m_parts[m_nParts - 1].size += n;
        return;
    }
    if (m_nParts == kMaxParts) {
        m_bRefused = true;
        return;
    }
    m_parts[m_nParts++] = Part{field, field ? m_nFieldBytes - n : 0, data, n};
}
