// A message as a sequence of byte runs, some held here and some borrowed from
// the caller, for bulk data that goes to a socket as one gathered write
// instead of being copied into the message. It never copies a borrowed run;
// the caller keeps those bytes in place while the message is in use.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace hessianser {

class CGatheredBytes {
public:
    // One run of bytes, valid while the message lives and is not changed.
    struct CRun {
        const char* m_pData;
        std::size_t m_nSize;
        bool m_bBorrowed;
    };

    CGatheredBytes() = default;
    // A message of one owned run, taken over without a copy.
    explicit CGatheredBytes(std::string bytes);

    // Appends bytes held by the message (copied).
    void append(const void* data, std::size_t size);
    void append(const std::string& bytes) { append(bytes.data(), bytes.size()); }
    // Appends a run that stays where the caller keeps it.
    void borrow(const void* data, std::size_t size);

    std::size_t size() const { return m_nSize; }
    std::size_t runCount() const { return m_vRuns.size(); }
    CRun run(std::size_t index) const;
    // The whole message in one string (a copy, unless the message is one
    // owned run, which is moved out).
    std::string flatten() const;
    std::string take() &&;

private:
    struct Entry {
        bool m_bBorrowed;
        std::size_t m_nOffset;  // into m_sOwned, for an owned run
        const char* m_pData;    // for a borrowed run
        std::size_t m_nSize;
    };

    // Owned runs back to back; runs refer to it by offset, so moving the
    // message keeps them valid.
    std::string m_sOwned;
    std::vector<Entry> m_vRuns;
    std::size_t m_nSize = 0;
};

// Appends a binary value whose chunk payloads are borrowed from data; only
// the chunk heads are held by the message. The same bytes as write_binary.
void write_binary_gathered(const void* data, std::size_t size, CGatheredBytes& out);

}  // namespace hessianser
