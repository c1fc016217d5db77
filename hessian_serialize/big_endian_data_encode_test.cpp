/*
 * Checks the big-endian integer functions against hand-written byte strings. Each table row is
 * used in both directions, written to a buffer and read back from the expected bytes, so two
 * matching mistakes in writer and reader cannot cancel out. The last test covers the reading forms
 * that move a pointer and a remaining count.
 */
#include "big_endian_data_encode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "test_bytes.h"

using namespace hessianser;
using hessianser_test::bytes;

TEST(BigEndianDataEncode, Int32IsStoredMostSignificantByteFirst) {
    struct Case {
        std::int32_t value;
        std::string wire;
    } cases[] = {
        {0, bytes({0, 0, 0, 0})},
        {7, bytes({0, 0, 0, 7})},
        {0x01020304, bytes({1, 2, 3, 4})},
        {-1, bytes({0xFF, 0xFF, 0xFF, 0xFF})},
        {INT32_MIN, bytes({0x80, 0, 0, 0})},
        {INT32_MAX, bytes({0x7F, 0xFF, 0xFF, 0xFF})},
    };
    for (const Case& c : cases) {
        char buffer[4];
        be_write_int32(buffer, c.value);
        EXPECT_EQ(std::string(buffer, 4), c.wire) << c.value;
        EXPECT_EQ(be_read_int32(c.wire.data()), c.value);
    }
}

TEST(BigEndianDataEncode, Int64IsStoredMostSignificantByteFirst) {
    // 1000 is 3 * 256 + 232, hence the final bytes 0x03 and 0xE8. The last row has a zero upper
    // half above a lower half of all ones, so sign extension of the lower half would show.
    struct Case {
        std::int64_t value;
        std::string wire;
    } cases[] = {
        {1000, bytes({0, 0, 0, 0, 0, 0, 0x03, 0xE8})},
        {0x0102030405060708LL, bytes({1, 2, 3, 4, 5, 6, 7, 8})},
        {-2, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})},
        {INT64_MIN, bytes({0x80, 0, 0, 0, 0, 0, 0, 0})},
        {0x00000000FFFFFFFFLL, bytes({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const Case& c : cases) {
        char buffer[8];
        be_write_int64(buffer, c.value);
        EXPECT_EQ(std::string(buffer, 8), c.wire) << c.value;
        EXPECT_EQ(be_read_int64(c.wire.data()), c.value);
    }
}

TEST(BigEndianDataEncode, CursorFormsAdvanceByTheValueSize) {
    // Thirteen bytes: four hold 256, eight hold 2, and the final 9 must stay unread. The count
    // goes from 13 to 9 to 1.
    const std::string wire = bytes({0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 9});
    const void* p = wire.data();
    unsigned int avail = static_cast<unsigned int>(wire.size());
    std::int32_t v32 = 0;
    be_read_int32(v32, p, avail);
    EXPECT_EQ(v32, 256);
    EXPECT_EQ(avail, 9u);
    std::int64_t v64 = 0;
    be_read_int64(v64, p, avail);
    EXPECT_EQ(v64, 2);
    EXPECT_EQ(avail, 1u);
    EXPECT_EQ(p, static_cast<const void*>(wire.data() + 12));
}
