/*
 * Checks when the pool reuses, adds and drops buffers, judged by their addresses and by
 * keptCount(). A holder taken out of its CBuffer stands in for a send in flight; the CBuffer is
 * then reset, so that holder alone keeps the slot taken.
 */
#include "session/transfer_buffer_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

TEST(TransferBufferPool, ABufferIsHandedOutAgainOnlyOnceNothingHoldsIt) {
    CTransferBufferPool pool(4);
    CTransferBufferPool::CBuffer first = pool.acquire(1000);
    ASSERT_NE(first.data, nullptr);
    EXPECT_EQ(first.size, 1000u);
    std::shared_ptr<const void> sending = first.holder;  // a send still reads it
    // Drops one of two holder copies, so the slot stays held and the next acquire has to make a
    // second one.
    first = CTransferBufferPool::CBuffer();
    CTransferBufferPool::CBuffer second = pool.acquire(1000);
    EXPECT_NE(second.data, sending.get()) << "a held buffer is never handed out";
    second = CTransferBufferPool::CBuffer();
    sending.reset();
    const CTransferBufferPool::CBuffer again = pool.acquire(1000);
    EXPECT_EQ(pool.keptCount(), 2u) << "freed buffers are reused, not multiplied";
}

TEST(TransferBufferPool, BeyondTheKeptBuffersMoreAreMadeAndFreedWithTheirHolders) {
    CTransferBufferPool pool(2);
    std::vector<CTransferBufferPool::CBuffer> held;
    std::set<char*> addresses;
    for (int i = 0; i < 6; ++i) {
        held.push_back(pool.acquire(64));
        addresses.insert(held.back().data);
    }
    EXPECT_EQ(addresses.size(), 6u) << "six blocks in flight need six buffers";
    EXPECT_EQ(pool.keptCount(), 2u);
    // Frees the four slots that never entered the pool and marks the two kept ones reusable.
    held.clear();
    std::set<char*> reused;
    for (int i = 0; i < 2; ++i)
        held.push_back(pool.acquire(64));
    for (const auto& buffer : held)
        reused.insert(buffer.data);
    EXPECT_EQ(reused.size(), 2u);
}

TEST(TransferBufferPool, ANewBlockSizeDropsTheKeptBuffers) {
    CTransferBufferPool pool(4);
    CTransferBufferPool::CBuffer small = pool.acquire(100);
    std::shared_ptr<const void> sending = small.holder;
    small = CTransferBufferPool::CBuffer();
    const CTransferBufferPool::CBuffer large = pool.acquire(5000);
    EXPECT_EQ(large.size, 5000u);
    // The size mismatch empties the list before the new slot joins it, hence 1 and not 2.
    EXPECT_EQ(pool.keptCount(), 1u);
    EXPECT_EQ(static_cast<const char*>(sending.get())[0], '\0') << "a held buffer of the old size stays alive";
}

TEST(TransferBufferPool, AHolderDroppedOnAnotherThreadFreesTheBuffer) {
    CTransferBufferPool pool(1);
    CTransferBufferPool::CBuffer block = pool.acquire(4096);
    char* const where = block.data;
    // Moved, not copied, so that the reset on the other thread drops the last owner.
    std::shared_ptr<const void> sending = std::move(block.holder);
    block = CTransferBufferPool::CBuffer();
    std::thread writer([held = std::move(sending)]() mutable {
        // The last reader of the bytes, as a connection's thread is.
        volatile char sum = static_cast<const char*>(held.get())[4095];
        (void)sum;
        held.reset();
    });
    // Without the join the slot could still be held, and acquire would return a new one at another
    // address.
    writer.join();
    EXPECT_EQ(pool.acquire(4096).data, where);
}
