// Helpers for the codec tests: building byte strings and running a reader on a
// whole buffer. Test code only.
#pragma once

#include <initializer_list>
#include <string>

namespace hessianser_test {

// Bytes given as numbers and character literals, e.g. bytes({'c', 1, 0}).
inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// A chunk header: tag and 16-bit length.
inline std::string header(char tag, unsigned int length) {
    return bytes({tag, static_cast<int>((length >> 8) & 0xFF), static_cast<int>(length & 0xFF)});
}

// The wire form of a short string as one 'S' chunk (ASCII only).
inline std::string S(const std::string& text) { return header('S', static_cast<unsigned int>(text.size())) + text; }

// A reader cursor over a whole byte string.
struct Cursor {
    explicit Cursor(const std::string& data) : ptr(data.data()), len(static_cast<unsigned int>(data.size())) {}
    const void* ptr;
    unsigned int len;
};

}  // namespace hessianser_test
