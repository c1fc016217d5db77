// A byte buffer for keys and decrypted passwords: its bytes are wiped when it
// goes away. Never prints, traces or copies its bytes anywhere by itself.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <vector>

class SecretBytes {
public:
    explicit SecretBytes(std::size_t size = 0) : m_bytes(size, 0) {}
    SecretBytes(const SecretBytes&) = default;
    // Takes over the source's buffer, so no second copy of the bytes arises.
    SecretBytes(SecretBytes&&) = default;
    // The old bytes are wiped first because the vector may free or only partly overwrite its
    // storage. Without the self-assignment check, the wipe would zero the very bytes to be copied.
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
    unsigned char& operator[](std::size_t i) { return m_bytes[i]; }
    unsigned char operator[](std::size_t i) const { return m_bytes[i]; }
    // The sizes must match first, as CRYPTO_memcmp reads size() bytes from both sides. Its running
    // time does not depend on where the bytes differ.
    bool operator==(const SecretBytes& other) const {
        return size() == other.size() && CRYPTO_memcmp(data(), other.data(), size()) == 0;
    }
    bool operator!=(const SecretBytes& other) const { return !(*this == other); }

private:
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be freed.
    void wipe() {
        if (!m_bytes.empty())
            OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    }

    std::vector<unsigned char> m_bytes;
};
