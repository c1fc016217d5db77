// Remote references, typed maps, calls, replies and faults.
#include <cstring>

#include "chunked_codec.h"
#include "hessian_serialize.h"

namespace hessianser {

using detail::peekByte;
using detail::skipBytes;

namespace {

// These arrays have no closing zero, so they are appended and compared with an explicit length of
// 3.
const char kCallStart[3] = {'c', 0x01, 0x00};
const char kReplyStart[3] = {'r', 0x01, 0x00};
const char kFaultDetail[] = "<Internal Error Code>";

// Reads three bytes without a length check; callers must refuse a shorter buffer first.
bool startsWith3(const void* data, const char (&expected)[3]) { return std::memcmp(data, expected, 3) == 0; }

}  // namespace

void write_remote(const std::string& type, const std::string& url, std::string& out) {
    out.push_back('r');
    write_type(type, out);
    write_string(url, out);
}

unsigned int size_remote(const std::string& type, const std::string& url) {
    return size_type(type) + size_string(url) + 1;
}

void read_remote(std::string& type, std::string& url, const void*& data, unsigned int& len) {
    // The shortest remote is 4 bytes: the 'r' and the 3-byte head of an empty url.
    if (len <= 3) throw serialize_exception("Not enough space to decode a remote");
    if (peekByte(data) != 'r') throw serialize_exception("Not a remote object");
    skipBytes(data, len, 1);
    // The type is optional on the wire. Without one, type is emptied so that the caller's old text
    // is not taken for a received type.
    if (peekByte(data) == 't')
        read_type(type, data, len);
    else
        type.clear();
    read_string(url, data, len);
}

void write_map_start(const std::string& type, std::string& out) {
    out.push_back('M');
    write_type(type, out);
}

unsigned int size_map_start(const std::string& type) { return size_type(type) + 1; }

void write_map_end(std::string& out) { out.push_back('z'); }

// Compares the type in place, without copying it out, and moves the cursor only after every check
// has passed.
void read_map_start(const std::string& expectedType, const void*& data, unsigned int& len) {
    const std::size_t typeLength = expectedType.size();
    // Covers 'M', 't', two length bytes and the expected type, so the reads below stay inside the
    // buffer. A type of 35 characters needs 39 bytes; a shorter type in a buffer below that is
    // reported as lack of space, not as a difference.
    if (len < typeLength + 4) throw serialize_exception("Not enough space to decode a map start");
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (p[0] != 'M') throw serialize_exception("Not a map start");
    if (p[1] != 't') throw serialize_exception("Map does not start with a type");
    // Big-endian: bytes 0x01 0x02 give 258.
    const std::size_t receivedLength = (static_cast<std::size_t>(p[2]) << 8) | p[3];
    if (receivedLength != typeLength)
        throw serialize_exception("Map type different than the expected type (length difference)");
    if (std::memcmp(p + 4, expectedType.data(), typeLength) != 0)
        throw serialize_exception("Map type different than the expected type (content difference)");
    // The cast loses nothing, because the sum was checked to be no more than len.
    skipBytes(data, len, static_cast<unsigned int>(typeLength + 4));
}

// After true the caller must read the member's value before calling again. False means the end
// marker was consumed, and name is left as it was.
bool read_another_map_member(std::string& name, const void*& data, unsigned int& len) {
    if (len < 1) throw serialize_exception("Not enough space to read a map end marker (or member name)");
    if (peekByte(data) == 'z') {
        skipBytes(data, len, 1);
        return false;
    }
    read_string(name, data, len);
    return true;
}

void write_remote_call_start(const std::string& method, std::string& out) {
    out.append(kCallStart, 3);
    detail::write_chunked(method, detail::kMethodChunks, out);
}

unsigned int size_remote_call_start(const std::string& method) {
    return detail::size_chunked(method, detail::kMethodChunks) + 3;
}

void read_remote_call_start(std::string& method, const void*& data, unsigned int& len) {
    if (len <= 2) throw serialize_exception("Not enough space to decode a method call");
    if (!startsWith3(data, kCallStart)) throw serialize_exception("Not a method call start");
    // The work is done on copies, so a bad method name leaves the caller's cursor at the 'c'.
    const void* p = data;
    unsigned int n = len;
    skipBytes(p, n, 3);
    detail::read_chunked(method, detail::kMethodChunks, p, n);
    data = p;
    len = n;
}

void write_remote_call_end(std::string& out) { out.push_back('z'); }

void read_remote_call_end(const void*& data, unsigned int& len) {
    if (len < 1) throw serialize_exception("Not enough space to read a call end");
    if (peekByte(data) != 'z') throw serialize_exception("Not a remote call end");
    skipBytes(data, len, 1);
}

void write_reply_start(std::string& out) { out.append(kReplyStart, 3); }

void read_reply_start(const void*& data, unsigned int& len) {
    if (len <= 2) throw serialize_exception("Not enough space to decode a reply");
    if (!startsWith3(data, kReplyStart)) throw serialize_exception("Not a reply start");
    skipBytes(data, len, 3);
}

void write_reply_end(std::string& out) { out.push_back('z'); }

void read_reply_end(const void*& data, unsigned int& len) {
    if (len < 1) throw serialize_exception("Not enough space to read a reply end");
    // The reply end shares its marker, and its message, with the call end.
    if (peekByte(data) != 'z') throw serialize_exception("Not a remote call end");
    skipBytes(data, len, 1);
}

void write_fault(const std::string& code, const std::string& message, std::string& out) {
    out.push_back('f');
    write_string("code", out);
    write_string(code, out);
    write_string("message", out);
    write_string(message, out);
    write_string("detail", out);
    write_string(kFaultDetail, out);
    out.push_back('z');
}

// Adds up the same parts as write_fault, with 1 each for 'f' and 'z'; the two must change
// together.
unsigned int size_fault(const std::string& code, const std::string& message) {
    return 1 + size_string("code") + size_string(code) + size_string("message") + size_string(message) +
           size_string("detail") + size_string(kFaultDetail) + 1;
}

// Leaves the rest of the fault unread. For write_fault's output the scan stops after the "detail"
// key, with 25 bytes left: the 24-byte detail string and the 'z'. When no other key comes up, the
// 'z' itself stays.
void read_fault(std::string& code, std::string& message, const void*& data, unsigned int& len) {
    // Set before the checks, so the caller has a text for each even when the read throws or a
    // member is missing.
    code = "<Code could not be parsed>";
    message = "<Message could not be parsed>";
    if (len < 1) throw serialize_exception("Not enough space to decode a fault start");
    if (peekByte(data) != 'f') throw serialize_exception("Not a fault object");
    skipBytes(data, len, 1);
    // With no byte left the key read below raises its truncation error.
    while (len == 0 || peekByte(data) != 'z') {
        std::string key;
        read_string(key, data, len);
        std::string value;
        if (key == "code") {
            // Read into a local first, so a value that fails to parse does not disturb the
            // placeholder in code.
            read_string(value, data, len);
            code = value;
        } else if (key == "message") {
            read_string(value, data, len);
            message = value;
        } else {
            break;
        }
    }
}

// Only peeks, so a caller can choose between read_fault and another reader. The length test comes
// first because an empty buffer has no byte to look at.
bool isFault(const void* data, unsigned int len) { return len >= 1 && peekByte(data) == 'f'; }

}  // namespace hessianser
