// Null, boolean, integers and doubles.
#include <cstring>

#include "hessian_serialize.h"
#include "include/big_endian_data_encode.h"

namespace hessianser {

using detail::peekByte;
using detail::skipBytes;

void write_NULL(std::string& out) { out.push_back('N'); }

void read_NULL(const void*& data, unsigned int& len) {
    // The length check comes first because peekByte reads the byte unconditionally. Both checks
    // precede skipBytes, so a refused read leaves data and len as they were.
    if (len < 1) throw serialize_exception("Not enough space to decode a NULL");
    if (peekByte(data) != 'N') throw serialize_exception("Not a NULL value");
    skipBytes(data, len, 1);
}

void write_bool(bool value, std::string& out) { out.push_back(value ? 'T' : 'F'); }

void read_bool(bool& value, const void*& data, unsigned int& len) {
    if (len < 1) throw serialize_exception("Not enough space to decode a bool");
    const unsigned char tag = peekByte(data);
    // The tag is judged before value is assigned, so a wrong tag leaves the caller's variable
    // untouched.
    if (tag != 'T' && tag != 'F') throw serialize_exception("Not a bool value");
    value = tag == 'T';
    skipBytes(data, len, 1);
}

void write_int32(std::int32_t value, std::string& out) {
    // The tag fills the first byte and the number overwrites the other four, so 7 goes out as 'I'
    // 0 0 0 7. The append passes an explicit size because the number may contain zero bytes.
    char buffer[5] = {'I'};
    be_write_int32(buffer + 1, value);
    out.append(buffer, sizeof buffer);
}

void read_int32(std::int32_t& value, const void*& data, unsigned int& len) {
    // The tag and all four number bytes must be present before anything is consumed; with exactly
    // 4 bytes left the read is refused even if the tag is right.
    if (len <= 4) throw serialize_exception("Not enough space to decode an int32");
    if (peekByte(data) != 'I') throw serialize_exception("Not an int32 value");
    skipBytes(data, len, 1);
    be_read_int32(value, data, len);
}

void write_int64(std::int64_t value, std::string& out) {
    char buffer[9] = {'L'};
    be_write_int64(buffer + 1, value);
    out.append(buffer, sizeof buffer);
}

void read_int64(std::int64_t& value, const void*& data, unsigned int& len) {
    if (len <= 8) throw serialize_exception("Not enough space to decode an int64");
    if (peekByte(data) != 'L') throw serialize_exception("Not an int64 value");
    skipBytes(data, len, 1);
    be_read_int64(value, data, len);
}

void write_double(double value, std::string& out) {
    static_assert(sizeof(double) == sizeof(std::int64_t), "double must be IEEE 754 binary64");
    std::int64_t bits;
    // Copying the bits keeps the exact pattern, including the sign of zero, where a numeric
    // conversion would round: 1.0 becomes 0x3FF0000000000000.
    std::memcpy(&bits, &value, sizeof bits);
    char buffer[9] = {'D'};
    be_write_int64(buffer + 1, bits);
    out.append(buffer, sizeof buffer);
}

void read_double(double& value, const void*& data, unsigned int& len) {
    if (len <= 8) throw serialize_exception("Not enough space to decode a double");
    if (peekByte(data) != 'D') throw serialize_exception("Not a double value");
    skipBytes(data, len, 1);
    std::int64_t bits;
    be_read_int64(bits, data, len);
    std::memcpy(&value, &bits, sizeof value);
}

}  // namespace hessianser
