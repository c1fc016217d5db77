// Hexadecimal text of bytes and back: two digits per byte, high nibble
// first. The one home of these helpers for every layer: the trace file's
// hex dumps, the stream transport's report of a refused response head, the
// password key file, the encrypted password form and the test programs'
// digests. Pure functions; never keeps what it is given.
#pragma once

#include <cstddef>
#include <string>

// The letters that write the digits 10 to 15.
enum class EHexLetters { upper, lower };

// Appends two digits per byte to text.
void appendHex(std::string& text, const void* data, std::size_t size, EHexLetters letters = EHexLetters::upper);
// The bytes as two digits per byte.
std::string Bytes2Hex(const void* data, std::size_t size, EHexLetters letters = EHexLetters::upper);

// True for 0-9, a-f and A-F.
bool isHexDigit(char c);
// True when every character is a hexadecimal digit and their count is even
// (the empty text qualifies).
bool isHexStr(const char* text);
// Value 0-15 of a hexadecimal digit; 0 for any other character.
int Hex2Nr(char c);
// The byte of two hexadecimal digits, high nibble first.
unsigned char Hex2Byte(const char* digits);
