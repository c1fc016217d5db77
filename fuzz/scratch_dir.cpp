/*
 * Makes a uniquely named directory on the first call of fuzzScratchDir and returns the same path
 * from then on. A function-local static owns it, so a failed creation throws to the caller and is
 * tried again on the next call.
 */
#include "scratch_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <boost/filesystem.hpp>

namespace {

struct CScratchDir {
    CScratchDir() {
        const char* base = boost::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::getenv("TMPDIR");
        std::string pattern = std::string(base ? base : "/tmp") + "/vqk-fuzz-XXXXXX";
        // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr)
            throw std::runtime_error("cannot make a scratch directory from " + pattern);
        m_sPath = name.data();
    }
    ~CScratchDir() {
        boost::system::error_code ignored;  // best effort when the process ends
        boost::filesystem::remove_all(m_sPath, ignored);
    }
    std::string m_sPath;
};

}  // namespace

const std::string& fuzzScratchDir() {
    static CScratchDir dir;
    return dir.m_sPath;
}
