#include "binary_call_checksums.h"

#include "crc32.h"
#include "hessian_serialize.h"
#include "serialize_exception.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using hessiancln::CBinaryCallChecksums;
using hessiancln::checksumBinaryCall;

namespace {

std::uint32_t crcOf(const std::string& bytes) { return CCrc32::update(0, bytes.data(), bytes.size()); }

std::string patterned(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return data;
}

// A call whose binary argument follows another argument, so the binary does
// not start right after the method name.
std::string callWith(const std::string& data, std::size_t& binaryOffset) {
    std::string call;
    hessianser::write_remote_call_start("SendMoreData", call);
    hessianser::write_int32(7, call);
    binaryOffset = call.size();
    hessianser::write_binary(data, call);
    hessianser::write_remote_call_end(call);
    return call;
}

}  // namespace

TEST(BinaryCallChecksums, MatchZlibOverTheCallAndOverTheDataAlone) {
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(0x7FFE), std::size_t(0x7FFF),
                             std::size_t(0x8000), std::size_t(2 * 0x7FFF), std::size_t(262144),
                             std::size_t((1 << 20) + 3)}) {
        const std::string data = patterned(size);
        std::size_t offset = 0;
        const std::string call = callWith(data, offset);
        const CBinaryCallChecksums sums = checksumBinaryCall(call, offset);
        EXPECT_EQ(sums.call, crcOf(call)) << size;
        EXPECT_EQ(sums.data, crcOf(data)) << size;
    }
}

TEST(BinaryCallChecksums, ABinaryThatDoesNotLieWithinTheCallIsRefused) {
    std::size_t offset = 0;
    const std::string call = callWith(patterned(0x8000 + 5), offset);
    struct Case {
        std::string call;
        std::size_t offset;
        std::string error;
    } cases[] = {
        {call, call.size() + 1, "Binary value starts outside the call"},
        {call, offset - 5, "Binary value ends outside the call"},  // not a chunk tag
        {call, call.size(), "Binary value ends outside the call"},
    };
    for (const Case& c : cases) {
        try {
            checksumBinaryCall(c.call, c.offset);
            ADD_FAILURE() << "offset " << c.offset << " accepted";
        } catch (const hessianser::serialize_exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.offset;
        }
    }
}

TEST(BinaryCallChecksums, EveryTruncationIsRefusedWithoutReadingPastTheCall) {
    std::size_t offset = 0;
    const std::string call = callWith(patterned(0x7FFF + 40), offset);
    // Prefixes that cut into the binary: every length through the first chunk
    // header, then a sample.
    for (std::size_t length = offset; length < call.size() - 1; length += length < offset + 8 ? 1 : 997) {
        const std::string prefix = call.substr(0, length);
        EXPECT_THROW(checksumBinaryCall(prefix, offset), hessianser::serialize_exception) << length;
    }
}
