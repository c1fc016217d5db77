/*
 * Checks that a gathered message holds the same bytes as the plain writer's output while payloads
 * stay in the caller's buffer, and that owned runs survive a move. Pointers are compared as well
 * as contents, since equal bytes alone would not reveal a copy.
 */
#include "gathered_bytes.h"

#include "hessian_serialize.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using hessianser::CGatheredBytes;

namespace {

std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    // 29 is odd, so the values repeat only after 256 bytes and a payload piece put at a wrong
    // offset is likely to show.
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(i * 29 + 11);
    return data;
}

}  // namespace

TEST(GatheredBytes, ABinaryValueGivesWriteBinarysBytesWithItsPayloadBorrowed) {
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(0x7FFE), std::size_t(0x7FFF),
                             std::size_t(0x8000), std::size_t(2 * 0x7FFF), std::size_t(262144),
                             std::size_t(1 << 20)}) {
        const std::string data = pattern(size);
        CGatheredBytes message;
        message.append("head", 4);
        hessianser::write_binary_gathered(data.data(), data.size(), message);
        message.append("z", 1);

        std::string expected = "head";
        hessianser::write_binary(data, expected);
        expected += "z";
        EXPECT_EQ(message.size(), expected.size()) << size;
        EXPECT_TRUE(message.flatten() == expected) << size;

        std::size_t borrowed = 0;
        for (std::size_t i = 0; i < message.runCount(); ++i) {
            const CGatheredBytes::CRun run = message.run(i);
            if (!run.m_bBorrowed)
                continue;
            EXPECT_GE(run.m_pData, data.data()) << "a borrowed run points into the caller's data";
            EXPECT_LE(run.m_pData + run.m_nSize, data.data() + data.size());
            borrowed += run.m_nSize;
        }
        EXPECT_EQ(borrowed, size) << "no payload byte is held by the message";
    }
}

TEST(GatheredBytes, OwnedBytesStayValidWhenTheMessageMoves) {
    CGatheredBytes message;
    message.append("ab", 2);
    message.append("cd", 2);  // joins the run before it
    const std::string data = "XYZ";
    message.borrow(data.data(), data.size());
    // The owned string already holds "abcd", so this run starts at offset 4 although it comes
    // third in the message.
    message.append("e", 1);
    EXPECT_EQ(message.runCount(), 3u);
    CGatheredBytes moved(std::move(message));
    EXPECT_EQ(moved.flatten(), "abcdXYZe");
    // Three runs cannot be moved out as one string, so take falls back to flatten here.
    EXPECT_EQ(std::move(moved).take(), "abcdXYZe");
}

TEST(GatheredBytes, AMessageOfOneOwnedRunIsTakenWithoutACopy) {
    // Long enough to live on the heap, where moving a string hands over its buffer and keeps the
    // address.
    std::string bytes(100000, 'q');
    const char* const where = bytes.data();
    CGatheredBytes message(std::move(bytes));
    EXPECT_EQ(message.runCount(), 1u);
    EXPECT_EQ(message.run(0).m_pData, where);
    const std::string taken = std::move(message).take();
    EXPECT_EQ(taken.data(), where);
    EXPECT_EQ(CGatheredBytes(std::string()).runCount(), 0u) << "empty runs are not kept";
}
