/*
 * Implements the loader calls on the POSIX dl functions; the handle from load passes unchanged
 * through symbol and unload.
 */
#include "dynamic_library.h"

#include <dlfcn.h>

namespace dynamic_library {

void* load(const std::string& path) {
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* symbol(void* library, const char* name) {
    return ::dlsym(library, name);
}

void unload(void* library) {
    ::dlclose(library);
}

std::string lastError() {
    const char* reason = ::dlerror();
    // dlerror gives null when no failure is pending, and a std::string must not be built from
    // null.
    return reason ? reason : "";
}

}  // namespace dynamic_library
