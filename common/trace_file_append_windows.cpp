// Appending a trace entry on Windows. A byte-range lock on Windows also shuts
// out the locking process's other handles, so the entry is written through
// the very handle that holds the lock.
#include "trace_platform.h"
#include "windows_error_text.h"

#include <windows.h>

#include <algorithm>

namespace {

[[noreturn]] void failWithLastError() {
    throw trace_os_error(windowsErrorText(::GetLastError()));
}

class CFileHandle {
public:
    explicit CFileHandle(HANDLE handle) : m_hFile(handle) {}
    ~CFileHandle() { ::CloseHandle(m_hFile); }
    CFileHandle(const CFileHandle&) = delete;
    CFileHandle& operator=(const CFileHandle&) = delete;
    HANDLE get() const { return m_hFile; }

private:
    HANDLE m_hFile;
};

}  // namespace

void appendLockedEntry(const std::string& fileName, const std::string& entry) {
    // Appending access writes every block at the end of the file; reading
    // access is what LockFileEx asks of the handle.
    HANDLE raw = ::CreateFileA(fileName.c_str(), GENERIC_READ | FILE_APPEND_DATA,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE)
        failWithLastError();
    CFileHandle file(raw);
    OVERLAPPED whole{};
    if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
        failWithLastError();
    std::size_t written = 0;
    while (written < entry.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(entry.size() - written, 1u << 30));
        DWORD done = 0;
        if (!::WriteFile(file.get(), entry.data() + written, chunk, &done, nullptr) || done == 0) {
            const DWORD error = ::GetLastError();
            ::UnlockFileEx(file.get(), 0, MAXDWORD, MAXDWORD, &whole);
            throw trace_os_error(windowsErrorText(error));
        }
        written += done;
    }
    ::UnlockFileEx(file.get(), 0, MAXDWORD, MAXDWORD, &whole);
}
