// The proxy's standard output file: "/tmp/sbtexec<pid>.out" made afresh, or,
// when something already has that name, a private file with the same prefix;
// and its removal at a normal end. It never opens a file it did not create,
// never follows a link, and never removes a file that holds something or that
// is not the one standard output writes to.
#pragma once

#include <string>

#include <sys/types.h>

// "/tmp/sbtexec" + process id + ".out".
std::string proxyOutputFilePath(pid_t pid);

// A new output file, open for appending, mode 0600.
struct CProxyOutputFile {
    int descriptor = -1;  // -1 when no file could be made
    std::string path;     // the name actually used
};

// Creates proxyOutputFilePath(pid) (O_EXCL, O_NOFOLLOW). When that name is
// taken, by a file or a link anyone left there, creates
// "/tmp/sbtexec<pid>.XXXXXX.out" with a random part of its own (mkstemps)
// instead. A file, or a link's target, found under the name is not touched.
CProxyOutputFile openProxyOutputFile(pid_t pid);

// Removes the file at path when it is the regular file open on descriptor and
// is empty; a file that holds something stays for the administrator to read.
// An empty file that cannot be removed is reported to the system log.
void removeOutputFileIfEmpty(const std::string& path, int descriptor);
