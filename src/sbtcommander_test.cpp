/*
 * Exercises the commander without a relay, so what is checked is its behaviour before and after a
 * failed log-on: return values, error texts, trace lines and stored settings. Most checks compare
 * exact strings, either from getLastErrorMsg or from a trace file in a temporary directory. logOn
 * supplies a fixed log-on that cannot succeed, and traceTexts strips the varying start of each
 * trace entry so that whole files can be compared. Each test builds its own commander, because
 * level, message and settings persist inside the object.
 */
#include "sbtcommander.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

using vqktest_support::readFile;
using vqktest_support::TempDir;

namespace {

const char kNoConnection[] = "No connection to the KV-Relay";
const char kNoBackupChannel[] = "No active backup channel";
// The prefix added by sbtconnect followed by the text of kNoConnection; a change to either wording
// must be repeated here.
const char kConnectFailure[] = "sbtcommander::sbt_connect exception: No connection to the KV-Relay";

// Trace entries start with "pid (tid) date time "; the text follows.
std::vector<std::string> traceTexts(const std::string& path) {
    std::vector<std::string> texts;
    std::istringstream lines(readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        // The first colon lies in the clock time and the text begins after the next space: "7 (7)
        // D 10:20:30 a:b" has its colon at 10, the space at 16, and yields "a:b". Later colons in
        // the text do no harm. A line without this shape is kept whole, so it shows up in the
        // comparison.
        std::size_t clock = line.find(':');
        std::size_t start = clock == std::string::npos ? std::string::npos : line.find(' ', clock);
        texts.push_back(start == std::string::npos ? line : line.substr(start + 1));
    }
    return texts;
}

// The .invalid domain is reserved and never resolves, so the log-on fails on any machine.
bool logOn(sbtcommander& commander, std::int64_t level, const std::string& traceFile) {
    return commander.SbtProxyinitialize(level, traceFile, "https://relay.invalid:4411/private",
                                        "https://relay.invalid:4411", "1.0", "backup", "secret");
}

}  // namespace

