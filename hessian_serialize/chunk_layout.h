// Layout of the chunked form shared by strings, XML, binary data, type names
// and method names: a 3-byte head (tag, 16-bit big-endian length) before at
// most 0x7FFF characters or bytes. The one home of these facts; every chunk
// reader and writer takes them from here.
#pragma once

#include <cstddef>

namespace hessianser {
namespace detail {

const unsigned int kMaxChunkLength = 0x7FFF;
const std::size_t kChunkHeadSize = 3;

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

}  // namespace detail
}  // namespace hessianser
