// Big-endian stores and loads of 32- and 64-bit integers, used by the Hessian
// codec and by the stream transport's frame header. The cursor forms never
// check the remaining count: their callers must have made sure that 4 or 8
// bytes remain.
#pragma once

#include <cstdint>

namespace hessianser {

inline void be_write_int32(void* dest, std::int32_t value) {
    const std::uint32_t v = static_cast<std::uint32_t>(value);
    unsigned char* p = static_cast<unsigned char*>(dest);
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline void be_write_int64(void* dest, std::int64_t value) {
    const std::uint64_t v = static_cast<std::uint64_t>(value);
    be_write_int32(dest, static_cast<std::int32_t>(static_cast<std::uint32_t>(v >> 32)));
    be_write_int32(static_cast<unsigned char*>(dest) + 4, static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
}

inline std::int32_t be_read_int32(const void* src) {
    const unsigned char* p = static_cast<const unsigned char*>(src);
    const std::uint32_t v = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
                            std::uint32_t(p[3]);
    return static_cast<std::int32_t>(v);
}

inline std::int64_t be_read_int64(const void* src) {
    const unsigned char* p = static_cast<const unsigned char*>(src);
    const std::uint64_t high = static_cast<std::uint32_t>(be_read_int32(p));
    const std::uint64_t low = static_cast<std::uint32_t>(be_read_int32(p + 4));
    return static_cast<std::int64_t>((high << 32) | low);
}

// Loads at the cursor and moves it past the value. Precondition: avail_len >= 4.
inline void be_read_int32(std::int32_t& value, const void*& data, unsigned int& avail_len) {
    value = be_read_int32(data);
    data = static_cast<const unsigned char*>(data) + 4;
    avail_len -= 4;
}

// Loads at the cursor and moves it past the value. Precondition: avail_len >= 8.
inline void be_read_int64(std::int64_t& value, const void*& data, unsigned int& avail_len) {
    value = be_read_int64(data);
    data = static_cast<const unsigned char*>(data) + 8;
    avail_len -= 8;
}

}  // namespace hessianser
