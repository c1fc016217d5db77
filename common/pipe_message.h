// One message for the pipe between the SBT library and its proxy, gathered
// from fields in the accessor's layout (native byte order; a buffer as its
// 32-bit length and then its bytes) and written with one gathered write. The
// reader then wakes once for the whole message instead of once per field.
// A buffer's bytes are referenced, not copied: they must stay in place until
// send returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/uio.h>

class CDataPipeAccessor;

class CPipeMessage {
public:
    CPipeMessage& oper(unsigned char code);
    CPipeMessage& longLong(std::int64_t value);
    // A negative length makes the whole message unsendable, as write_buffer
    // refuses it.
    CPipeMessage& buffer(const void* data, std::int32_t n);
    // One buffer whose bytes lie in several places: its length is their sum.
    // The array must stay in place until send returns, like the bytes.
    CPipeMessage& buffer(const struct iovec* spans, int count);

    // The results of full_write for the whole message; -1 without writing
    // anything when a field was refused.
    int send(CDataPipeAccessor& pipe) const;

private:
    static const std::size_t kMaxFieldBytes = 64;
    static const int kMaxParts = 8;

    void addFieldBytes(const void* bytes, std::size_t n);
    void addPart(const void* data, std::size_t n, bool field);
    void addSpans(const struct iovec* spans, int count);

    unsigned char m_fieldBytes[kMaxFieldBytes];
    std::size_t m_nFieldBytes = 0;
    // Field parts hold offsets into m_fieldBytes, so the object stays valid
    // when copied.
    struct Part {
        bool field;
        std::size_t offset;  // into m_fieldBytes, for a field part
        const void* data;    // for a buffer part
        std::size_t size;
        const struct iovec* spans = nullptr;  // for a gathered buffer part
        int spanCount = 0;
    };
    Part m_parts[kMaxParts];
    int m_nParts = 0;
    bool m_bRefused = false;
};
