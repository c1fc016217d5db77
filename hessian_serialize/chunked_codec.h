// The chunked form shared by strings, XML, binary data, type names and method
// names: a tag byte, a 16-bit length and at most 0x7FFF characters or bytes per
// chunk. Internal to the codec; the reader never looks past the count it is
// given and allocates no more than the bytes it has validated.
#pragma once

#include <string>

namespace hessianser {

// Byte length of the UTF-8 character that starts with lead; raises
// serialize_exception for a continuation byte or a byte above 0xF7.
unsigned int utf8_char_len(unsigned char lead);

namespace detail {

const unsigned int kMaxChunkLength = 0x7FFF;

// Whether a chunk length counts UTF-8 characters or bytes.
enum class ChunkUnit { Characters, Bytes };

// The tag of a chunk that has more after it and the tag of the last chunk.
// Kinds with one tag give it twice; their values are single chunks.
struct ChunkKind {
    char more;
    char last;
    ChunkUnit unit;
};

const ChunkKind kStringChunks{'s', 'S', ChunkUnit::Characters};
const ChunkKind kXmlChunks{'x', 'X', ChunkUnit::Characters};
const ChunkKind kBinaryChunks{'b', 'B', ChunkUnit::Bytes};
const ChunkKind kTypeWriteChunks{'t', 't', ChunkUnit::Characters};
const ChunkKind kTypeReadChunks{'t', 't', ChunkUnit::Bytes};
const ChunkKind kMethodChunks{'m', 'm', ChunkUnit::Bytes};

// Appends value as chunks of the given kind; an empty value is one empty last
// chunk.
void write_chunked(const std::string& value, const ChunkKind& kind, std::string& out);

// Exact number of bytes write_chunked appends for well-formed text. For text
// whose last character is cut short it reads nothing past the text.
unsigned int size_chunked(const std::string& value, const ChunkKind& kind);

// Reads chunks of the given kind up to the last one into value (emptied
// first). Moves the cursor only on success; on failure value is empty.
void read_chunked(std::string& value, const ChunkKind& kind, const void*& data, unsigned int& len);

}  // namespace detail
}  // namespace hessianser
