// The proxy's process: its start with the two pipes, a program that cannot
// run, who closes the library's pipe ends, and the reaping at its stop.
#include "proxy_process.h"

#include "pipe_protocol.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool isOpen(int fd) {
    return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
}

// True when pid is neither running nor left as a zombie of this process.
bool reaped(int pid) {
    errno = 0;
    return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(ProxyProcess, ARunningProxyAnswersOnItsPipesAndIsReapedAtTheStop) {
    CProxyProcess process;
    ASSERT_EQ(CProxyProcess::Start::Running, process.start(VQK_FAKE_PROXY));
    EXPECT_TRUE(process.requestsOpen());
    EXPECT_GT(process.pid(), 0);
    ASSERT_EQ(1, process.pipe().SendOper(pipe_protocol::kSbtExecRevision));
    std::int32_t revision = 0;
    ASSERT_EQ(4, process.pipe().read_int(revision));
    EXPECT_EQ(pipe_protocol::kProxyRevision, revision);
    const int replyRead = process.pipe().readDescriptor();
    const int requestWrite = process.pipe().writeDescriptor();
    EXPECT_TRUE(isOpen(replyRead));
    EXPECT_TRUE(isOpen(requestWrite));
    // It leaves at the end of its input: no kill is needed.
    EXPECT_FALSE(process.stop());
    EXPECT_FALSE(process.requestsOpen());
    EXPECT_FALSE(isOpen(replyRead));
    EXPECT_FALSE(isOpen(requestWrite));
    EXPECT_TRUE(reaped(process.pid()));
    EXPECT_EQ("The proxy process (pid " + std::to_string(process.pid()) + ") ended with exit status 0",
              process.lostText());
    EXPECT_FALSE(process.stop()) << "a second stop finds nothing to do";
}

TEST(ProxyProcess, AProgramThatCannotRunIsReportedAndEndsWithStatus255) {
    CProxyProcess process;
    EXPECT_EQ(CProxyProcess::Start::ExecFailed, process.start("/nonexistent/vqk_ora_sbt_proxy"));
    std::int32_t revision = 0;
    EXPECT_EQ(0, process.pipe().read_int(revision)) << "the reply pipe meets its end";
    EXPECT_TRUE(process.reap(5000));
    EXPECT_EQ("The proxy process (pid " + std::to_string(process.pid()) + ") ended with exit status 255",
              process.lostText());
}

TEST(ProxyProcess, AttachedPipeEndsBelongToTheProcessUntilItsStop) {
    int ends[2];
    ASSERT_EQ(0, ::pipe(ends));
    {
        CProxyProcess process;
        EXPECT_FALSE(process.requestsOpen());
        process.attach(ends[0], ends[1]);
        EXPECT_TRUE(process.requestsOpen());
        process.closeRequests();
        EXPECT_FALSE(process.requestsOpen());
        EXPECT_TRUE(isOpen(ends[0])) << "closing the requests leaves the pipes open";
        EXPECT_EQ("The proxy process (pid 0) stopped answering on its pipes", process.lostText());
    }
    EXPECT_FALSE(isOpen(ends[0]));
    EXPECT_FALSE(isOpen(ends[1]));
}

}  // namespace
