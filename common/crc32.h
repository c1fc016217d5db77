// The CRC-32 of frames, pieces and blocks (zlib's: CRC-32/ISO-HDLC, reflected,
// initial and final value 0xFFFFFFFF), computed with ISA-L's carry-less
// multiply where the build has ISA-L and with zlib where it does not. Every
// CRC-32 in the tree goes through here; no other unit includes zlib or ISA-L
// for it. Lengths are never cut to 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>

class CCrc32 {
public:
    // The CRC-32 of `crc`'s bytes followed by `length` bytes at `data`; start
    // with 0. The same value as zlib's crc32(crc, data, length).
    static std::uint32_t update(std::uint32_t crc, const void* data, std::size_t length);

    // The CRC-32 of A followed by B, from the CRC-32s of A and B and B's
    // length (zlib's crc32_combine).
    static std::uint32_t combine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lengthB);

    // "ISA-L" or "zlib": what update runs on, for benchmark reports.
    static const char* engine();

    // combine for one length of B, prepared once and used many times (zlib's
    // crc32_combine_gen and crc32_combine_op): a few multiplications per use
    // instead of a few dozen.
    class CCombiner {
    public:
        explicit CCombiner(std::uint64_t lengthB);
        std::uint32_t operator()(std::uint32_t crcA, std::uint32_t crcB) const;
        std::uint64_t lengthB() const { return m_nLengthB; }

    private:
        std::uint64_t m_nLengthB;
        unsigned long m_nOperator;  // x^(8 * lengthB) modulo the CRC polynomial, in zlib's form
    };
};
