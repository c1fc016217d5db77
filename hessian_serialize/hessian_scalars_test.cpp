// Null, boolean, integers and doubles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "hessian_serialize.h"
#include "test_bytes.h"
#include "failure_text.h"

using vqktest_support::failureText;

using namespace hessianser;
using hessianser_test::bytes;
using hessianser_test::Cursor;

namespace {

}  // namespace

TEST(HessianScalars, EncodingsAreByteExact) {
    std::string out;
    write_NULL(out);
    write_bool(true, out);
    write_bool(false, out);
    write_int32(7, out);
    write_int32(-2, out);
    write_int64(1000, out);
    write_double(1.0, out);
    write_double(-2.5, out);
    // Negative integers go out in two's complement, so -2 is FF FF FF FE, and 1000 is 0x03E8. For
    // -2.5 = -1.25 * 2^1 the sign bit and the biased exponent 0x400 give C0 0, and the fraction
    // .25 gives the 4 that follows.
    EXPECT_EQ(out, bytes({'N', 'T', 'F', 'I', 0, 0, 0, 7, 'I', 0xFF, 0xFF, 0xFF, 0xFE,
                          'L', 0, 0, 0, 0, 0, 0, 0x03, 0xE8,
                          'D', 0x3F, 0xF0, 0, 0, 0, 0, 0, 0,
                          'D', 0xC0, 0x04, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(size_NULL(), 1u);
    EXPECT_EQ(size_int32(), 5u);
    EXPECT_EQ(size_int64(), 9u);
}

TEST(HessianScalars, ValuesRoundTripAndConsumeExactly) {
    // The limits exercise the sign bit, and 0x12345678 has four different bytes, so any mix-up of
    // byte order changes the value.
    const std::int32_t ints[] = {0, 1, -1, INT32_MIN, INT32_MAX, 0x12345678};
    const std::int64_t longs[] = {0, -1, INT64_MIN, INT64_MAX, 262144, 0x123456789ALL};
    const double doubles[] = {0.0, -0.0, 3.25, -1e300, std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::denorm_min()};
    for (std::int32_t v : ints) {
        std::string wire;
        write_int32(v, wire);
        // The extra byte shows that the reader stops after its own five bytes: one must remain.
        wire.push_back('z');
        Cursor c(wire);
        std::int32_t back = 0;
        read_int32(back, c.ptr, c.len);
        EXPECT_EQ(back, v);
        EXPECT_EQ(c.len, 1u);
    }
    for (std::int64_t v : longs) {
        std::string wire;
        write_int64(v, wire);
        Cursor c(wire);
        std::int64_t back = 0;
        read_int64(back, c.ptr, c.len);
        EXPECT_EQ(back, v);
        EXPECT_EQ(c.len, 0u);
    }
    for (double v : doubles) {
        std::string wire;
        write_double(v, wire);
        Cursor c(wire);
        // The start value 1 is not among the samples, so a reader that stored nothing would be
        // noticed.
        double back = 1;
        read_double(back, c.ptr, c.len);
        // 0.0 and -0.0 compare equal, so only the sign bit shows that the negative zero survived.
        EXPECT_EQ(std::signbit(back), std::signbit(v));
        EXPECT_EQ(back, v);
        EXPECT_EQ(c.len, 0u);
    }
    const std::string flags = bytes({'T', 'F', 'N'});
    // One cursor serves all three reads, so each must leave it exactly on the next tag.
    Cursor c(flags);
    bool b = false;
    read_bool(b, c.ptr, c.len);
    EXPECT_TRUE(b);
    read_bool(b, c.ptr, c.len);
    EXPECT_FALSE(b);
    read_NULL(c.ptr, c.len);
    EXPECT_EQ(c.len, 0u);
}

TEST(HessianScalars, ReaderErrors) {
    auto readNull = [](Cursor& c) { read_NULL(c.ptr, c.len); };
    auto readBool = [](Cursor& c) {
        bool v;
        read_bool(v, c.ptr, c.len);
    };
    auto readInt32 = [](Cursor& c) {
        std::int32_t v;
        read_int32(v, c.ptr, c.len);
    };
    auto readInt64 = [](Cursor& c) {
        std::int64_t v;
        read_int64(v, c.ptr, c.len);
    };
    auto readDouble = [](Cursor& c) {
        double v;
        read_double(v, c.ptr, c.len);
    };
    // The rows for short input are empty or carry the right tag with one byte missing, which keeps
    // them apart from the tag errors; the rows for a wrong tag have the full length. The lambdas
    // have different types, so std::function is needed to hold them in one table.
    struct Case {
        std::function<void(Cursor&)> read;
        std::string wire;
        std::string error;
    } cases[] = {
        {readNull, "", "Not enough space to decode a NULL"},
        {readNull, "T", "Not a NULL value"},
        {readBool, "", "Not enough space to decode a bool"},
        {readBool, "N", "Not a bool value"},
        {readBool, "t", "Not a bool value"},
        {readInt32, bytes({'I', 0, 0, 0}), "Not enough space to decode an int32"},
        {readInt32, bytes({'L', 0, 0, 0, 1}), "Not an int32 value"},
        {readInt64, bytes({'L', 0, 0, 0, 0, 0, 0, 0}), "Not enough space to decode an int64"},
        {readInt64, bytes({'I', 0, 0, 0, 0, 0, 0, 0, 1}), "Not an int64 value"},
        {readDouble, bytes({'D', 0, 0, 0, 0, 0, 0, 0}), "Not enough space to decode a double"},
        {readDouble, bytes({'L', 0, 0, 0, 0, 0, 0, 0, 1}), "Not a double value"},
    };
    for (Case& c : cases) {
        Cursor cur(c.wire);
        EXPECT_EQ(failureText<serialize_exception>([&] { c.read(cur); }), c.error) << c.wire.size();
        // A refused scalar must not consume anything, not even a tag that was already looked at.
        EXPECT_EQ(cur.len, c.wire.size());
    }
}
