/*
 * Compares both CRC-32s of a gathered call with CRCs taken in one go over the same bytes, the
 * flattened call and the bare data. One test lends data of several sizes to the call, the other
 * has no borrowed bytes at all.
 */
#include "binary_call_checksums.h"

#include "crc32.h"
#include "hessian_serialize.h"

#include <gtest/gtest.h>

#include <string>

using hessiancln::CBinaryCallChecksums;
using hessiancln::checksumGatheredCall;

namespace {

std::uint32_t crcOf(const std::string& bytes) { return CCrc32::update(0, bytes.data(), bytes.size()); }

// The low byte of i * 131 repeats every 256 bytes; i >> 9 changes every 512, so the data is not
// just one short block repeated.
std::string patterned(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return data;
}

}  // namespace

TEST(BinaryCallChecksums, MatchTheCrcOfTheWholeCallAndOfTheDataAlone) {
    // The sizes sit on both sides of 0x7FFF; 262144 is 8 * 0x7FFF + 8.
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(0x7FFE), std::size_t(0x7FFF),
                             std::size_t(0x8000), std::size_t(2 * 0x7FFF), std::size_t(262144),
                             std::size_t((1 << 20) + 3)}) {
        const std::string data = patterned(size);
        // The binary follows another argument, so it does not start right
        // after the method name.
        std::string start;
        hessianser::write_remote_call_start("SendMoreData", start);
        hessianser::write_int32(7, start);
        hessianser::CGatheredBytes call;
        call.append(start);
        hessianser::write_binary_gathered(data.data(), data.size(), call);
        call.append("z", 1);
        const CBinaryCallChecksums sums = checksumGatheredCall(call);
        EXPECT_EQ(sums.call, crcOf(call.flatten())) << size;
        EXPECT_EQ(sums.data, crcOf(data)) << size;
    }
}

TEST(BinaryCallChecksums, ACallWithoutBorrowedBytesHasNoDataChecksum) {
    // The explicit length of 10 keeps the zero bytes; without it the string would end after two
    // bytes.
    hessianser::CGatheredBytes call(std::string("c\x01\x00m\x00\x04ping", 10));
    call.append("z", 1);
    const CBinaryCallChecksums sums = checksumGatheredCall(call);
    EXPECT_EQ(sums.call, crcOf(call.flatten()));
    EXPECT_EQ(sums.data, 0u);
}
