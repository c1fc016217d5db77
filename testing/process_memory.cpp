/*
 * Looks for a byte string in another process's memory. The readable ranges come from
 * /proc/PID/maps; each is then read through /proc/PID/mem in chunks of up to 1 MiB and searched,
 * and hits are listed with address and mapping name. The process is not stopped meanwhile, so the
 * result is no single snapshot.
 */
#include "process_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace vqktest_support {

namespace {

// The range runs from start up to, but not including, end.
struct Mapping {
    unsigned long long start = 0;
    unsigned long long end = 0;
    std::string name;
};

std::vector<Mapping> readableMappings(int pid) {
    std::vector<Mapping> mappings;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, permissions, offset, device, inode, name;
        fields >> range >> permissions >> offset >> device >> inode;
        // Takes the rest of the line, because a path may hold blanks. An anonymous mapping has no
        // name and leaves it empty.
        std::getline(fields >> std::ws, name);
        // The kernel's own pages cannot be read through mem.
        if (permissions.empty() || permissions[0] != 'r' || name == "[vvar]" || name == "[vsyscall]")
            continue;
        Mapping mapping;
        mapping.name = name.empty() ? "[anonymous]" : name;
        if (std::sscanf(range.c_str(), "%llx-%llx", &mapping.start, &mapping.end) == 2)
            mappings.push_back(mapping);
    }
    return mappings;
}

std::string hexAddress(unsigned long long address) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", address);
    return text;
}

}  // namespace

MemorySearch searchProcessMemory(int pid, const std::string& needle) {
    MemorySearch search;
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    if (mem < 0) {
        search.why = "cannot open /proc/" + std::to_string(pid) + "/mem: " + std::strerror(errno);
        return search;
    }
    // Set in advance for the case that no read succeeds; it has a meaning only while readable is
    // false.
    search.why = "no mapping of process " + std::to_string(pid) + " could be read";
    // Chunks overlap by the needle's length less one, so no occurrence is cut.
    const std::size_t chunk = 1 << 20;
    const std::size_t overlap = needle.empty() ? 0 : needle.size() - 1;
    std::vector<char> buffer(chunk + overlap);
    for (const Mapping& mapping : readableMappings(pid)) {
        // Starts at zero for each mapping, so bytes of two mappings are never joined into a false
        // hit.
        std::size_t carried = 0;
        for (unsigned long long at = mapping.start; at < mapping.end;) {
            const std::size_t want = static_cast<std::size_t>(std::min<unsigned long long>(chunk, mapping.end - at));
            const ssize_t got = ::pread(mem, buffer.data() + carried, want, static_cast<off_t>(at));
            // An error or end of file gives up the rest of this mapping only; the search goes on
            // with the next.
            if (got <= 0) {
                if (got < 0 && !search.readable)
                    search.why = "cannot read /proc/" + std::to_string(pid) + "/mem: " + std::strerror(errno);
                break;
            }
            search.readable = true;
            search.bytesRead += static_cast<std::size_t>(got);
            const char* begin = buffer.data();
            const char* end = buffer.data() + carried + static_cast<std::size_t>(got);
            // Searching on from hit + 1 also finds overlapping occurrences: "aa" is found twice in
            // "aaa".
            for (const char* hit = std::search(begin, end, needle.begin(), needle.end()); hit != end;
                 hit = std::search(hit + 1, end, needle.begin(), needle.end())) {
                // The buffer begins carried bytes before at. With at 0x2000, 4 bytes carried and a
                // hit at index 1, the address is 0x1ffd.
                const unsigned long long address = at - carried + static_cast<unsigned long long>(hit - begin);
                search.found.push_back(hexAddress(address) + " " + mapping.name);
            }
            // The kept tail is shorter than the needle, so it cannot hold a whole occurrence and
            // no hit is listed twice. The minimum covers short reads.
            carried = std::min<std::size_t>(overlap, static_cast<std::size_t>(end - begin));
            std::memmove(buffer.data(), end - carried, carried);
            at += static_cast<unsigned long long>(got);
        }
    }
    ::close(mem);
    return search;
}

}  // namespace vqktest_support
