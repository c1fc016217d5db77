#include "session/transfer_buffer_pool.h"

CTransferBufferPool::CBuffer CTransferBufferPool::acquire(std::size_t size) {
    if (!m_vSlots.empty() && m_vSlots.front()->bytes.size() != size)
        m_vSlots.clear();  // a held one stays alive with its holder
    for (const std::shared_ptr<CSlot>& slot : m_vSlots) {
        if (!slot->held.load(std::memory_order_acquire))
            return hold(slot);
    }
    auto slot = std::make_shared<CSlot>(size);
    if (m_vSlots.size() < m_nKept)
        m_vSlots.push_back(slot);
    return hold(slot);
}

CTransferBufferPool::CBuffer CTransferBufferPool::hold(const std::shared_ptr<CSlot>& slot) {
    slot->held.store(true, std::memory_order_relaxed);
    CBuffer buffer;
    buffer.data = &slot->bytes[0];
    buffer.size = slot->bytes.size();
    // The holder keeps the slot alive and frees it for reuse when its last
    // copy goes, on whichever thread that is.
    buffer.holder = std::shared_ptr<const void>(buffer.data, [slot](const void*) {
        slot->held.store(false, std::memory_order_release);
    });
    return buffer;
}
