#include "pipe_protocol.h"
#include "proxy_launcher.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

using vqktest_support::ProxyLauncher;
using vqktest_support::TempDir;
using vqktest_support::traceLinesWith;
using Clock = std::chrono::steady_clock;

namespace {

const int kExitTimeoutMs = 30000;

// True when nothing more can be read from the reply pipe: the proxy wrote no
// reply before it ended.
bool replyPipeEmptyAtEnd(CDataPipeAccessor& pipe) {
    char byte = 0;
    return pipe.read_char(byte) == 0;
}

}  // namespace

TEST(RequestLoop, LibraryClosingItsPipesEndsTheProxyWithZero) {
    ProxyLauncher proxy(VQK_PROXY_PATH);
    EXPECT_EQ(proxy.revision(), pipe_protocol::kProxyRevision);
    proxy.closePipes();
    EXPECT_EQ(proxy.waitExit(kExitTimeoutMs), 0);
}

TEST(RequestLoop, TerminateCodeEndsTheProxyWithZeroAndNoReply) {
    ProxyLauncher proxy(VQK_PROXY_PATH);
    EXPECT_EQ(proxy.revision(), pipe_protocol::kProxyRevision);
    ASSERT_EQ(proxy.pipe().SendOper(pipe_protocol::kTerminate), 1);
    EXPECT_EQ(proxy.waitExit(kExitTimeoutMs), 0);
    EXPECT_TRUE(replyPipeEmptyAtEnd(proxy.pipe()));
}

TEST(RequestLoop, UnknownCodeIsTracedAndEndsTheProxyWith255) {
    struct Case {
        unsigned char code;
        const char* traced;
    };
    const std::vector<Case> cases = {
        {0xFF, "SbtProxy::Unknown operation:-1"}, {0, "SbtProxy::Unknown operation:0"},
        {16, "SbtProxy::Unknown operation:16"},   {126, "SbtProxy::Unknown operation:126"},
        {128, "SbtProxy::Unknown operation:-128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.traced);
        TempDir dir;
        const std::string traceFile = dir.file("sbt.trc");
        ProxyLauncher proxy(VQK_PROXY_PATH);
        EXPECT_FALSE(proxy.initialize(1, traceFile));
        ASSERT_EQ(proxy.pipe().SendOper(c.code), 1);
        EXPECT_EQ(proxy.waitExit(kExitTimeoutMs), 255);
        EXPECT_TRUE(replyPipeEmptyAtEnd(proxy.pipe()));
        const std::vector<std::string> lines = traceLinesWith(traceFile, "SbtProxy::Unknown operation:");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].substr(lines[0].size() - std::string(c.traced).size()), c.traced);
    }
}

TEST(RequestLoop, UnknownCodeBeforeAnyTraceLevelStillEndsWith255) {
    ProxyLauncher proxy(VQK_PROXY_PATH);
    ASSERT_EQ(proxy.pipe().SendOper(0xFF), 1);
    EXPECT_EQ(proxy.waitExit(kExitTimeoutMs), 255);
}

TEST(RequestLoop, RequestCutShortByTheLibraryEndsTheProxyWith255) {
    // SbtListEraseCheck with its first string only; the second cannot be read.
    ProxyLauncher proxy(VQK_PROXY_PATH);
    CDataPipeAccessor& p = proxy.pipe();
    ASSERT_EQ(p.SendOper(pipe_protocol::kSbtListEraseCheck), 1);
    ASSERT_EQ(p.write_string("Daily"), 5);
    proxy.closePipes();
    EXPECT_EQ(proxy.waitExit(kExitTimeoutMs), 255);
}

TEST(RequestLoop, ReplyPipeClosedWhileTheProxyAnswersEndsItWith255) {
    ProxyLauncher proxy(VQK_PROXY_PATH);
    EXPECT_EQ(proxy.revision(), pipe_protocol::kProxyRevision);
    proxy.closeReplyPipe();
    ASSERT_EQ(proxy.pipe().SendOper(pipe_protocol::kSbtExecRevision), 1);
    EXPECT_EQ(proxy.waitExit(kExitTimeoutMs), 255) << "a broken reply pipe is a pipe failure, not a crash";
}

TEST(RequestLoop, IgnoredSignalsNeitherEndNorDisturbTheLoop) {
    ProxyLauncher proxy(VQK_PROXY_PATH);
    EXPECT_EQ(proxy.revision(), pipe_protocol::kProxyRevision);
    for (int signalNumber : {SIGPIPE, SIGHUP, SIGALRM, SIGUSR1, SIGUSR2}) {
        SCOPED_TRACE(signalNumber);
        ASSERT_EQ(::kill(proxy.pid(), signalNumber), 0);
        // The loop may be inside its wait when the signal lands; it keeps
        // serving either way.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(proxy.revision(), pipe_protocol::kProxyRevision);
    }
    EXPECT_EQ(proxy.waitExit(0), -1) << "still running";
}

namespace {

const auto kInterval = std::chrono::milliseconds(VQK_TEST_KEEPALIVE_MS);

// A proxy with the short idle interval, tracing at the parameter level.
class KeepAlive : public ::testing::Test {
protected:
    void SetUp() override {
        m_lastRequest = Clock::now();
        EXPECT_FALSE(m_proxy.initialize(2, traceFile()));
    }
    std::string traceFile() const { return m_dir.file("sbt.trc"); }
    std::size_t pings() const { return traceLinesWith(traceFile(), "sbtcommander::keepAlive").size(); }

    TempDir m_dir;
    ProxyLauncher m_proxy{VQK_SHORTIDLE_PROXY_PATH};
    // Taken just before each request is sent, so never later than the moment
    // the proxy's idle wait restarted.
    Clock::time_point m_lastRequest;
};

}  // namespace

TEST_F(KeepAlive, FiresOncePerIdleInterval) {
    // The k-th ping may appear only after k whole intervals of silence.
    std::size_t seen = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (seen < 3 && Clock::now() < deadline) {
        std::size_t now = pings();
        if (now > seen) {
            const auto silent = Clock::now() - m_lastRequest;
            EXPECT_GE(silent, static_cast<long>(now) * kInterval) << now << " pings";
            seen = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(seen, 3u);
    EXPECT_EQ(m_proxy.revision(), pipe_protocol::kProxyRevision) << "a request after the pings is served";
}

TEST_F(KeepAlive, RequestsArrivingWithinTheIntervalKeepItFromFiring) {
    // Each request restarts the wait, so with every gap shorter than the
    // interval no ping may come; a gap stretched by a slow machine allows at
    // most as many pings as whole intervals fit in it.
    long allowed = 0;
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(kInterval / 4);
        const auto sent = Clock::now();
        allowed += static_cast<long>((sent - m_lastRequest) / kInterval);
        m_lastRequest = sent;
        EXPECT_EQ(m_proxy.revision(), pipe_protocol::kProxyRevision);
    }
    EXPECT_LE(static_cast<long>(pings()), allowed);
}
