// The default key file on Windows, where there is no fixed installation
// directory: "password.key" beside the module (DLL or program) this code is
// linked into.
#include "password_key.h"

#include <windows.h>

#include <vector>

std::string defaultPasswordKeyFile() {
    HMODULE module = nullptr;
    if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCSTR>(&defaultPasswordKeyFile), &module))
        return "password.key";
    std::vector<char> path(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameA(module, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return "password.key";
        if (length < path.size()) {
            const std::string file(path.data(), length);
            const std::size_t slash = file.find_last_of("\\/");
            return slash == std::string::npos ? "password.key" : file.substr(0, slash + 1) + "password.key";
        }
        path.resize(path.size() * 2);
    }
}
