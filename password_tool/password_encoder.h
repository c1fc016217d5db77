// Producing encrypted password values and key files for administrators: the
// counterpart of the library's password decoding. Never prints, logs or keeps
// a password or a key beyond the call.
#pragma once

#include "secret_bytes.h"

#include <string>

// A fresh random AES-128 key.
SecretBytes newPasswordKey();

// Writes a new key file readable by its owner only (mode 0600). Refuses to
// replace an existing file, whose key may still decode configured passwords.
// Throws process_exception.
void createPasswordKeyFile(const std::string& path, const SecretBytes& key);

// The encrypted form of the password: the prefix, then in hexadecimal the IV
// and the AES-128-CBC encryption of the big-endian length, the password bytes
// and a fill of the length's low byte up to a whole block.
std::string encodeEncryptedPassword(const std::string& password, const SecretBytes& key,
                                    const SecretBytes& iv);
// As above with a random IV.
std::string encodeEncryptedPassword(const std::string& password, const SecretBytes& key);
