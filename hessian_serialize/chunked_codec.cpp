#include "chunked_codec.h"

#include "serialize_exception.h"

namespace hessianser {

unsigned int utf8_char_len(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xC0) throw serialize_exception("Invalid UTF-8 character: continuation character at the beginning");
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF8) return 4;
    throw serialize_exception("Invalid UTF-8 character: character byte count too large");
}

namespace detail {

namespace {

// Bytes and length field of the next chunk to write from a remainder.
struct ChunkSpan {
    std::size_t bytes;
    unsigned int length;
};

// Takes up to 0x7FFF characters (or bytes) from the remainder. A character
// running past the end raises when strict, and is cut to the end otherwise.
ChunkSpan nextChunk(const unsigned char* p, std::size_t remaining, ChunkUnit unit, bool strict) {
    if (unit == ChunkUnit::Bytes) {
        const std::size_t bytes = remaining < kMaxChunkLength ? remaining : kMaxChunkLength;
        return {bytes, static_cast<unsigned int>(bytes)};
    }
    std::size_t bytes = 0;
    unsigned int chars = 0;
    while (bytes < remaining && chars < kMaxChunkLength) {
        const std::size_t charLen = utf8_char_len(p[bytes]);
        if (charLen > remaining - bytes) {
            if (strict) throw serialize_exception("Data stream truncated (last character overflows data buffer)");
            bytes = remaining;
        } else {
            bytes += charLen;
        }
        ++chars;
    }
    return {bytes, chars};
}

unsigned char byteAt(const void* data, unsigned int offset) {
    return static_cast<const unsigned char*>(data)[offset];
}

}  // namespace

void put_chunk_head(char tag, unsigned int length, unsigned char* head) {
    head[0] = static_cast<unsigned char>(tag);
    head[1] = static_cast<unsigned char>((length >> 8) & 0xFF);
    head[2] = static_cast<unsigned char>(length & 0xFF);
}

ChunkHead read_chunk_head(const ChunkKind& kind, const void* data, unsigned int len) {
    if (len < kChunkHeadSize) throw serialize_exception("Data stream truncated (too short for block header)");
    const unsigned char tag = byteAt(data, 0);
    ChunkHead head{false, 0};
    // The last-chunk tag is tested first, so a kind with one tag always reads
    // its chunk as the last.
    if (tag == static_cast<unsigned char>(kind.last))
        head.last = true;
    else if (tag != static_cast<unsigned char>(kind.more))
        throw serialize_exception("Invalid data stream part - unexpected data block type");
    head.length = (static_cast<unsigned int>(byteAt(data, 1)) << 8) | byteAt(data, 2);
    if (len - kChunkHeadSize < head.length)
        throw serialize_exception("Data stream truncated (block contents truncated)");
    return head;
}

void write_chunked(std::string_view value, const ChunkKind& kind, std::string& out) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(value.data());
    std::size_t remaining = value.size();
    do {
        const ChunkSpan span = nextChunk(p, remaining, kind.unit, true);
        char tag = kind.last;
        if (span.bytes < remaining) {
            if (kind.more == kind.last)
                throw serialize_exception(
                    "Cannot serialize data: chunk too large for 16-bit length (and only 1 chunk allowed)");
            tag = kind.more;
        }
        unsigned char head[kChunkHeadSize];
        put_chunk_head(tag, span.length, head);
        out.append(reinterpret_cast<const char*>(head), kChunkHeadSize);
        out.append(reinterpret_cast<const char*>(p), span.bytes);
        p += span.bytes;
        remaining -= span.bytes;
    } while (remaining > 0);
}

unsigned int size_chunked(std::string_view value, const ChunkKind& kind) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(value.data());
    std::size_t remaining = value.size();
    std::size_t total = 0;
    do {
        const ChunkSpan span = nextChunk(p, remaining, kind.unit, false);
        total += span.bytes + kChunkHeadSize;
        p += span.bytes;
        remaining -= span.bytes;
    } while (remaining > 0);
    return static_cast<unsigned int>(total);
}

namespace {

// Walks the chunks at the cursor, checking every header and length against the
// remaining count, and appends their contents to dest when one is given.
// Returns the number of content bytes.
std::size_t walkChunks(const ChunkKind& kind, const void*& data, unsigned int& len, std::string* dest) {
    std::size_t total = 0;
    bool last = false;
    while (!last) {
        const ChunkHead head = read_chunk_head(kind, data, len);
        last = head.last;
        const unsigned int length = head.length;
        const unsigned int headSize = static_cast<unsigned int>(kChunkHeadSize);
        unsigned int bytes = length;
        if (kind.unit == ChunkUnit::Characters) {
            bytes = 0;
            for (unsigned int i = 0; i < length; ++i) {
                if (headSize + bytes >= len)
                    throw serialize_exception("Data stream truncated (block UTF-8 interpretation overflow)");
                bytes += utf8_char_len(byteAt(data, headSize + bytes));
            }
            if (len < bytes + headSize)
                throw serialize_exception("Data stream truncated (block contents truncated - final char)");
        }
        if (dest != nullptr) dest->append(static_cast<const char*>(data) + headSize, bytes);
        data = static_cast<const char*>(data) + headSize + bytes;
        len -= headSize + bytes;
        total += bytes;
    }
    return total;
}

}  // namespace

void read_chunked(std::string& value, const ChunkKind& kind, const void*& data, unsigned int& len) {
    value.clear();
    // A first pass validates everything, so that the value is sized once and
    // the bytes are copied once.
    const void* p = data;
    unsigned int n = len;
    const std::size_t total = walkChunks(kind, p, n, nullptr);
    value.reserve(total);
    p = data;
    n = len;
    walkChunks(kind, p, n, &value);
    data = p;
    len = n;
}

}  // namespace detail
}  // namespace hessianser
