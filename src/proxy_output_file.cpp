#include "proxy_output_file.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

std::string proxyOutputFilePath(pid_t pid) { return "/tmp/sbtexec" + std::to_string(pid) + ".out"; }

void removeOutputFileIfEmpty(const std::string& path, int descriptor) {
    struct stat opened {};
    struct stat named {};
    if (::fstat(descriptor, &opened) != 0 || ::lstat(path.c_str(), &named) != 0)
        return;
    // Another file put in its place since start-up is not ours to remove.
    if (!S_ISREG(named.st_mode) || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
        return;
    if (opened.st_size != 0)
        return;
    if (::unlink(path.c_str()) != 0)
        ::syslog(LOG_ERR, "Failed to remove empty output file %s: %s", path.c_str(), std::strerror(errno));
}
