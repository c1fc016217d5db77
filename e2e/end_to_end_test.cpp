// The real SBT library, loaded into this process as the database loads it,
// starting the real proxy program, which talks to a real KV-Relay stand-in on
// a free loopback port.
#include "sbt_test_session.h"

#include "hessian_serialize.h"
#include "sbt_records.h"
#include "sim_test_client.h"
#include "temp_dir.h"
#include "testing/frame_test_server.h"
#include "testing/test_certificates.h"
#include "text_lines.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using kvrelay_test::CSimProcess;
using vqk_e2e::CSbtTestSession;
using vqk_e2e::SbtListedPiece;
using vqk_e2e::SbtOutcome;
using vqktest_support::linesWith;
using vqktest_support::readFile;
using vqktest_support::TempDir;
using vqktest_support::writeFile;

namespace {

// 256 KiB. FailingReadRelay answers a block of exactly this size, so the test that uses it must
// restore with the same block size.
const std::uint64_t kBlock = 262144;
const std::uint64_t kBigBlock = 1 << 20;
// Set names match without regard to case: "Daily" and "daily" both select set 7. Twin and TWIN
// differ only in case, so asking for "twin" is ambiguous, which the set selection test relies on.
const char kUsers[] =
    "user backup secret\n"
    "set 7 daily\n"
    "set 8 Weekly\n"
    "set 3 Twin\n"
    "set 9 TWIN\n"
    "grant backup 7 8 3 9\n";

std::string pattern(std::size_t size, unsigned seed) { return kvrelay_test::patternBlock(size, seed); }

// data padded with zeros to whole blocks, as the host writes it.
std::string padded(const std::string& data, std::uint64_t blockSize) {
    // Rounds the length up to the next multiple of blockSize, which must not be zero. With
    // 262144-byte blocks, 1847353 bytes (7 blocks and 12345 bytes) become 8 blocks, 2097152 bytes;
    // whole blocks and empty data stay as they are.
    std::string whole = data;
    whole.resize((data.size() + blockSize - 1) / blockSize * blockSize, '\0');
    return whole;
}

// Keeps the order of the listing, so a comparison with the result checks the order as well as the
// states. Each entry, the last one too, ends with a space.
std::string namesOf(const std::vector<SbtListedPiece>& pieces) {
    std::string text;
    for (const SbtListedPiece& piece : pieces)
        text += piece.name + (piece.found ? ":found " : ":missing ");
    return text;
}

// A KV-Relay stand-in and a session configuration that names it; the
// configuration is what CONNECT_INFO points at while the fixture lives.
class EndToEnd : public ::testing::Test {
protected:
    void TearDown() override {
        ::unsetenv("CONNECT_INFO");
        m_pRelay.reset();
    }

    void startRelay(const std::vector<std::string>& options = {}, const std::string& setName = "Daily",
                    const std::string& extraConfig = std::string()) {
        m_pRelay.reset(new CSimProcess(kUsers, options));
        configure("http://127.0.0.1:" + std::to_string(m_pRelay->streamPort()), setName, extraConfig);
    }

    // Rewrites the one configuration file of the fixture and sets a variable of the whole process,
    // so call it before opening a session and not while other threads open theirs. Each line in
    // extraConfig brings its own line break.
    void configure(const std::string& address, const std::string& setName, const std::string& extraConfig) {
        writeFile(config(), "KV-Relay: " + address + "\nUser: backup\nPassword: secret\nBackup Set: " + setName +
                                "\n" + extraConfig);
        ::setenv("CONNECT_INFO", config().c_str(), 1);
    }

    // A log-on that fails is not reported here; the caller checks opened() and reads the reason
    // from opening(). Every session of a fixture gets the same trace file.
    std::unique_ptr<CSbtTestSession> session(std::uint64_t level = 1) {
        std::unique_ptr<CSbtTestSession> s(new CSbtTestSession(VQK_SBT_LIBRARY, traceFile(), level));
        return s;
    }

    std::string config() const { return m_dir.file("sbt.conf"); }
    std::string traceFile() const { return m_dir.file("sbt.trc"); }
    std::vector<std::string> calls(const std::string& needle) const {
        return linesWith(m_pRelay->callLog(), needle);
    }
    // Whether a fresh session finds the piece in the catalogue.
    bool listedInNewSession(const std::string& name) {
        auto s = session();
        EXPECT_TRUE(s->opened()) << s->opening().text;
        std::vector<SbtListedPiece> pieces;
        EXPECT_TRUE(s->list({name}, pieces).ok());
        return pieces.size() == 1 && pieces[0].found;
    }

