// The password key file: one AES-128 key written as 32 hexadecimal digits
// (white space around them ignored). Shared by the decoder and the
// administrators' tool; never traces or prints the key.
#pragma once

#include "secret_bytes.h"

#include <string>

constexpr std::size_t g_PasswordKeySize = 16;

// Reads the key; throws process_exception with the decoder's texts when the
// file cannot be read or does not hold a key.
SecretBytes readPasswordKeyFile(const std::string& path);
// The key file text of a key: 32 upper-case hexadecimal digits and a line end.
std::string formatPasswordKey(const SecretBytes& key);
// The key file used when the configuration names none: "password.key" in the
// installation directory on Linux, beside the DLL on Windows.
std::string defaultPasswordKeyFile();
