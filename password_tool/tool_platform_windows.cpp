// On Windows the key file gets the access rules of the directory it is
// created in: the database service's account must be able to read it.
#include "tool_platform.h"

#include "process_exception.h"
#include "windows_error_text.h"

#include <iostream>

#include <windows.h>

void createPrivateFile(const std::string& path, const std::string& content) {
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw process_exception() << "Failed to create key file '" << path << "': " << windowsErrorText(::GetLastError());
    DWORD written = 0;
    const bool ok = ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
                    written == content.size() && ::FlushFileBuffers(file);
    const DWORD error = ok ? 0 : ::GetLastError();
    const bool closed = ::CloseHandle(file);
    if (!ok || !closed) {
        const DWORD reported = ok ? ::GetLastError() : error;
        ::DeleteFileA(path.c_str());
        throw process_exception() << "Failed to write key file '" << path << "': " << windowsErrorText(reported);
    }
}

struct CEchoOff::SavedMode {
    HANDLE input = nullptr;
    DWORD mode = 0;
};

CEchoOff::CEchoOff() {
    auto saved = std::make_unique<SavedMode>();
    saved->input = ::GetStdHandle(STD_INPUT_HANDLE);
    // GetConsoleMode fails when standard input is a file or a pipe.
    if (saved->input == INVALID_HANDLE_VALUE || !::GetConsoleMode(saved->input, &saved->mode))
        return;
    ::SetConsoleMode(saved->input, saved->mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    m_pSaved = std::move(saved);
    std::cerr << "Password: " << std::flush;
}

CEchoOff::~CEchoOff() {
    if (!m_pSaved)
        return;
    ::SetConsoleMode(m_pSaved->input, m_pSaved->mode);
    std::cerr << "\n";
}
