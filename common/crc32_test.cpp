// CCrc32 against zlib itself: every length around the widths that fast CRC
// code works in, every misaligned start, chained updates, combining, and
// lengths past 32 bits.
#include "crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

std::string patterned(std::size_t size) {
    std::string data(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return data;
}

std::uint32_t zlibCrc(std::uint32_t crc, const char* data, std::size_t length) {
    return static_cast<std::uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(length)));
}

// zlib's CRC-32 of `length` zero bytes, put together from doublings with
// zlib's own combine, so that lengths past 32 bits need no memory.
std::uint32_t zlibCrcOfZeros(std::uint64_t length) {
    static_assert(sizeof(z_off_t) >= 8, "the reference needs 64-bit zlib offsets");
    const unsigned char zero = 0;
    uLong result = ::crc32(0, Z_NULL, 0);
    uLong power = ::crc32(0, &zero, 1);  // CRC of powerLength zeros
    z_off_t powerLength = 1;
    for (; length > 0; length >>= 1) {
        if (length & 1)
            result = ::crc32_combine(result, power, powerLength);
        power = ::crc32_combine(power, power, powerLength);
        powerLength *= 2;
    }
    return static_cast<std::uint32_t>(result);
}

const std::size_t kLengths[] = {0,   1,   2,   3,   7,    8,    15,     16,     17,     31,     32,
                                33,  63,  64,  65,  127,  128,  129,    255,    256,    257,    1023,
                                1024, 1025, 4095, 4096, 4097, 0x7FFE, 0x7FFF, 0x8000, 65536, 262143, 262144};

}  // namespace

TEST(Crc32, UpdateMatchesZlibAtEveryLengthAndStart) {
    const std::string data = patterned(262144 + 8);
    for (std::size_t start = 0; start < 8; ++start)
        for (std::size_t length : kLengths)
            EXPECT_EQ(CCrc32::update(0, data.data() + start, length), zlibCrc(0, data.data() + start, length))
                << "length " << length << " from " << start;
}

TEST(Crc32, ChainedUpdatesContinueAnyCrc) {
    const std::string data = patterned(262144 + 7);
    const std::uint32_t whole = zlibCrc(0, data.data(), data.size());
    for (std::size_t split : {std::size_t(0), std::size_t(1), std::size_t(15), std::size_t(16), std::size_t(63),
                              std::size_t(64), std::size_t(0x7FFF), std::size_t(100003), data.size()}) {
        const std::uint32_t head = CCrc32::update(0, data.data(), split);
        EXPECT_EQ(CCrc32::update(head, data.data() + split, data.size() - split), whole) << split;
    }
    // Many small pieces of uneven sizes, each starting at another alignment.
    std::uint32_t crc = 0;
    std::size_t at = 0;
    for (std::size_t piece = 1; at < 20000; piece = piece % 97 + 3) {
        crc = CCrc32::update(crc, data.data() + at, piece);
        at += piece;
    }
    EXPECT_EQ(crc, zlibCrc(0, data.data(), at));
    // A CRC that did not come from this class continues as zlib continues it.
    EXPECT_EQ(CCrc32::update(0xDEADBEEFu, data.data() + 3, 1000), zlibCrc(0xDEADBEEFu, data.data() + 3, 1000));
}

TEST(Crc32, CombineJoinsTwoCrcs) {
    const std::string data = patterned(262144 + 40);
    for (std::size_t a : {std::size_t(0), std::size_t(1), std::size_t(0x7FFF), std::size_t(262144)}) {
        for (std::size_t b : {std::size_t(0), std::size_t(1), std::size_t(16), std::size_t(0x7FFF), std::size_t(40)}) {
            const std::uint32_t crcA = CCrc32::update(0, data.data(), a);
            const std::uint32_t crcB = CCrc32::update(0, data.data() + a, b);
            const std::uint32_t expected = zlibCrc(0, data.data(), a + b);
            EXPECT_EQ(CCrc32::combine(crcA, crcB, b), expected) << a << "+" << b;
            const CCrc32::CCombiner combiner(b);
            EXPECT_EQ(combiner.lengthB(), b);
            EXPECT_EQ(combiner(crcA, crcB), expected) << a << "+" << b;
        }
    }
}

TEST(Crc32, CombiningLengthsPast32BitsMatchesZlib) {
    const std::uint32_t crcA = zlibCrc(0, "prefix", 6);
    for (std::uint64_t length : {(std::uint64_t(1) << 30) - 1, std::uint64_t(1) << 30, (std::uint64_t(1) << 30) + 1,
                                 (std::uint64_t(1) << 31) + 5, (std::uint64_t(1) << 32) + 7,
                                 (std::uint64_t(5) << 30) + 3, std::uint64_t(1) << 40}) {
        const std::uint32_t crcB = zlibCrcOfZeros(length);
        const std::uint32_t expected =
            static_cast<std::uint32_t>(::crc32_combine(crcA, crcB, static_cast<z_off_t>(length)));
        EXPECT_EQ(CCrc32::combine(crcA, crcB, length), expected) << length;
        EXPECT_EQ(CCrc32::CCombiner(length)(crcA, crcB), expected) << length;
    }
}

TEST(Crc32, UpdateTakesLengthsPast32Bits) {
    // 4 GiB and a bit of readable data for 16 MiB of memory: one patterned
    // piece of shared memory mapped again and again, back to back.
    const std::size_t piece = std::size_t(16) << 20;
    const std::size_t copies = 257;
    const std::size_t length = (std::size_t(1) << 32) + 100;  // 256 pieces and 100 bytes
    const int fd = ::memfd_create("crc32_test", 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(piece)), 0);
    char* view = static_cast<char*>(
        ::mmap(nullptr, piece * copies, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    ASSERT_NE(view, MAP_FAILED);
    for (std::size_t i = 0; i < copies; ++i)
        ASSERT_NE(::mmap(view + i * piece, piece, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0),
                  MAP_FAILED);
    const std::string pattern = patterned(piece);
    std::memcpy(view, pattern.data(), piece);

    // zlib's value: the piece's CRC doubled up by combining, then the rest.
    uLong crcOfPieces = zlibCrc(0, pattern.data(), piece);  // 2^k pieces
    z_off_t piecesLength = static_cast<z_off_t>(piece);
    for (std::size_t n = 1; n < 256; n *= 2) {
        crcOfPieces = ::crc32_combine(crcOfPieces, crcOfPieces, piecesLength);
        piecesLength *= 2;
    }
    const std::uint32_t expected = zlibCrc(static_cast<std::uint32_t>(crcOfPieces), pattern.data(), 100);

    const std::uint32_t crc = CCrc32::update(0, view, length);
    ::munmap(view, piece * copies);
    ::close(fd);
    EXPECT_EQ(crc, expected);
}

TEST(Crc32, RunsOnTheEngineTheBuildFound) {
    EXPECT_STREQ(CCrc32::engine(), VQK_EXPECTED_CRC32_ENGINE);
}
