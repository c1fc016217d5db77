/*
 * Copies the system's message for a code into a string, or falls back to the number, then trims
 * it.
 */
#include "windows_error_text.h"

#include <windows.h>

std::string windowsErrorText(unsigned long error) {
    char* text = nullptr;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the call store a LocalAlloc pointer in text, hence the
    // cast; inserts such as %1 stay unexpanded because no arguments are passed.
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result = length && text ? std::string(text, length) : "error " + std::to_string(error);
    if (text)
        ::LocalFree(text);
    // The text comes with a line end.
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
        result.pop_back();
    return result;
}
