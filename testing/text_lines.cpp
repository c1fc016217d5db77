/*
 * Splits a text at newlines and keeps the lines that hold a given substring; an empty needle
 * matches every line.
 */
#include "text_lines.h"

#include <sstream>

namespace vqktest_support {

std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.find(needle) != std::string::npos)
            found.push_back(line);
    return found;
}

}  // namespace vqktest_support
