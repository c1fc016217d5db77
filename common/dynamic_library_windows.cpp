/*
 * Implements the loader calls on the Win32 module functions, casting between HMODULE and the
 * opaque void pointer.
 */
#include "dynamic_library.h"

#include "windows_error_text.h"

#include <windows.h>

namespace dynamic_library {

void* load(const std::string& path) {
    return reinterpret_cast<void*>(::LoadLibraryA(path.c_str()));
}

void* symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void unload(void* library) {
    ::FreeLibrary(static_cast<HMODULE>(library));
}

std::string lastError() {
    // The thread's last-error code is overwritten by later system calls, so call this directly
    // after the failed load.
    return windowsErrorText(::GetLastError());
}

}  // namespace dynamic_library
