// AES-128 in CBC mode over whole 16-byte blocks, without padding: the cipher of
// encrypted passwords, shared by the decoder and the administrators' tool.
// Never traces or keeps a key, an IV or a plaintext.
#pragma once

#include "secret_bytes.h"

#include <cstddef>

constexpr std::size_t g_PasswordCipherBlockSize = 16;

// The decryption of `size` bytes (a whole number of blocks) with a 16-byte key
// and IV. Throws process_exception when the cipher refuses.
SecretBytes decryptPasswordCbc(const SecretBytes& key, const unsigned char* iv, const unsigned char* data,
                               std::size_t size);
// The encryption of a plaintext of whole blocks. Throws process_exception.
SecretBytes encryptPasswordCbc(const SecretBytes& key, const unsigned char* iv, const SecretBytes& plain);