    TempDir m_dir;
    std::unique_ptr<CSimProcess> m_pRelay;
};

}  // namespace

TEST_F(EndToEnd, MultiBlockPieceComesBackByteForByteAtBothBlockSizes) {
    startRelay();
    for (std::uint64_t blockSize : {kBlock, kBigBlock}) {
        SCOPED_TRACE(blockSize);
        const std::string name = "round_trip_" + std::to_string(blockSize);
        // The extra 12345 bytes leave the last block partly filled, so the padding is covered too.
        // The block size doubles as the seed, which gives the two rounds different data.
        const std::string data = pattern(7 * blockSize + 12345, static_cast<unsigned>(blockSize));
        auto s = session();
        ASSERT_TRUE(s->opened()) << s->opening().text;
        SbtOutcome backedUp = s->backup(name, data, blockSize);
        ASSERT_TRUE(backedUp.ok()) << backedUp.code << " " << backedUp.text;
        std::string restored;
        SbtOutcome read = s->restore(name, blockSize, restored);
        ASSERT_TRUE(read.ok()) << read.code << " " << read.text;
        EXPECT_EQ(kvrelay_test::crcOf(restored), kvrelay_test::crcOf(padded(data, blockSize)));
        // EXPECT_TRUE on the comparison keeps a mismatch from printing megabytes of data; the CRC
        // check above gives a short message instead.
        EXPECT_TRUE(restored == padded(data, blockSize));
        EXPECT_TRUE(s->end().ok());
    }
}

TEST_F(EndToEnd, RestoresReassembleHalfAndOneAndAHalfBlockChunks) {
    // With 262144-byte blocks, 0.5 means chunks of 131072 bytes, two to a block, and 1.5 means
    // chunks of 393216 bytes, where two chunks make three blocks and a block can straddle a chunk
    // border.
    for (const char* fraction : {"0.5", "1.5"}) {
        SCOPED_TRACE(fraction);
        startRelay({"--receive-fraction", fraction});
        // Nine whole blocks need no padding, so the restored data can be compared with the
        // original directly. They are 18 chunks at 0.5 and 6 chunks at 1.5.
        const std::string data = pattern(9 * kBlock, 21);
        auto s = session();
        ASSERT_TRUE(s->opened()) << s->opening().text;
        ASSERT_TRUE(s->backup("chunks", data, kBlock).ok());
        std::string restored;
        ASSERT_TRUE(s->restore("chunks", kBlock, restored).ok());
        EXPECT_TRUE(restored == data);
        s.reset();
        TearDown();
    }
}

TEST_F(EndToEnd, MissingPieceIsReportedAsNotFound) {
    // The stand-in refuses either the restore's start or its first reads; the
    // restore's start waits for the first data, so both reach sbtrestore.
    for (bool atStart : {true, false}) {
        SCOPED_TRACE(atStart);
        startRelay(atStart ? std::vector<std::string>{"--fail-restore-at-start"} : std::vector<std::string>{});
        auto s = session();
        ASSERT_TRUE(s->opened()) << s->opening().text;
        std::string restored;
        SbtOutcome read = s->restore("no_such_piece", kBlock, restored);
        EXPECT_EQ(read.rc, -1);
        EXPECT_EQ(read.code, static_cast<std::uint64_t>(SBT_ERROR_NOT_FOUND));
        // The text of a failed restore start. A piece that vanishes later, during the reads, gives
        // a different text, which the test with FailingReadRelay expects.
        EXPECT_EQ(read.text, "File not found in the KV-Relay Backup Set");
        s.reset();
        TearDown();
    }
}

TEST_F(EndToEnd, RefusedLogOnFailsTheSessionWithTheCommandersPrefix) {
    startRelay({"--refuse-logon"});
    auto s = session();
    EXPECT_FALSE(s->opened());
    EXPECT_EQ(s->opening().code, static_cast<std::uint64_t>(SBT_ERROR_MM));
    // rfind with position 0 can match only at the start of the text, so this tests for a prefix.
    EXPECT_EQ(s->opening().text.rfind("sbtcommander::sbt_connect exception: ", 0), 0u) << s->opening().text;
    EXPECT_NE(s->opening().text.find("Logon refused"), std::string::npos) << s->opening().text;
}

