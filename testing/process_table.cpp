/*
 * Reads facts about processes from /proc: name, state and parent, children, resident memory and
 * open descriptors. Processes can end between two reads, so missing data yields an entry left at
 * its defaults or -1, and childrenOf drops entries whose pid is 0.
 */
#include "process_table.h"

#include "temp_dir.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <dirent.h>

namespace vqktest_support {

ProcessEntry processEntry(int pid) {
    ProcessEntry entry;
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const std::size_t open = stat.find('(');
    // The last parenthesis ends the name. In "42 (a) b) S 7 1" it is at index 8: the name is "a)
    // b", the state is at 10 and the parent at 12.
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size())
        return entry;
    entry.pid = pid;
    entry.name = stat.substr(open + 1, close - open - 1);
    entry.state = stat[close + 2];
    entry.parent = std::atoi(stat.c_str() + close + 4);
    return entry;
}

std::vector<ProcessEntry> childrenOf(int parent) {
    std::vector<int> pids;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* d = ::readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(d->d_name, &end, 10);
            // Keeps only names that are numbers throughout; "self" converts to 0 and is dropped.
            if (pid > 0 && *end == '\0')
                pids.push_back(static_cast<int>(pid));
        }
        ::closedir(proc);
    }
    std::vector<ProcessEntry> children;
    for (int pid : pids) {
        ProcessEntry entry = processEntry(pid);
        if (entry.pid != 0 && entry.parent == parent)
            children.push_back(entry);
    }
    std::sort(children.begin(), children.end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return children;
}

long residentKib(int pid) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    // atol skips the blanks after the label and stops at the unit, so "VmRSS:  1234 kB" gives
    // 1234.
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

int openDescriptors(int pid) {
    DIR* fds = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!fds)
        return -1;
    int count = 0;
    // Skips "." and "..". For the calling process itself, the count includes the descriptor
    // opendir holds.
    while (dirent* d = ::readdir(fds))
        if (d->d_name[0] != '.')
            ++count;
    ::closedir(fds);
    return count;
}

}  // namespace vqktest_support
