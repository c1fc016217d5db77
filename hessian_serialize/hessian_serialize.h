// Encoder and decoder of the Hessian 1.0 binary RPC format, as far as the
// KV-Relay's private API uses it. Stateless free functions: writers append to
// a byte string (never clearing it), size functions return exactly what their
// writer appends, and readers decode at a cursor (pointer, remaining count).
// A reader never looks past the remaining count; every failure raises
// serialize_exception, after which the caller must not read on.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <utility>

#include "serialize_exception.h"
#include "utf8_convert.h"

namespace hessianser {

// Null and boolean: 'N', 'T', 'F'.
void write_NULL(std::string& out);
inline unsigned int size_NULL() { return 1; }
void read_NULL(const void*& data, unsigned int& len);
void write_bool(bool value, std::string& out);
void read_bool(bool& value, const void*& data, unsigned int& len);

// Fixed-width numbers: 'I' + 4 bytes, 'L' + 8 bytes, 'D' + 8 bytes (IEEE 754),
// most significant byte first.
void write_int32(std::int32_t value, std::string& out);
inline unsigned int size_int32() { return 5; }
void read_int32(std::int32_t& value, const void*& data, unsigned int& len);
void write_int64(std::int64_t value, std::string& out);
inline unsigned int size_int64() { return 9; }
void read_int64(std::int64_t& value, const void*& data, unsigned int& len);
void write_double(double value, std::string& out);
void read_double(double& value, const void*& data, unsigned int& len);

// UTF-8 string in chunks 's' (more follow) and 'S' (last).
void write_string(const std::string& value, std::string& out);
unsigned int size_string(const std::string& value);
// The same for text read where it lies, so that a caller who must leave no
// copy of it behind (a password) need not make a std::string of it.
void write_string_view(std::string_view value, std::string& out);
unsigned int size_string_view(std::string_view value);
void read_string(std::string& value, const void*& data, unsigned int& len);

// Wide string, carried as a UTF-8 string.
void write_wstring(const std::wstring& value, std::string& out);
unsigned int size_wstring(const std::wstring& value);
void read_wstring(std::wstring& value, const void*& data, unsigned int& len);

// XML text in chunks 'x' and 'X'.
void write_xml(const std::string& value, std::string& out);
unsigned int size_xml(const std::string& value);
void read_xml(std::string& value, const void*& data, unsigned int& len);

// Binary data in chunks 'b' and 'B'.
void write_binary(const std::string& value, std::string& out);
unsigned int size_binary(const std::string& value);
void read_binary(std::string& value, const void*& data, unsigned int& len);

// Type name: one chunk 't'.
void write_type(const std::string& type, std::string& out);
unsigned int size_type(const std::string& type);
void read_type(std::string& type, const void*& data, unsigned int& len);

// Remote object reference: 'r', type name, URL string. The type is optional on
// reading (empty when absent).
void write_remote(const std::string& type, const std::string& url, std::string& out);
unsigned int size_remote(const std::string& type, const std::string& url);
void read_remote(std::string& type, std::string& url, const void*& data, unsigned int& len);

// Typed map: 'M', type name, key/value pairs written by the caller, 'z'.
void write_map_start(const std::string& type, std::string& out);
unsigned int size_map_start(const std::string& type);
void write_map_end(std::string& out);
inline unsigned int size_map_end() { return 1; }
// Requires the map to carry exactly the expected type.
void read_map_start(const std::string& expectedType, const void*& data, unsigned int& len);
// Reads the next member name and returns true, or consumes the end marker and
// returns false.
bool read_another_map_member(std::string& name, const void*& data, unsigned int& len);

// Call: 'c' 0x01 0x00, 'm' method name, arguments, 'z'. No headers.
void write_remote_call_start(const std::string& method, std::string& out);
unsigned int size_remote_call_start(const std::string& method);
void read_remote_call_start(std::string& method, const void*& data, unsigned int& len);
void write_remote_call_end(std::string& out);
inline unsigned int size_remote_call_end() { return 1; }
void read_remote_call_end(const void*& data, unsigned int& len);

// Reply: 'r' 0x01 0x00, value or fault, 'z'.
void write_reply_start(std::string& out);
void read_reply_start(const void*& data, unsigned int& len);
void write_reply_end(std::string& out);
void read_reply_end(const void*& data, unsigned int& len);

// Fault: 'f', "code", code, "message", message, "detail", a fixed detail, 'z'.
void write_fault(const std::string& code, const std::string& message, std::string& out);
unsigned int size_fault(const std::string& code, const std::string& message);
// Fills code and message from the fault's members (placeholders when absent);
// stops before the end marker, or at the first other member.
void read_fault(std::string& code, std::string& message, const void*& data, unsigned int& len);
bool isFault(const void* data, unsigned int len);

namespace detail {
inline unsigned char peekByte(const void* data) { return *static_cast<const unsigned char*>(data); }
inline void skipBytes(const void*& data, unsigned int& len, unsigned int count) {
    data = static_cast<const unsigned char*>(data) + count;
    len -= count;
}
}  // namespace detail

// List: 'V', elements, 'z'; written without type and length. The element
// writer is called as writer(element, out).
template <typename T, typename Writer>
void write_list(const std::list<T>& values, std::string& out, Writer writer) {
    out.push_back('V');
    for (const T& value : values) writer(value, out);
    out.push_back('z');
}

// The element size function is called as size(element).
template <typename T, typename Size>
unsigned int size_list(const std::list<T>& values, Size size) {
    unsigned int total = 2;
    for (const T& value : values) total += size(value);
    return total;
}

// For elements of one fixed size, given by size() without argument.
template <typename T, typename FixedSize>
unsigned int size_fixed_list(const std::list<T>& values, FixedSize fixedSize) {
    return fixedSize() * static_cast<unsigned int>(values.size()) + 2;
}

// Reads 'V' [type] [length] elements 'z'; a received type or length is
// skipped. The element reader is called as reader(element, data, len) and must
// consume at least one byte. On failure values holds the elements read so far.
template <typename T, typename Reader>
void read_list(std::list<T>& values, const void*& data, unsigned int& len, Reader reader) {
    if (len <= 1) throw serialize_exception("Not enough space to decode a list");
    const void* p = data;
    unsigned int n = len;
    values.clear();
    if (detail::peekByte(p) != 'V') throw serialize_exception("Not a list value");
    detail::skipBytes(p, n, 1);
    if (detail::peekByte(p) == 't') {
        std::string type;
        read_type(type, p, n);
        if (n == 0)
            throw serialize_exception("List stream truncated (not enough space for end marker after type).");
    }
    if (detail::peekByte(p) == 'l') {
        if (n <= 5) throw serialize_exception("Not enough space for list content after list length");
        detail::skipBytes(p, n, 5);
    }
    while (detail::peekByte(p) != 'z') {
        T value{};
        reader(value, p, n);
        values.push_back(std::move(value));
        if (n == 0) throw serialize_exception("List stream truncated (not enough space for end marker).");
    }
    detail::skipBytes(p, n, 1);
    data = p;
    len = n;
}

}  // namespace hessianser
