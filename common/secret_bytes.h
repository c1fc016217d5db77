// A byte buffer for keys and passwords: its bytes are wiped with
// OPENSSL_cleanse whenever they are dropped (destruction, assignment). It
// never prints, traces or copies its bytes anywhere by itself; whoever hands
// them on (to a pipe, an encoder) wipes any copy of their own.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <string_view>
#include <vector>

class SecretBytes {
public:
    explicit SecretBytes(std::size_t size = 0) : m_bytes(size, 0) {}
    // A copy of text (a plain password as configured, or a test's).
    explicit SecretBytes(std::string_view text)
        : m_bytes(reinterpret_cast<const unsigned char*>(text.data()),
                  reinterpret_cast<const unsigned char*>(text.data()) + text.size()) {}
    SecretBytes(const SecretBytes&) = default;
    SecretBytes(SecretBytes&&) = default;
    SecretBytes& operator=(const SecretBytes& other) {
        if (this != &other) {
            wipe();
            m_bytes = other.m_bytes;
        }
        return *this;
    }
    SecretBytes& operator=(SecretBytes&& other) {
        if (this != &other) {
            wipe();
            m_bytes = std::move(other.m_bytes);
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    unsigned char* data() { return m_bytes.data(); }
    const unsigned char* data() const { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }
    // The bytes as characters, for an encoder that copies them into a buffer
    // it wipes itself.
    std::string_view view() const { return std::string_view(reinterpret_cast<const char*>(data()), size()); }
    unsigned char& operator[](std::size_t i) { return m_bytes[i]; }
    unsigned char operator[](std::size_t i) const { return m_bytes[i]; }
    bool operator==(const SecretBytes& other) const {
        return size() == other.size() && CRYPTO_memcmp(data(), other.data(), size()) == 0;
    }
    bool operator!=(const SecretBytes& other) const { return !(*this == other); }

private:
    void wipe() {
        if (!m_bytes.empty())
            OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    }

    // Sized once; never grown, so no copy is left behind in freed memory.
    std::vector<unsigned char> m_bytes;
};
