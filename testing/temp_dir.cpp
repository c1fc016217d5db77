#include "temp_dir.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vqktest_support {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vqk-test-XXXXXX";
    if (!::mkdtemp(&pattern[0]))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    m_sPath = pattern;
}

TempDir::~TempDir() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(m_sPath, ignored);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

}  // namespace vqktest_support
