// Strings, wide strings, XML, binary data and type names: the chunked kinds.
#include "binary_chunks.h"
#include "chunked_codec.h"
#include "hessian_serialize.h"

namespace hessianser {

using detail::read_chunked;
using detail::size_chunked;
using detail::write_chunked;

void write_string(const std::string& value, std::string& out) { write_string_view(value, out); }
unsigned int size_string(const std::string& value) { return size_string_view(value); }
void write_string_view(std::string_view value, std::string& out) { write_chunked(value, detail::kStringChunks, out); }
unsigned int size_string_view(std::string_view value) { return size_chunked(value, detail::kStringChunks); }
void read_string(std::string& value, const void*& data, unsigned int& len) {
    read_chunked(value, detail::kStringChunks, data, len);
}

void write_wstring(const std::wstring& value, std::string& out) { write_string(unicode_to_utf8(value), out); }
unsigned int size_wstring(const std::wstring& value) { return size_string(unicode_to_utf8(value)); }
void read_wstring(std::wstring& value, const void*& data, unsigned int& len) {
    std::string text;
    read_string(text, data, len);
    value = utf8_to_unicode(text);
}

void write_xml(const std::string& value, std::string& out) { write_chunked(value, detail::kXmlChunks, out); }
unsigned int size_xml(const std::string& value) { return size_chunked(value, detail::kXmlChunks); }
void read_xml(std::string& value, const void*& data, unsigned int& len) {
    read_chunked(value, detail::kXmlChunks, data, len);
}

void write_binary(const std::string& value, std::string& out) {
    const CBinaryChunkPlan plan(value.size());
    for (std::size_t i = 0; i < plan.chunkCount(); ++i) {
        const CBinaryChunk chunk = plan.chunk(i);
        out.append(reinterpret_cast<const char*>(chunk.m_head), kBinaryChunkHeadSize);
        out.append(value, chunk.m_nDataOffset, chunk.m_nLength);
    }
}

unsigned int size_binary(const std::string& value) {
    return static_cast<unsigned int>(CBinaryChunkPlan(value.size()).encodedSize());
}

void read_binary(std::string& value, const void*& data, unsigned int& len) {
    value.clear();
    // A first pass validates every chunk and sizes the value; the second
    // copies the payloads and moves the cursor.
    const void* p = data;
    unsigned int n = len;
    std::size_t total = 0;
    CBinarySpan span;
    for (CBinaryChunkWalker walker(p, n); walker.next(span);) total += span.m_nLength;
    value.reserve(total);
    for (CBinaryChunkWalker walker(data, len); walker.next(span);) value.append(span.m_pData, span.m_nLength);
}

// A type name is written with its length in characters and read with its
// length in bytes; the two agree for the ASCII names in use.
void write_type(const std::string& type, std::string& out) { write_chunked(type, detail::kTypeWriteChunks, out); }
unsigned int size_type(const std::string& type) { return size_chunked(type, detail::kTypeWriteChunks); }
void read_type(std::string& type, const void*& data, unsigned int& len) {
    read_chunked(type, detail::kTypeReadChunks, data, len);
}

}  // namespace hessianser
