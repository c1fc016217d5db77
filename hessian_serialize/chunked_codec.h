// The chunked form's writer, size function and reader for strings, XML, type
// names and method names, and the chunk head routines that binary values
// share. Internal to the codec; the reader never looks past the count it is
// given and allocates no more than the bytes it has validated.
#pragma once

#include <string>
#include <string_view>

#include "chunk_layout.h"

namespace hessianser {

// Byte length of the UTF-8 character that starts with lead; raises
// serialize_exception for a continuation byte or a byte above 0xF7.
unsigned int utf8_char_len(unsigned char lead);

namespace detail {

// Stores a chunk head (tag, 16-bit big-endian length) in kChunkHeadSize bytes.
void put_chunk_head(char tag, unsigned int length, unsigned char* head);

// A chunk head read at a cursor.
struct ChunkHead {
    bool last;            // the tag is the kind's last-chunk tag
    unsigned int length;  // the length field: characters or bytes
};

// Reads the head of the chunk at data, where len bytes remain, and checks
// that its tag is one of the kind's and that len holds the head and `length`
// bytes after it. Raises serialize_exception with the reader's texts.
ChunkHead read_chunk_head(const ChunkKind& kind, const void* data, unsigned int len);

// Appends value as chunks of the given kind; an empty value is one empty last
// chunk.
void write_chunked(std::string_view value, const ChunkKind& kind, std::string& out);

// Exact number of bytes write_chunked appends for well-formed text. For text
// whose last character is cut short it reads nothing past the text.
unsigned int size_chunked(std::string_view value, const ChunkKind& kind);

// Reads chunks of the given kind up to the last one into value (emptied
// first). Moves the cursor only on success; on failure value is empty.
void read_chunked(std::string& value, const ChunkKind& kind, const void*& data, unsigned int& len);

}  // namespace detail
}  // namespace hessianser
