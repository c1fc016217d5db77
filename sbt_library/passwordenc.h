// Decoding of the configured password: a plain value passes unchanged, a value
// in the encrypted form is checked and decrypted (AES-128-CBC) with the key of
// the password key file. Never traces, logs or keeps a password or a key.
#pragma once

#include "secret_bytes.h"

#include <string>

// Marks a configured password as encrypted (compared case-sensitively).
extern const char* const g_EncryptedPasswordPrefix;

// The plain password of a configured value, in a buffer that wipes itself;
// every working buffer is wiped too. The key file is read only for an
// encrypted value whose form is sound. Throws process_exception.
SecretBytes decodeEncryptedPassword(const char* value, const std::string& keyFilePath);
