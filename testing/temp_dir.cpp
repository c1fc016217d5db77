/*
 * Gives a test its own directory with a random name and helpers that read and write whole files in
 * binary, so bytes pass unchanged on every platform.
 */
#include "temp_dir.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace vqktest_support {

namespace fs = std::filesystem;

// A new directory with a random name under the system's temporary directory
// (TMPDIR on Linux, TEMP on Windows). Forward slashes serve on both.
TempDir::TempDir() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ostringstream name;
        name << "vqk-test-" << std::hex << random();
        const fs::path candidate = base / name.str();
        std::error_code error;
        // An existing name answers false without an error, so a collision tries the next random
        // name and only a real error throws.
        if (fs::create_directory(candidate, error)) {
            m_sPath = candidate.generic_string();
            return;
        }
        if (error)
            throw std::runtime_error("cannot create " + candidate.string() + ": " + error.message());
    }
    throw std::runtime_error("no fresh directory name under " + base.string());
}

TempDir::~TempDir() {
    // The error-code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(m_sPath, ignored);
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
    // Closing flushes the buffer first, so a write that fails only then still shows in the stream
    // state.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

}  // namespace vqktest_support