TEST_F(EndToEnd, SetSelectionFailuresNameTheConfigurationOrTheSets) {
    struct Case {
        const char* setName;
        // A string and not a pointer, because one expected text is built at run time from the path
        // of the configuration file.
        std::string text;
    };
    // "Monthly" matches no set and the error points to the configuration file; "twin" matches two
    // and the error lists each with its number and its own spelling.
    const std::vector<Case> cases = {
        {"Monthly", "No backup set matches the provided logon info in '" + config() + "'"},
        {"twin", "More than one backup set matches the provided logon info:\n  3 - 'Twin'\n  9 - 'TWIN'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setName);
        startRelay({}, c.setName);
        auto s = session();
        EXPECT_FALSE(s->opened());
        EXPECT_EQ(s->opening().code, static_cast<std::uint64_t>(SBT_ERROR_MM));
        EXPECT_EQ(s->opening().text, c.text);
        s.reset();
        TearDown();
    }
}

TEST_F(EndToEnd, CatalogueListsFoundMissingAndCommitPendingPieces) {
    startRelay();
    auto s = session();
    ASSERT_TRUE(s->opened()) << s->opening().text;
    ASSERT_TRUE(s->backup("piece_a", pattern(kBlock, 1), kBlock).ok());
    ASSERT_TRUE(s->backup("piece_c", pattern(kBlock, 2), kBlock).ok());
    std::vector<SbtListedPiece> pieces;
    ASSERT_TRUE(s->list({"piece_c", "piece_b", "piece_a"}, pieces).ok());
    // The expected order differs from the order asked for: found pieces come first, by name, then
    // the missing ones.
    EXPECT_EQ(namesOf(pieces), "piece_a:found piece_c:found piece_b:missing ");

    // A piece being written in this session is reported before it is committed.
    ASSERT_TRUE(s->startBackup("pending", kBlock).ok());
    const std::string block = pattern(kBlock, 3);
    ASSERT_TRUE(s->write(block.data()).ok());
    ASSERT_TRUE(s->list({"pending"}, pieces).ok());
    // pieces still held three entries from the listing before, so this also shows that list
    // replaces the old result.
    EXPECT_EQ(namesOf(pieces), "pending:found ");
    EXPECT_FALSE(listedInNewSession("pending")) << "another session does not see it yet";
    ASSERT_TRUE(s->close().ok());
    EXPECT_TRUE(listedInNewSession("pending"));
}

TEST_F(EndToEnd, RemovalDeletesSeveralPiecesAndIgnoresUnknownNames) {
    startRelay();
    auto s = session();
    ASSERT_TRUE(s->opened()) << s->opening().text;
    for (const char* name : {"r1", "r2", "r3"})
        ASSERT_TRUE(s->backup(name, pattern(kBlock, 4), kBlock).ok());
    // The unknown name stands between two stored ones, so the test would notice if removal stopped
    // at it and left r3 in place.
    ASSERT_TRUE(s->remove({"r1", "unknown", "r3"}).ok());
    std::vector<SbtListedPiece> pieces;
    ASSERT_TRUE(s->list({"r1", "r2", "r3"}, pieces).ok());
    EXPECT_EQ(namesOf(pieces), "r2:found r1:missing r3:missing ");
    EXPECT_TRUE(s->remove({"never_there"}).ok());
    // One call for each remove, however many names it carries; the remove with only an unknown
    // name is sent as well.
    EXPECT_EQ(calls("delete_files").size(), 2u);
}

namespace {

struct FaultCase {
    const char* name;
    std::vector<std::string> options;
};

}  // namespace

TEST_F(EndToEnd, FailuresDuringABackupFailTheCloseAndCommitNothing) {
    // Log-on, set list, channel and start take four answers; the piece has
    // four blocks, so the eighth answer is the last block's.
    const std::vector<FaultCase> cases = {
        {"connection dropped before the last block's answer", {"--close-after-frames", "7"}},
        {"faulted last send", {"--fault-send-data", "4"}},
        {"corrupted CRC on the last block's answer", {"--corrupt-response-crc", "8"}},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        // This scope ends the faulted session before the call log and the catalogue are checked.
        startRelay(c.options);
        {
            auto s = session();
            ASSERT_TRUE(s->opened()) << s->opening().text;
            ASSERT_TRUE(s->startBackup("faulted", kBlock).ok());
            const std::string data = pattern(4 * kBlock, 5);
            // All four writes succeed although the fault strikes the fourth block: a write returns
            // before the KV-Relay has answered for its block. Only the close can report the
            // failure, so it must not commit before every answer is in.
            for (int i = 0; i < 4; ++i)
                EXPECT_TRUE(s->write(data.data() + i * kBlock).ok()) << "block " << i;
            SbtOutcome closed = s->close();
            EXPECT_EQ(closed.rc, -1);
            EXPECT_EQ(closed.code, static_cast<std::uint64_t>(SBT_ERROR_MM));
            EXPECT_FALSE(closed.text.empty());
        }
        EXPECT_EQ(calls("CommitBackup").size(), 0u) << m_pRelay->callLog();
        EXPECT_FALSE(listedInNewSession("faulted"));
        TearDown();
    }
}

TEST_F(EndToEnd, FourChannelsInOneHostShareOneTraceFile) {
    startRelay();
    // Each thread writes only its own element and the main thread reads them after the joins, so
    // no lock is needed.
    std::vector<std::string> failures(4);
    std::vector<std::thread> channels;
    for (int i = 0; i < 4; ++i) {
        // i is captured by value because the loop goes on changing it while the threads run.
        channels.emplace_back([this, i, &failures] {
            const std::string name = "channel_" + std::to_string(i);
            // A name and a seed of its own for each channel, so data mixed up between channels
            // shows as a difference.
            const std::string data = pattern(6 * kBlock, 100 + i);
            // Lives on the thread's stack, so the session has ended by the time the thread is
            // joined and the trace is read.
            CSbtTestSession s(VQK_SBT_LIBRARY, traceFile(), 1);
            std::string restored;
            // The first failure skips the later steps, so its text is what remains in outcome.
            SbtOutcome outcome = s.opening();
            if (outcome.ok())
                outcome = s.backup(name, data, kBlock);
            if (outcome.ok())
                outcome = s.restore(name, kBlock, restored);
            if (!outcome.ok())
                failures[i] = outcome.text;
            else if (restored != data)
                failures[i] = "restored data differs";
        });
    }
    for (std::thread& t : channels)
        t.join();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(failures[i], "") << "channel " << i;
    const std::string trace = readFile(traceFile());
    EXPECT_EQ(linesWith(trace, "sbtcommander::Connect Success Return TRUE").size(), 4u);
    // Each channel closes a backup and a restore, but only the backup commits: four entries, not
    // eight.
    EXPECT_EQ(linesWith(trace, "sbtcommander::sbtclose: commit done").size(), 4u);
    // Every entry is whole: each line starts with its process id.
    for (const std::string& line : linesWith(trace, "sbtcommander::"))
        EXPECT_TRUE(!line.empty() && line[0] >= '0' && line[0] <= '9') << line;
}

namespace {

// A stand-in serving the stream over TLS with a certificate of a test CA.
class EndToEndTls : public EndToEnd {
protected:
    void SetUp() override {
        m_pki = transport_testing::generateTestPki(m_dir.path());
        m_pRelay.reset(new CSimProcess(kUsers, {"--cert", m_pki.trusted.certFile, "--key", m_pki.trusted.keyFile}));
        m_sAddress = "https://127.0.0.1:" + std::to_string(m_pRelay->tlsPort());
    }
    transport_testing::CTestPki m_pki;
    std::string m_sAddress;
};

}  // namespace

TEST_F(EndToEndTls, StreamIsTrustedThroughTheConfiguredCaFile) {
    configure(m_sAddress, "daily", "CA File: " + m_pki.caFile + "\n");
    auto s = session();
    ASSERT_TRUE(s->opened()) << s->opening().text;
    const std::string data = pattern(3 * kBlock, 6);
    ASSERT_TRUE(s->backup("over_tls", data, kBlock).ok());
    std::string restored;
    ASSERT_TRUE(s->restore("over_tls", kBlock, restored).ok());
    EXPECT_TRUE(restored == data);
}

TEST_F(EndToEndTls, StreamWithoutVerificationAcceptsAnyCertificate) {
    // Names no CA file, just like the untrusted case below; switching verification off is the only
    // difference between a session that works and a log-on that fails.
    configure(m_sAddress, "daily", "Verify Certificate: No\n");
    auto s = session();
    ASSERT_TRUE(s->opened()) << s->opening().text;
    const std::string data = pattern(2 * kBlock, 9);
    ASSERT_TRUE(s->backup("unverified", data, kBlock).ok());
    std::string restored;
    ASSERT_TRUE(s->restore("unverified", kBlock, restored).ok());
    EXPECT_TRUE(restored == data);
}

TEST_F(EndToEndTls, StreamToAnUntrustedCertificateFailsTheLogOn) {
    // With no certificate settings the check is on, and nothing tells the session about the test
    // CA.
    configure(m_sAddress, "daily", "");
    auto s = session();
    EXPECT_FALSE(s->opened());
    EXPECT_EQ(s->opening().code, static_cast<std::uint64_t>(SBT_ERROR_MM));
    EXPECT_EQ(s->opening().text.rfind("sbtcommander::sbt_connect exception: ", 0), 0u) << s->opening().text;
    EXPECT_NE(s->opening().text.find("certificate verify failed"), std::string::npos) << s->opening().text;
}

namespace {

// A scripted KV-Relay for what the stand-in cannot do: it serves one restore
// whose first ReceiveMore answers a block and whose later ones fault with
// "RESTORE_FAIL", those only once the test allows them.
class FailingReadRelay {
public:
    // The handler captures this and runs on the server's threads. That works because m_server is
    // the last member: the flag and the counter exist before it starts and outlive it when it is
    // destroyed.
    FailingReadRelay()
        : m_server([this](transport_testing::CFrameServerConnection& connection,
                          const transport_testing::CReceivedRequest& request) { answer(connection, request); }) {}

    // Lets a held answer go, so the server's threads can be joined.
    ~FailingReadRelay() { m_bRelease = true; }

    unsigned short port() const { return m_server.port(); }
    void releaseFailures() { m_bRelease = true; }

private:
    // Answers by method name and ignores the path of the request, so the session and the restore
    // channel can share this one handler. Each branch writes just the body between the start and
    // the end of the reply.
    void answer(transport_testing::CFrameServerConnection& connection,
                const transport_testing::CReceivedRequest& request) {
        const void* data = request.body.data();
        unsigned int len = static_cast<unsigned int>(request.body.size());
        std::string method;
        hessianser::read_remote_call_start(method, data, len);
        const std::string base = request.url.substr(0, request.url.find('/', std::string("http://").size()));
        std::string reply;
        hessianser::write_reply_start(reply);
        if (method == "sbt_connect") {
            hessianser::write_remote("com.tarsel.api.private.SBTAccess", base + "/session", reply);
        } else if (method == "available_sets") {
            hessiancln::_tag_sbt_set_info set;
            set.id = 7;
            // Must match the set name the test configures, or the log-on finds no set.
            set.name = "daily";
            hessiancln::write_sbt_set_info_list({set}, reply);
        } else if (method == "allocate_restore_channel") {
            hessianser::write_remote("com.tarsel.api.private.SBTRestore", base + "/restore", reply);
        } else if (method == "ReceiveMore" && ++m_nReceives == 1) {
            // The counter rises only for ReceiveMore, since && skips it for other methods. This
            // answer fills exactly one block of the restore.
            hessianser::write_binary(std::string(kBlock, 'r'), reply);
        } else if (method == "ReceiveMore") {
            // Holds the connection's thread until the test or the destructor sets the flag.
            // Without the wait, a fault on data read ahead could arrive before the restore's start
            // has returned.
            while (!m_bRelease)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            hessianser::write_fault("ServiceException", "RESTORE_FAIL", reply);
        } else {
            // Methods not handled above succeed with an empty result.
            hessianser::write_NULL(reply);
        }
        hessianser::write_reply_end(reply);
        connection.reply(request.id, reply);
    }

    // Atomic because the test's thread sets it while a server thread polls it. It is never set
    // back to false.
    std::atomic<bool> m_bRelease{false};
    int m_nReceives = 0;  // the connection's thread only
    transport_testing::CFrameTestServer m_server;
};

}  // namespace

TEST_F(EndToEnd, PieceVanishingDuringTheReadsIsReportedAsNotFoundByTheRead) {
    // Declared before the session, so the session ends first, while the server can still answer.
    // m_pRelay stays null in this test.
    FailingReadRelay relay;
    configure("http://127.0.0.1:" + std::to_string(relay.port()), "daily", "");
    auto s = session();
    ASSERT_TRUE(s->opened()) << s->opening().text;
    std::vector<char> block(kBlock);
    ASSERT_EQ(s->startRestore("vanishing", kBlock).rc, 0);
    // Only now, with the restore started on its first block, may the later calls fail; the error
    // then belongs to a read and not to the start.
    relay.releaseFailures();
    SbtOutcome read;
    // The first read can still deliver the good block, so the failure may come one or more reads
    // later. The loop stops at the first failure and keeps its outcome.
    for (int i = 0; i < 3 && read.ok(); ++i)
        read = s->read(block.data());
    EXPECT_EQ(read.rc, -1);
    EXPECT_EQ(read.code, static_cast<std::uint64_t>(SBT_ERROR_NOT_FOUND));
    EXPECT_EQ(read.text, "Read failed: file not found in the KV-Relay Backup Set");
    EXPECT_TRUE(s->close().ok());
}

namespace {

// Proxy programs started by this process that have not ended yet (a zombie
// has ended). The kernel keeps the first 15 letters of a program's name.
int runningProxies() {
    // Returns -1 when /proc cannot be opened, so the caller's comparison with 0 fails instead of
    // passing unchecked.
    int running = 0;
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return -1;
    while (const dirent* entry = ::readdir(dir)) {
        // Only the entries of processes have names that start with a digit.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const std::string stat = readFile(std::string("/proc/") + entry->d_name + "/stat");
        const std::size_t open = stat.find('(');
        // The name stands in parentheses and may contain some itself, so its end is searched from
        // the back. In "123 (name) S 45", the state S and the parent 45 follow.
        const std::size_t close = stat.rfind(") ");
        if (open == std::string::npos || close == std::string::npos)
            continue;  // ended while listed
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        long parent = 0;
        fields >> state >> parent;
        // Counts direct children only, so proxies of other processes on the machine do not disturb
        // the result. The 17-letter program name is compared as its first 15, "vqk_ora_sbt_pro".
        if (parent == ::getpid() && state != 'Z' &&
            stat.compare(open + 1, close - open - 1, std::string("vqk_ora_sbt_proxy").substr(0, 15)) == 0)
            ++running;
    }
    ::closedir(dir);
    return running;
}

}  // namespace

TEST_F(EndToEnd, AStoppedRelayFailsTheBackupWithTheReplyTimeoutAndCommitsNothing) {
    startRelay({}, "Daily", "Reply Timeout: 1\n");
    {
        auto s = session();
        ASSERT_TRUE(s->opened()) << s->opening().text;
        ASSERT_TRUE(s->startBackup("stalled", kBlock).ok());
        const std::string data = pattern(kBlock, 9);
        // Two blocks go through first, so the stop strikes a backup that is under way.
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(s->write(data.data()).ok()) << "block " << i;
        m_pRelay->suspend();
        const auto stopped = std::chrono::steady_clock::now();
        // The writes go on until the transfer buffers and the sockets are
        // full; then a write waits for a reply that never comes.
        SbtOutcome written;
        // The limit of 4096 blocks, 1 GiB in all, ends the loop even if no write ever fails.
        for (int i = 0; i < 4096 && written.ok(); ++i)
            written = s->write(data.data());
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
        EXPECT_EQ(written.rc, -1);
        EXPECT_EQ(written.code, static_cast<std::uint64_t>(SBT_ERROR_MM));
        EXPECT_NE(written.text.find("No reply from the KV-Relay in 1 seconds"), std::string::npos) << written.text;
        // Slightly below the timeout of 1 second, to allow for timing differences; a much earlier
        // failure would mean that something other than the timeout ended the write.
        EXPECT_GE(waited, 0.9);
        EXPECT_LT(waited, 30.0);
        // The host gives the piece up and ends the session; neither waits
        // on the stopped KV-Relay for ever.
        s->close(SBT_FLAG_ABORT);
        EXPECT_TRUE(s->end().ok());
    }
    m_pRelay->resume();
    EXPECT_EQ(calls("CommitBackup").size(), 0u) << m_pRelay->callLog();
    EXPECT_FALSE(listedInNewSession("stalled"));
    // The library ended its proxies; give the last one its time to exit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls because a proxy may take a moment to exit after its session has ended. The count is
    // taken again after the loop, so running into the deadline shows as a failure.
    while (runningProxies() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(runningProxies(), 0);
}
