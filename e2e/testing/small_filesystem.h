// A size-limited tmpfs that a test mounts for a server's store and fills up
// on purpose. Needs the right to mount (root in CI); when mounting is not
// allowed, mounted() is false and failure() says why, so the test can skip.
// Unmounted again when the object goes away.
#pragma once

#include <cstdint>
#include <string>

namespace vqk_e2e {

class CSmallFilesystem {
public:
    CSmallFilesystem(const std::string& mountPoint, std::uint64_t bytes);
    ~CSmallFilesystem();
    CSmallFilesystem(const CSmallFilesystem&) = delete;
    CSmallFilesystem& operator=(const CSmallFilesystem&) = delete;

    bool mounted() const { return m_bMounted; }
    const std::string& failure() const { return m_sFailure; }
    const std::string& path() const { return m_sMountPoint; }
    // Writes a filler file until the file system refuses more; returns the
    // bytes it took.
    std::uint64_t fill();
    // Removes the filler again.
    void unfill();

private:
    std::string m_sMountPoint;
    bool m_bMounted = false;
    std::string m_sFailure;
};

}  // namespace vqk_e2e
