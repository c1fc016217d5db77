// Operating-system services of the trace file writer: local time, and the
// appending of one entry under an exclusive whole-file lock. One source file
// per platform implements them; the writer itself knows no platform.
#pragma once

#include <ctime>
#include <stdexcept>
#include <string>

// A failure the operating system reported; what() is the system's text for it.
class trace_os_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::tm localTimeOf(std::time_t time);

// Appends `entry` to the file (created if missing) while holding an exclusive
// lock on the whole file, which keeps out writers in other processes (threads
// of this process are the caller's business). Throws trace_os_error when the
// system refuses to open, write or flush, and any other std::exception when
// the lock cannot be taken.
void appendLockedEntry(const std::string& fileName, const std::string& entry);
