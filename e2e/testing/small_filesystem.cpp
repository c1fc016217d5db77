/*
 * Mounts a tmpfs with a fixed size limit, so that a test can run a store out of space at a known
 * point. The constructor ends with either the mounted flag or a failure text set, and the
 * destructor detaches only what was mounted here. Filling and emptying both work through one file
 * named filler in the mount point.
 */
#include "small_filesystem.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vqk_e2e {

// The result of mkdir is not checked: an existing directory will do, and a missing one shows up as
// the failure of the mount.
CSmallFilesystem::CSmallFilesystem(const std::string& mountPoint, std::uint64_t bytes) : m_sMountPoint(mountPoint) {
    ::mkdir(mountPoint.c_str(), 0700);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
        m_bMounted = true;
    else
        m_sFailure = "cannot mount a tmpfs of " + std::to_string(bytes) + " bytes at " + mountPoint + ": " +
                     std::strerror(errno);
}

CSmallFilesystem::~CSmallFilesystem() {
    // A lazy detach succeeds even while a process still has files open on the mount.
    if (m_bMounted)
        ::umount2(m_sMountPoint.c_str(), MNT_DETACH);
}

std::uint64_t CSmallFilesystem::fill() {
    const int fd = ::open((m_sMountPoint + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    static const char zeros[65536] = {};
    std::uint64_t total = 0;
    // Large steps first, then single pages, so not one page stays free.
    for (std::size_t step : {sizeof zeros, static_cast<std::size_t>(4096), static_cast<std::size_t>(1)}) {
        for (;;) {
            const ssize_t n = ::write(fd, zeros, step);
            if (n <= 0)
                break;
            total += static_cast<std::uint64_t>(n);
        }
    }
    ::close(fd);
    return total;
}

void CSmallFilesystem::unfill() { ::unlink((m_sMountPoint + "/filler").c_str()); }

}  // namespace vqk_e2e
