// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away. For tests only.
#pragma once

#include <string>

namespace vqktest_support {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_sPath; }
    // Path of a name inside the directory.
    std::string file(const std::string& name) const { return m_sPath + "/" + name; }

private:
    std::string m_sPath;
};

// Whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);
// Writes (replaces) a file; throws std::runtime_error on failure.
void writeFile(const std::string& path, const std::string& content);

}  // namespace vqktest_support
