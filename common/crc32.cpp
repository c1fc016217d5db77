#include "crc32.h"

#include <zlib.h>

#if defined(VQK_CRC32_ISAL)
#include <isa-l/crc.h>
#endif

namespace {

// The largest step zlib is handed at once: its lengths are 32-bit (uInt), and
// its combining lengths are a long, which is 32-bit on Windows.
const std::uint64_t kZlibStep = std::uint64_t(1) << 30;

// zlib's combining operator for any length: the operator of a sum of lengths
// is the product of their operators, which crc32_combine_op forms when given
// one operator as the first CRC and a zero second CRC.
uLong operatorFor(std::uint64_t length) {
    uLong op = ::crc32_combine_gen(static_cast<z_off_t>(length < kZlibStep ? length : kZlibStep));
    if (length <= kZlibStep)
        return op;
    const uLong stepOp = op;
    for (length -= kZlibStep; length > kZlibStep; length -= kZlibStep)
        op = ::crc32_combine_op(op, 0, stepOp);
    return ::crc32_combine_op(op, 0, ::crc32_combine_gen(static_cast<z_off_t>(length)));
}

}  // namespace

std::uint32_t CCrc32::update(std::uint32_t crc, const void* data, std::size_t length) {
#if defined(VQK_CRC32_ISAL)
    return ::crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), static_cast<std::uint64_t>(length));
#else
    const Bytef* p = static_cast<const Bytef*>(data);
    uLong sum = crc;
    while (length > 0) {
        const std::size_t step = length < kZlibStep ? length : static_cast<std::size_t>(kZlibStep);
        sum = ::crc32(sum, p, static_cast<uInt>(step));
        p += step;
        length -= step;
    }
    return static_cast<std::uint32_t>(sum);
#endif
}

std::uint32_t CCrc32::combine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lengthB) {
    if (lengthB <= kZlibStep)
        return static_cast<std::uint32_t>(::crc32_combine(crcA, crcB, static_cast<z_off_t>(lengthB)));
    return static_cast<std::uint32_t>(::crc32_combine_op(crcA, crcB, operatorFor(lengthB)));
}

const char* CCrc32::engine() {
#if defined(VQK_CRC32_ISAL)
    return "ISA-L";
#else
    return "zlib";
#endif
}

CCrc32::CCombiner::CCombiner(std::uint64_t lengthB) : m_nLengthB(lengthB), m_nOperator(operatorFor(lengthB)) {}

std::uint32_t CCrc32::CCombiner::operator()(std::uint32_t crcA, std::uint32_t crcB) const {
    return static_cast<std::uint32_t>(::crc32_combine_op(crcA, crcB, m_nOperator));
}
