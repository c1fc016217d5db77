// Setting and removing environment variables of the test process, on every
// platform the tests run on. For tests only.
#pragma once

#include <string>

namespace vqktest_support {

void setEnvironment(const std::string& name, const std::string& value);
void unsetEnvironment(const std::string& name);

}  // namespace vqktest_support
