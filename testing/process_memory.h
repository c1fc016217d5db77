// A search of another process's memory as /proc/PID/mem shows it, for tests
// that check that a secret is left nowhere in a running process. Linux only;
// reads only. Reading another process's memory needs the right to trace it
// (as a rule root); a process that made itself non-dumpable can be read by
// root with CAP_SYS_PTRACE only.
#pragma once

#include <string>
#include <vector>

namespace vqktest_support {

struct MemorySearch {
    bool readable = false;       // at least one mapping could be read
    std::string why;             // why nothing could be read
    std::size_t bytesRead = 0;
    std::vector<std::string> found;  // "<address> <mapping>" of each occurrence
};

// Every readable mapping of the process, searched for needle.
MemorySearch searchProcessMemory(int pid, const std::string& needle);

}  // namespace vqktest_support
