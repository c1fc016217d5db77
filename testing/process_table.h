// The machine's processes as /proc shows them, for tests that check that no
// process of a session is left behind: the children of a process, and a
// process's state, resident memory and open descriptors. Linux only; reads
// only, never signals a process.
#pragma once

#include <string>
#include <vector>

namespace vqktest_support {

struct ProcessEntry {
    int pid = 0;
    int parent = 0;
    char state = '?';  // R, S, D, T, Z, ...
    std::string name;  // the command name, as the kernel shortens it (15 characters)
};

// The process, or an entry with pid 0 when it no longer exists.
ProcessEntry processEntry(int pid);
// The processes whose parent is `parent`, in ascending pid order.
std::vector<ProcessEntry> childrenOf(int parent);
// Resident memory in KiB and the number of open descriptors; -1 when the
// process is gone or cannot be read.
long residentKib(int pid);
int openDescriptors(int pid);

}  // namespace vqktest_support
