// The administrators' tool's few system services: creating a private file that
// must not exist yet, and switching the terminal's echo off while a password
// is typed. One source file per platform implements them.
#pragma once

#include <memory>
#include <string>

// Creates `path` (failing when it exists), readable by its owner only where
// the system has such modes, writes `content` and makes it durable. On a
// failure nothing is left behind. Throws process_exception with "Failed to
// create key file '...': " or "Failed to write key file '...': " and the
// system's text.
void createPrivateFile(const std::string& path, const std::string& content);

// Turns the echo of standard input off while it lives, when standard input is
// a terminal, and asks for the password on standard error.
class CEchoOff {
public:
    CEchoOff();
    ~CEchoOff();
    CEchoOff(const CEchoOff&) = delete;
    CEchoOff& operator=(const CEchoOff&) = delete;

private:
    struct SavedMode;                     // the platform's terminal settings
    std::unique_ptr<SavedMode> m_pSaved;  // empty when echo was left alone
};