TEST(SbtCommander, NotConnectedCommanderAnswersEveryOperationWithItsText) {
    struct Case {
        const char* name;
        std::function<bool(sbtcommander&)> call;
        bool answer;
        std::string error;  // empty: the earlier message stays
    };
    // The answers follow the first check each operation makes: file information needs a backup
    // channel, removal needs the session. Closing with no channel succeeds either way. The read
    // returns -1 before it touches the null buffer or the message, because no transfer has sized
    // the buffer yet.
    const std::vector<Case> cases = {
        {"SbtProxyinitialize", [](sbtcommander& c) { return logOn(c, 0, ""); }, false, kConnectFailure},
        {"SbtListEraseAndCheckErrors",
         [](sbtcommander& c) { return c.SbtListEraseAndCheckErrors("Daily", "/etc/vqk/sbt.cfg"); }, false,
         "No backup set matches the provided logon info in '/etc/vqk/sbt.cfg'"},
        {"SbtStartBackup", [](sbtcommander& c) { return c.SbtStartBackup("piece1", 262144, 1024); }, false,
         kNoConnection},
        {"SbtStartRestore", [](sbtcommander& c) { return c.SbtStartRestore("piece1", 262144); }, false,
         kNoConnection},
        {"SbtWriteBuff", [](sbtcommander& c) { char b[4] = {}; return c.SbtWriteBuff(b, 4); }, false,
         kNoBackupChannel},
        {"SbtGetFilesInfo", [](sbtcommander& c) { return c.SbtGetFilesInfo({"a", "b"}); }, false, kNoBackupChannel},
        {"SbtRemoveFiles", [](sbtcommander& c) { return c.SbtRemoveFiles({"a"}); }, false, kNoConnection},
        {"sbtclose cancel", [](sbtcommander& c) { return c.sbtclose(true); }, true, ""},
        {"sbtclose commit", [](sbtcommander& c) { return c.sbtclose(false); }, true, ""},
        {"SbtEnd", [](sbtcommander& c) { return c.SbtEnd(); }, true, ""},
        {"sbtreadnextblock", [](sbtcommander& c) { return c.sbtreadnextblock(c.transferBuffer()) == -1; }, true, ""},
        {"SbtTlsSettings", [](sbtcommander& c) { return c.SbtTlsSettings("/etc/ca.pem", false); }, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sbtcommander commander;
        // A known message beforehand tells an operation that leaves the text alone from one that
        // clears it.
        commander.setErrorMsg("earlier");
        EXPECT_EQ(c.call(commander), c.answer);
        EXPECT_EQ(commander.getLastErrorMsg(), c.error.empty() ? "earlier" : c.error);
        EXPECT_EQ(commander.getLastErrorMsg(), commander.getLastErrorMsg()) << "reading must not clear it";
        // The failed starts must return before they allocate the transfer buffer.
        EXPECT_EQ(commander.transferBuffer(), nullptr);
        EXPECT_EQ(commander.transferBufferSize(), 0);
        EXPECT_EQ(commander.sbtgetsetname(), "");
    }
}

TEST(SbtCommander, FailedLogOnTracesOnlyOnceTheLevelIsKnown) {
    TempDir dir;
    const std::string traceFile = dir.file("sbt.trc");
    sbtcommander commander;
    EXPECT_FALSE(logOn(commander, 2, traceFile));
    // The first entry line comes before the level arrives, so it is not written.
    const std::vector<std::string> first = {
        kConnectFailure,
        std::string("sbtcommander::setErrorMsg: ") + kConnectFailure,
    };
    // init_log4cplus attaches an appender to this same file, so the exact match also shows that it
    // adds no line of its own.
    EXPECT_EQ(traceTexts(traceFile), first);

    // The commander now remembers level 2, so the entry line appears this time. The file is
    // appended to: two lines from the first attempt plus three from the second make five.
    EXPECT_FALSE(logOn(commander, 2, traceFile));
    std::vector<std::string> both = first;
    both.push_back("sbtcommander::SbtProxyinitialize");
    both.insert(both.end(), first.begin(), first.end());
    EXPECT_EQ(traceTexts(traceFile), both);
}

TEST(SbtCommander, TraceWritesAtLevelsOneAndTwoOnly) {
    // Levels 3 and -1 lie just outside the tracing range; -1 turns into a huge unsigned number in
    // trace and must still write nothing.
    for (std::int64_t level : {0, 1, 2, 3, -1}) {
        SCOPED_TRACE(level);
        TempDir dir;
        const std::string traceFile = dir.file("sbt.trc");
        sbtcommander commander;
        // Access alone sets the level and the file, so no log-on lines mix with the expected ones.
        commander.Access(level, traceFile, "https://relay.invalid:4411/private");
        commander.trace("SbtProxy::Unknown operation:-1");
        commander.sbtclose(false);
        const std::vector<std::string> expected =
            level == 1 || level == 2
                ? std::vector<std::string>{"SbtProxy::Unknown operation:-1", "sbtcommander::sbtclose"}
                : std::vector<std::string>{};
        EXPECT_EQ(traceTexts(traceFile), expected);
    }
}

TEST(SbtCommander, IdleKeepAliveIsTracedAtTheParameterLevelOnly) {
    // Level 1 does write ordinary trace lines, so an empty file there proves that keepAlive makes
    // its own parameter-level check. At level 2 two calls must give two lines, as repeats are not
    // merged.
    for (std::int64_t level : {1, 2}) {
        TempDir dir;
        const std::string traceFile = dir.file("sbt.trc");
        sbtcommander commander;
        commander.Access(level, traceFile, "https://relay.invalid:4411/private");
        commander.keepAlive();
        commander.keepAlive();
        const std::vector<std::string> expected =
            level == 2 ? std::vector<std::string>{"sbtcommander::keepAlive", "sbtcommander::keepAlive"}
                       : std::vector<std::string>{};
        EXPECT_EQ(traceTexts(traceFile), expected) << "level " << level;
    }
}

TEST(SbtCommander, TlsSettingsDefaultToSystemStoreWithVerificationAndAreKept) {
    sbtcommander commander;
    EXPECT_EQ(commander.tlsCaFile(), "");
    EXPECT_TRUE(commander.tlsVerifyCertificate());
    EXPECT_TRUE(commander.SbtTlsSettings("/etc/vqk/relay-ca.pem", false));
    EXPECT_EQ(commander.tlsCaFile(), "/etc/vqk/relay-ca.pem");
    EXPECT_FALSE(commander.tlsVerifyCertificate());
    // An empty path has to replace the stored one, not be taken as "leave unchanged".
    EXPECT_TRUE(commander.SbtTlsSettings("", true));
    EXPECT_EQ(commander.tlsCaFile(), "");
    EXPECT_TRUE(commander.tlsVerifyCertificate());
}

TEST(SbtCommander, SetSelectionFailureReplacesTheMessageEachTime) {
    sbtcommander commander;
    EXPECT_FALSE(commander.SbtListEraseAndCheckErrors("Daily", "/a.cfg"));
    EXPECT_FALSE(commander.SbtListEraseAndCheckErrors("Weekly", "/b.cfg"));
    // Only the second path may appear, which shows that the message is replaced and not appended
    // to.
    EXPECT_EQ(commander.getLastErrorMsg(), "No backup set matches the provided logon info in '/b.cfg'");
    EXPECT_TRUE(commander.SbtEnd());
    // Ending twice, without ever having been connected, must still succeed.
    EXPECT_TRUE(commander.SbtEnd());
}
