/*
 * Counts the calling process's threads, on Windows from a thread snapshot and elsewhere from
 * /proc/self/task; both answer 0 when that source cannot be opened.
 */
#include "thread_count.h"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

namespace vqktest_support {

#ifdef _WIN32

int processThreadCount() {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    const DWORD self = ::GetCurrentProcessId();
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        // The snapshot holds the threads of all processes, so the owner must be compared.
        if (entry.th32OwnerProcessID == self)
            ++count;
    }
    ::CloseHandle(snapshot);
    return count;
}

#else

int processThreadCount() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        // Each thread has one entry here; "." and ".." are skipped.
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        ::closedir(dir);
    }
    return count;
}

#endif

}  // namespace vqktest_support
