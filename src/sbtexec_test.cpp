#include "pipe_protocol.h"
#include "proxy_launcher.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

using vqktest_support::PlantedOutputName;
using vqktest_support::ProxyLauncher;
using vqktest_support::TempDir;

namespace {

std::string descriptorTarget(int pid, int fd) {
    char target[512];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n < 0 ? std::string("<none>") : std::string(target, static_cast<std::size_t>(n));
}

}  // namespace

TEST(ProxyStartUp, StandardInputAndOutputPointAwayFromThePipes) {
    ProxyLauncher proxy(VQK_PROXY_PATH);
    // Once the revision is answered, start-up is complete.
    ASSERT_EQ(proxy.revision(), pipe_protocol::kProxyRevision);
    EXPECT_EQ(descriptorTarget(proxy.pid(), 0), "/dev/null");
    // With the name free, the output file is the predictable one.
    EXPECT_EQ(descriptorTarget(proxy.pid(), 1), proxy.predictableOutputPath());
    // The saved copies of the two pipes are its only pipe descriptors (the
    // system log may hold a socket among them).
    int pipes = 0;
    for (int fd = 3; fd < 64; ++fd)
        pipes += descriptorTarget(proxy.pid(), fd).rfind("pipe:", 0) == 0 ? 1 : 0;
    EXPECT_EQ(pipes, 2);

    struct stat status {};
    ASSERT_EQ(::lstat(proxy.outputFilePath().c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// How a proxy ends, and whether its output file is left behind. The launcher
// removes a file left behind only once it is destroyed, after these checks.
struct EndCase {
    const char* title;
    unsigned char lastCode;  // sent before the pipes close; 0: none
    bool somethingWritten;   // the file holds text before the end
    int exitCode;
    bool fileStays;
};

TEST(ProxyEnd, OnlyAnEmptyOutputFileGoesAtANormalEnd) {
    const EndCase cases[] = {
        {"terminate code, empty file", 13, false, 0, false},
        {"library gone, empty file", 0, false, 0, false},
        {"terminate code, file holds text", 13, true, 0, true},
        {"library gone, file holds text", 0, true, 0, true},
        {"unknown operation code, empty file", 0xFF, false, 255, true},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.title);
        ProxyLauncher proxy(VQK_PROXY_PATH);
        ASSERT_EQ(proxy.revision(), pipe_protocol::kProxyRevision);
        const std::string output = proxy.outputFilePath();
        if (c.somethingWritten) {
            std::ofstream(output, std::ios::app) << "left for the administrator\n";
        }
        if (c.lastCode != 0) {
            ASSERT_EQ(proxy.pipe().SendOper(c.lastCode), 1);
        }
        proxy.closePipes();
        ASSERT_EQ(proxy.waitExit(30000), c.exitCode);
        struct stat status {};
        EXPECT_EQ(::lstat(output.c_str(), &status) == 0, c.fileStays);
        if (c.somethingWritten) {
            EXPECT_EQ(vqktest_support::readFile(output), "left for the administrator\n");
        }
    }
}

// A file put in the output file's place while the proxy runs is not the
// proxy's to remove, even when it is empty.
TEST(ProxyEnd, AFileThatReplacedTheOutputFileStays) {
    ProxyLauncher proxy(VQK_PROXY_PATH);
    ASSERT_EQ(proxy.revision(), pipe_protocol::kProxyRevision);
    const std::string output = proxy.outputFilePath();
    ASSERT_EQ(::unlink(output.c_str()), 0);
    std::ofstream{output};
    proxy.closePipes();
    ASSERT_EQ(proxy.waitExit(30000), 0);
    EXPECT_EQ(::access(output.c_str(), F_OK), 0);
}

// Anyone may leave a file or a link at the predictable name before the proxy
// starts. The proxy runs all the same, writes to a private file of the same
// prefix, leaves what it found untouched, and at a normal end removes the
// empty file it used.
TEST(ProxyStartUp, ATakenOutputFileNameStopsNoSession) {
    TempDir dir;
    const std::string existingTarget = dir.file("existing");
    vqktest_support::writeFile(existingTarget, "the link's target\n");
    struct Case {
        const char* title;
        PlantedOutputName planted;
        std::string target;  // a link's target, which must stay as it was
        bool targetExists;
    };
    const Case cases[] = {
        {"a file", {PlantedOutputName::Kind::File, "planted by another user\n"}, "", false},
        {"a link to a missing file", {PlantedOutputName::Kind::Link, dir.file("missing")}, dir.file("missing"), false},
        {"a link to an existing file", {PlantedOutputName::Kind::Link, existingTarget}, existingTarget, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ProxyLauncher proxy(VQK_PROXY_PATH, c.planted);
        ASSERT_EQ(proxy.revision(), pipe_protocol::kProxyRevision);
        const std::string planted = proxy.predictableOutputPath();
        const std::string used = proxy.outputFilePath();
        const std::string prefix = planted.substr(0, planted.size() - 4) + ".";
        EXPECT_EQ(descriptorTarget(proxy.pid(), 1), used);
        EXPECT_EQ(used.rfind(prefix, 0), 0u) << used;
        EXPECT_EQ(used.size(), prefix.size() + 6 + 4) << used;
        EXPECT_EQ(used.substr(used.size() - 4), ".out");
        struct stat status {};
        ASSERT_EQ(::lstat(used.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0600u);

        proxy.closePipes();
        ASSERT_EQ(proxy.waitExit(30000), 0);
        EXPECT_NE(::lstat(used.c_str(), &status), 0) << "the empty private file is removed";
        ASSERT_EQ(::lstat(planted.c_str(), &status), 0) << "what was planted stays";
        if (c.planted.kind == PlantedOutputName::Kind::File) {
            EXPECT_TRUE(S_ISREG(status.st_mode));
            EXPECT_EQ(vqktest_support::readFile(planted), c.planted.text);
        } else {
            EXPECT_TRUE(S_ISLNK(status.st_mode));
            EXPECT_EQ(::access(c.target.c_str(), F_OK) == 0, c.targetExists) << "the link's target is left alone";
        }
    }
    EXPECT_EQ(vqktest_support::readFile(existingTarget), "the link's target\n");
}
