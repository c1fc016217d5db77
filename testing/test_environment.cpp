#include "test_environment.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace vqktest_support {

// Windows keeps two copies of the environment: the system's, which the code
// under test reads, and the C runtime's. Both are set.
void setEnvironment(const std::string& name, const std::string& value) {
#ifdef _WIN32
    ::SetEnvironmentVariableA(name.c_str(), value.c_str());
    ::_putenv_s(name.c_str(), value.c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

void unsetEnvironment(const std::string& name) {
#ifdef _WIN32
    ::SetEnvironmentVariableA(name.c_str(), nullptr);
    ::_putenv_s(name.c_str(), "");
#else
    ::unsetenv(name.c_str());
#endif
}

}  // namespace vqktest_support
