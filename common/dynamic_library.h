// Loading a shared library at run time, as a database host loads the SBT
// library: dlopen on Linux, LoadLibrary on Windows, with every symbol
// resolved at load. Used by the host program and the test program; the
// library itself never loads another.
#pragma once

#include <string>

namespace dynamic_library {

// The loaded library, or null; then lastError() tells why.
void* load(const std::string& path);
// The address of an exported name, or null when there is none.
void* symbol(void* library, const char* name);
void unload(void* library);
// The system's text for the last failure to load.
std::string lastError();

}  // namespace dynamic_library
