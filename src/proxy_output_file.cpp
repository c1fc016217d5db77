/*
 * Creates the proxy's output file under a name built from the process id, falls back to a random
 * name when that fails, and removes the file later if it stayed empty. Removal needs the path and
 * the descriptor of the same opening, since it compares the two.
 */
#include "proxy_output_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

const char kDirectoryAndPrefix[] = "/tmp/sbtexec";
const char kSuffix[] = ".out";

// The private name's random part is mkstemps' "XXXXXX" before the suffix.
int openPrivateFile(pid_t pid, std::string& path) {
    // For process 42 this gives /tmp/sbtexec42.XXXXXX.out.
    const std::string pattern = kDirectoryAndPrefix + std::to_string(pid) + ".XXXXXX" + kSuffix;
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // The suffix length excludes the terminating null: 5 - 1 = 4 for ".out".
    const int descriptor = ::mkstemps(name.data(), static_cast<int>(sizeof kSuffix - 1));
    if (descriptor < 0)
        return -1;
    // mkstemps opens for reading and writing; standard output only appends.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_APPEND) != 0) {
        ::unlink(name.data());
        ::close(descriptor);
        return -1;
    }
    path = name.data();
    return descriptor;
}

}  // namespace

std::string proxyOutputFilePath(pid_t pid) { return kDirectoryAndPrefix + std::to_string(pid) + kSuffix; }

CProxyOutputFile openProxyOutputFile(pid_t pid) {
    CProxyOutputFile file;
    file.path = proxyOutputFilePath(pid);
    // O_EXCL makes the call fail when the name exists, even as a symbolic link, so output is not
    // appended to a file already there.
    file.descriptor =
        ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
    if (file.descriptor >= 0)
        return file;
    file.path.clear();
    // If this fails too, the caller gets descriptor -1 and an empty path.
    file.descriptor = openPrivateFile(pid, file.path);
    return file;
}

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
