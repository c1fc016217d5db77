// The proxy's standard output file, "/tmp/sbtexec<pid>.out": its name, and its
// removal at a normal end. It never removes a file that holds something or
// that is not the one standard output writes to.
#pragma once

#include <string>

#include <sys/types.h>

// "/tmp/sbtexec" + process id + ".out".
std::string proxyOutputFilePath(pid_t pid);

// Removes the file at path when it is the regular file open on descriptor and
// is empty; a file that holds something stays for the administrator to read.
// An empty file that cannot be removed is reported to the system log.
void removeOutputFileIfEmpty(const std::string& path, int descriptor);
