/*
 * Implements the tool's key file creation and echo switch with POSIX calls. The key file is
 * opened, written, synced and closed in that order, and a failure after the open unlinks it before
 * throwing. The echo guard keeps a copy of the terminal settings for its destructor, so it must
 * live until the password has been read.
 */
#include "tool_platform.h"

#include "process_exception.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

void createPrivateFile(const std::string& path, const std::string& content) {
    // O_EXCL makes the existence check and the creation one step, so an existing file is not
    // opened or changed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        throw process_exception() << "Failed to create key file '" << path << "': " << std::strerror(error);
    }
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Saved first, because the cleanup calls may overwrite errno.
            const int error = errno;
            ::close(fd);
            ::unlink(path.c_str());
            throw process_exception() << "Failed to write key file '" << path << "': " << std::strerror(error);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        throw process_exception() << "Failed to write key file '" << path << "': " << std::strerror(error);
    }
}

struct CEchoOff::SavedMode {
    termios settings{};
};

CEchoOff::CEchoOff() {
    auto saved = std::make_unique<SavedMode>();
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved->settings) != 0)
        return;
    termios quiet = saved->settings;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    // Set only on this path, so the destructor leaves the terminal alone when input is a file or
    // pipe.
    m_pSaved = std::move(saved);
    std::cerr << "Password: " << std::flush;
}

CEchoOff::~CEchoOff() {
    if (!m_pSaved)
        return;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &m_pSaved->settings);
    std::cerr << "\n";
}
