// Keep-alive across the real processes: a library whose proxy pings after a
// short idle interval, a session left idle after a backup and after a
// restore, and the KV-Relay stand-in's call log telling which object was
// pinged.
#include "one_set_relay_test.h"
#include "sbt_test_session.h"

#include "sim_test_client.h"
#include "temp_dir.h"
#include "text_lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using vqk_e2e::CSbtTestSession;
using vqktest_support::linesWith;

namespace {

const std::uint64_t kBlock = 262144;

// The object path a call-log line starts with.
std::string objectOf(const std::string& line) { return line.substr(0, line.find(' ')); }

class KeepAliveEndToEnd : public vqk_e2e::OneSetRelayTest {
protected:
    // Waits (bounded) until the call log holds more than `seen` pings and
    // returns the newest one.
    std::string nextPing(std::size_t seen) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            std::vector<std::string> pings = linesWith(m_relay->callLog(), "keepAlive()");
            if (pings.size() > seen)
                return pings.back();
            if (std::chrono::steady_clock::now() > deadline)
                return "<no ping>";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::size_t pings() const { return linesWith(m_relay->callLog(), "keepAlive()").size(); }
    std::string objectOfLast(const std::string& method) const {
        std::vector<std::string> lines = linesWith(m_relay->callLog(), method);
        return lines.empty() ? "<none>" : objectOf(lines.back());
    }
};

}  // namespace

TEST_F(KeepAliveEndToEnd, IdleSessionPingsTheChannelItKeeps) {
    CSbtTestSession session(VQK_SHORTIDLE_SBT_LIBRARY, m_dir.file("sbt.trc"), 1);
    ASSERT_TRUE(session.opened()) << session.opening().text;

    // Logged on, no channel yet: the session object is pinged.
    std::string ping = nextPing(0);
    EXPECT_EQ(objectOf(ping), objectOfLast("available_sets(")) << ping;

    const std::string data = kvrelay_test::patternBlock(2 * kBlock, 1);
    ASSERT_TRUE(session.backup("idle_piece", data, kBlock).ok());
    std::size_t seen = pings();
    ping = nextPing(seen);
    EXPECT_EQ(objectOf(ping), objectOfLast("StartBackup(")) << "the closed piece's channel is kept and pinged";

    std::string restored;
    ASSERT_TRUE(session.restore("idle_piece", kBlock, restored).ok());
    EXPECT_TRUE(restored == data);
    seen = pings();
    ping = nextPing(seen);
    EXPECT_EQ(objectOf(ping), objectOfLast("StartRestore(")) << "now the restore channel";
    EXPECT_TRUE(session.end().ok());

    const std::string trace = vqktest_support::readFile(m_dir.file("sbt.trc"));
    EXPECT_GE(linesWith(trace, "sbtcommander::keepAlive: Client Access").size(), 1u);
    EXPECT_GE(linesWith(trace, "sbtcommander::keepAlive: Backup Channel").size(), 1u);
    EXPECT_GE(linesWith(trace, "sbtcommander::keepAlive: Restore Channel").size(), 1u);
}
