// Appending a trace entry on Linux, under a POSIX record lock on the whole
// file taken through Boost.Interprocess.
#include "trace_platform.h"

#include <boost/interprocess/sync/file_lock.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>

void appendLockedEntry(const std::string& fileName, const std::string& entry) {
    try {
        std::ofstream out;
        out.exceptions(std::ios::badbit | std::ios::failbit);
        out.open(fileName, std::ios::out | std::ios::app | std::ios::binary);
        boost::interprocess::file_lock lock(fileName.c_str());
        lock.lock();
        out.write(entry.data(), static_cast<std::streamsize>(entry.size()));
        out.flush();
        lock.unlock();
        out.close();
    } catch (const std::ios_base::failure&) {
        const int error = errno;
        throw trace_os_error(std::strerror(error));
    }
}
