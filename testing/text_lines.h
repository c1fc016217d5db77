// Line searches over text that tests read back (trace files, call logs).
#pragma once

#include <string>
#include <vector>

namespace vqktest_support {

// The lines of `text` that contain `needle`, in order, without line ends.
std::vector<std::string> linesWith(const std::string& text, const std::string& needle);

}  // namespace vqktest_support
