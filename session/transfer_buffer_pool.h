// The transfer buffers of a backup: a block is read into one and sent from
// it without a copy, so it stays there until its frame has left; the next
// block goes into another buffer. A few buffers are kept and handed out again
// once nothing holds them. Used by the caller's thread only; a buffer is let
// go by whichever thread drops its last holder.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class CTransferBufferPool {
public:
    // One buffer as handed out: its bytes, and the holder that keeps it from
    // being handed out again while a send still reads it.
    struct CBuffer {
        char* data = nullptr;
        std::size_t size = 0;
        std::shared_ptr<const void> holder;
    };

    // kept: how many buffers are kept for reuse; more are made when all are
    // held, and freed when their last holder goes.
    explicit CTransferBufferPool(std::size_t kept = 4) : m_nKept(kept) {}
    CTransferBufferPool(const CTransferBufferPool&) = delete;
    CTransferBufferPool& operator=(const CTransferBufferPool&) = delete;

    // A buffer of exactly size bytes that nothing else holds; its contents
    // are whatever they were. Buffers of another size are dropped. Raises
    // std::bad_alloc.
    CBuffer acquire(std::size_t size);
    // Buffers kept now (for tests).
    std::size_t keptCount() const { return m_vSlots.size(); }

private:
    struct CSlot {
        explicit CSlot(std::size_t size) : bytes(size, '\0') {}
        std::string bytes;
        // Set while a holder exists; cleared by the holder's last owner with
        // release order, so the buffer's last reader comes before its reuse.
        std::atomic<bool> held{false};
    };

    static CBuffer hold(const std::shared_ptr<CSlot>& slot);

    const std::size_t m_nKept;
    std::vector<std::shared_ptr<CSlot>> m_vSlots;
};
