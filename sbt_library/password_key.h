// The password key file: one AES-128 key written as 32 hexadecimal digits
// (white space around them ignored). Shared by the decoder and the
// administrators' tool; never traces or prints the key.
#pragma once

#include <cryptopp/secblock.h>

#include <string>

constexpr std::size_t g_PasswordKeySize = 16;

// Reads the key; throws process_exception with the decoder's texts when the
// file cannot be read or does not hold a key.
CryptoPP::SecByteBlock readPasswordKeyFile(const std::string& path);
// The key file text of a key: 32 upper-case hexadecimal digits and a line end.
std::string formatPasswordKey(const CryptoPP::SecByteBlock& key);
// The key file used when the configuration names none.
std::string defaultPasswordKeyFile();
