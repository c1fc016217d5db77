// Every fault at every phase of a session, end to end: a host process
// (sbt_script_host) loads the real library, which starts the real proxy,
// which talks to a real KV-Relay stand-in. For each cell of the matrix a fault
// strikes at one phase, and the cell passes only when
//   - the host gets an SBT error code and a clear text within a bound (no
//     hang, no crash, no signal reaching it),
//   - no piece is committed unless every byte was acknowledged, and the store
//     lists no partial piece,
//   - no process of the session is left behind,
//   - the next session on the same stand-in works.
// The rows run in parallel (each row's cells one after another, as a row may
// share one stand-in), and the whole matrix is printed as a table at the end.
#include "piece_pattern.h"
#include "process_table.h"
#include "script_host_run.h"
#include "sim_test_client.h"
#include "small_filesystem.h"
#include "store_audit.h"
#include "temp_dir.h"
#include "testing/test_certificates.h"
#include "text_lines.h"

#include "mutex.h"

#include "sbt_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using kvrelay_test::CSimProcess;
using vqk_e2e::CScriptHost;
using vqk_e2e::ScriptRun;
using vqk_e2e::ScriptStep;
using vqktest_support::linesWith;

namespace {

const std::uint64_t kBlock = 32768;
const int kPieceBlocks = 4;
// More blocks than a restore reads ahead (five in flight, eight queued), so a
// fault at the sixteenth read strikes after the host has read some blocks.
const int kSeedBlocks = 24;
const std::int32_t kSetId = 7;
const char kUsers[] = "user backup secret\nset 7 daily\ngrant backup 7\n";
// Bound of a host run (a cell takes well under a second on an idle
// machine); the stopped stand-in's cells wait for reply timeouts.
const int kBoundSeconds = 20;
const int kStoppedBoundSeconds = 60;
const int kReplyTimeoutSeconds = 2;
const std::uint64_t kSmallStoreBytes = 8 << 20;
// Rows that run at the same time.
const int kParallelRows = 3;

// ---- the matrix's axes ----------------------------------------------------

struct PhaseSpec {
    const char* tag;    // short name used in piece names
    const char* title;  // column title
    // The host's script: {P} is the cell's own piece, {S} a seeded piece,
    // {B} the block size.
    std::vector<std::string> steps;
    // The call a fault of the stand-in hits in this phase.
    const char* method;
    int call;
    bool seeded;  // works on a piece the store holds before the cell
    bool writes;  // writes to the store
};

const std::vector<PhaseSpec>& phases() {
    static const std::vector<PhaseSpec> list = {
        {"logon", "log-on", {"pause", "open", "end"}, "sbt_connect", 1, false, false},
        {"bstart", "backup start", {"open", "pause", "backup:{P}:{B}", "write:4", "close", "end"}, "StartBackup", 1,
         false, true},
        {"bmid", "mid-backup", {"open", "backup:{P}:{B}", "write:2", "pause", "write:2", "close", "end"},
         "SendMoreData", 3, false, true},
        // The last block's send fails after its write was acknowledged: only
        // the close can tell, and it must not commit the piece.
        {"blast", "last block", {"open", "backup:{P}:{B}", "write:3", "pause", "write:1", "close", "end"},
         "SendMoreData", 4, false, true},
        {"commit", "commit", {"open", "backup:{P}:{B}", "write:4", "pause", "close", "end"}, "CommitBackup", 1, false,
         true},
        {"rstart", "restore start", {"open", "pause", "restore:{S}:{B}", "read:100", "close", "end"}, "StartRestore",
         1, true, false},
        {"rmid", "mid-restore", {"open", "restore:{S}:{B}", "read:2", "pause", "read:100", "close", "end"},
         "ReceiveMore", 16, true, false},
        {"list", "catalogue", {"open", "pause", "list:{S}", "end"}, "backed_up_files", 1, true, false},
        {"remove", "removal", {"open", "pause", "remove:{S}", "end"}, "delete_files", 1, true, false},
    };
    return list;
}

enum class Fault { relayKilled, connectionReset, proxyKilled, badCrc, remoteFault, storeFull, relayStopped };

struct FaultSpec {
    Fault fault;
    const char* tag;
    const char* title;
    // The stand-in's --fault-call action; null for faults the test makes.
    const char* action;
    // The host's error text holds one of these: it names what went wrong.
    std::vector<std::string> texts;
    // The session speaks TLS to the stand-in, whose certificate it checks.
    bool tls = false;
};

// What the stream transport says when the stopped stand-in does not answer
// the TLS handshake.
const std::vector<std::string> kHandshakeUnanswered = {"No answer from the KV-Relay to the TLS handshake in"};

// What the stream transport says when its connection is lost.
const std::vector<std::string> kLostConnection = {"Receive failed (", "Send failed: ", "Stream connection closed",
                                                  "Stream connection terminated", "Failed to connect to "};

const std::vector<FaultSpec>& faults() {
    static const std::vector<FaultSpec> list = {
        // The stopped stand-in's rows run first: they take longest. Over TLS
        // the log-on cell stops the stand-in before the session connects,
        // so the handshake is what gets no answer.
        {Fault::relayStopped, "stop", "stand-in stopped", "stop", {"No reply from the KV-Relay in"}},
        {Fault::relayStopped, "stoptls", "stopped, TLS", "stop", {"No reply from the KV-Relay in"}, true},
        {Fault::relayKilled, "kill", "stand-in killed", "kill", kLostConnection},
        {Fault::connectionReset, "reset", "connection reset", "close", kLostConnection},
        {Fault::proxyKilled, "proxy", "proxy killed", nullptr, {"The proxy process (pid "}},
        {Fault::badCrc, "crc", "response CRC wrong", "crc", {"Response checksums mismatch: "}},
        {Fault::remoteFault, "fault", "remote fault", "fault", {"Injected fault on "}},
        {Fault::storeFull, "full", "store full", nullptr, {"No space left on device", "cannot write piece"}},
    };
    return list;
}

// ---- one cell -------------------------------------------------------------

struct Cell {
    std::string summary;  // what the table shows
    std::string text;     // the host's first error text, or why the cell was skipped
    std::vector<std::string> problems;
    bool skipped = false;
};

// The blocks a phase's script writes before its pause.
std::size_t blocksBeforePause(const PhaseSpec& phase) {
    std::size_t blocks = 0;
    for (const std::string& step : phase.steps) {
        if (step == "pause")
            break;
        if (step.compare(0, 6, "write:") == 0)
            blocks += std::stoul(step.substr(6));
    }
    return blocks;
}

std::string replaced(std::string step, const std::string& piece, const std::string& seed) {
    for (const auto& r : {std::make_pair(std::string("{P}"), piece), std::make_pair(std::string("{S}"), seed),
                          std::make_pair(std::string("{B}"), std::to_string(kBlock))}) {
        for (std::size_t at; (at = step.find(r.first)) != std::string::npos;)
            step.replace(at, r.first.size(), r.second);
    }
    return step;
}

// A text the host can show an administrator: not empty, not a placeholder,
// printable.
bool clearText(const std::string& text) {
    if (text.empty() || text == "<UNKNOWN>")
        return false;
    for (unsigned char c : text)
        if (c < 0x20 && c != '\t')
            return false;
    return true;
}

template <class Predicate>
bool waitUntil(Predicate done, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The cells of the matrix by "<fault tag>/<phase tag>", filled by the rows'
// threads.
class CMatrix {
public:
    void put(const std::string& key, const Cell& cell) {
        CMutexLock lock(m_mutex);
        m_cells[key] = cell;
        std::printf("cell %-14s %s\n", key.c_str(), cell.summary.c_str());
        std::fflush(stdout);
    }
    std::map<std::string, Cell> cells() const {
        CMutexLock lock(m_mutex);
        return m_cells;
    }

private:
    mutable CMutex m_mutex;
    std::map<std::string, Cell> m_cells GUARDED_BY(m_mutex);
};

// One row per fault, one column per phase, then what the host was told in
// each cell (or why the cell does not apply).
void printMatrix(const std::map<std::string, Cell>& cells) {
    auto at = [&](const FaultSpec& fault, const PhaseSpec& phase) -> const Cell* {
        auto it = cells.find(std::string(fault.tag) + "/" + phase.tag);
        return it == cells.end() ? nullptr : &it->second;
    };
    // A column is as wide as its widest entry.
    std::vector<int> widths;
    for (const PhaseSpec& phase : phases()) {
        std::size_t width = std::strlen(phase.title);
        for (const FaultSpec& fault : faults())
            if (const Cell* cell = at(fault, phase))
                width = std::max(width, cell->summary.size());
        widths.push_back(static_cast<int>(width));
    }
    std::printf("\n%-20s", "fault \\ phase");
    for (std::size_t i = 0; i < phases().size(); ++i)
        std::printf(" | %-*s", widths[i], phases()[i].title);
    std::printf("\n");
    for (const FaultSpec& fault : faults()) {
        std::printf("%-20s", fault.title);
        for (std::size_t i = 0; i < phases().size(); ++i) {
            const Cell* cell = at(fault, phases()[i]);
            std::printf(" | %-*s", widths[i], cell ? cell->summary.c_str() : "not run");
        }
        std::printf("\n");
    }
    std::printf("\nWhat the host was told (or why a cell does not apply):\n");
    for (const FaultSpec& fault : faults())
        for (const PhaseSpec& phase : phases())
            if (const Cell* cell = at(fault, phase))
                std::printf("  %-14s %s\n", (std::string(fault.tag) + "/" + phase.tag).c_str(), cell->text.c_str());
    std::fflush(stdout);
}

class FaultMatrix : public ::testing::Test {
protected:
    void SetUp() override {
        // A proxy its host leaves behind comes to this process, which can
        // then see it, stop it and reap it.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    // One test PKI for the rows over TLS.
    static void SetUpTestSuite() {
        s_pkiDir = std::make_unique<vqktest_support::TempDir>();
        s_pki = std::make_unique<transport_testing::CTestPki>(transport_testing::generateTestPki(s_pkiDir->path()));
    }
    static void TearDownTestSuite() {
        s_pki.reset();
        s_pkiDir.reset();
    }

    // A stand-in for the fault's row: over TLS it serves the PKI's trusted
    // certificate.
    static std::unique_ptr<CSimProcess> startRelay(const FaultSpec& fault, std::vector<std::string> options,
                                                   const std::string& storeDir) {
        if (fault.tls)
            options.insert(options.end(), {"--cert", s_pki->trusted.certFile, "--key", s_pki->trusted.keyFile});
        return std::make_unique<CSimProcess>(kUsers, options, storeDir);
    }

    // Each row has a configuration file and a trace file of its own.
    std::string writeConfig(const CSimProcess& relay, const FaultSpec& fault) {
        const std::string path = m_dir.file(std::string("session-") + fault.tag + ".conf");
        std::string text = fault.tls ? "KV-Relay: https://127.0.0.1:" + std::to_string(relay.tlsPort()) +
                                           "\nCA File: " + s_pki->caFile + "\n"
                                     : "KV-Relay: http://127.0.0.1:" + std::to_string(relay.streamPort()) + "\n";
        text += "User: backup\nPassword: secret\nBackup Set: daily\n";
        if (fault.fault == Fault::relayStopped)
            text += "Reply Timeout: " + std::to_string(kReplyTimeoutSeconds) + "\n";
        vqktest_support::writeFile(path, text);
        return path;
    }

    CScriptHost host(const std::string& config, const FaultSpec& fault) {
        return CScriptHost(SBT_SCRIPT_HOST, VQK_SBT_LIBRARY, m_dir.file(std::string("sbt-") + fault.tag + ".trc"), 1,
                           m_dir.path(), {{"CONNECT_INFO", config}});
    }

    void runRow(const FaultSpec& fault);
    Cell runCell(const FaultSpec& fault, const PhaseSpec& phase, std::unique_ptr<CSimProcess>& shared,
                 const std::string& sharedStore, vqk_e2e::CSmallFilesystem* small);
    void checkProcessesGone(const ScriptRun& run, Cell& cell);
    void checkStore(const std::string& storeDir, const std::string& piece, const ScriptRun& run, Cell& cell);
    void checkNextSession(CSimProcess& relay, const FaultSpec& fault, const std::string& cellTag,
                          const std::string& piece, const std::string& storeDir, Cell& cell);

    static inline std::unique_ptr<vqktest_support::TempDir> s_pkiDir;
    static inline std::unique_ptr<transport_testing::CTestPki> s_pki;
    vqktest_support::TempDir m_dir;
    CMatrix m_matrix;
};

void FaultMatrix::runRow(const FaultSpec& fault) {
    auto skipRow = [&](const std::string& why) {
        std::printf("SKIP: %s: %s\n", fault.title, why.c_str());
        for (const PhaseSpec& phase : phases()) {
            Cell cell;
            cell.skipped = true;
            cell.summary = "skip";
            cell.text = why;
            m_matrix.put(std::string(fault.tag) + "/" + phase.tag, cell);
        }
    };
    // Faults the test makes itself share one stand-in for the row; a fault
    // the stand-in injects counts calls from its start, so each such cell has
    // a stand-in of its own.
    std::unique_ptr<vqk_e2e::CSmallFilesystem> small;
    std::unique_ptr<CSimProcess> shared;
    std::string sharedStore;
    if (fault.fault == Fault::storeFull) {
        small.reset(new vqk_e2e::CSmallFilesystem(m_dir.file("small"), kSmallStoreBytes));
        if (!small->mounted())
            return skipRow(small->failure());
        sharedStore = small->path() + "/store";
    } else if (fault.action == nullptr) {
        sharedStore = m_dir.file(std::string("store-") + fault.tag);
    }
    if (!sharedStore.empty()) {
        for (const PhaseSpec& phase : phases())
            if (phase.seeded) {
                const std::string seed = std::string("s_") + fault.tag + "_" + phase.tag;
                vqk_e2e::seedPiece(sharedStore, kSetId, seed, vqk_e2e::pieceData(seed, kBlock, kSeedBlocks));
            }
        shared = startRelay(fault, {}, sharedStore);
    }
    for (const PhaseSpec& phase : phases())
        m_matrix.put(std::string(fault.tag) + "/" + phase.tag, runCell(fault, phase, shared, sharedStore, small.get()));
}

Cell FaultMatrix::runCell(const FaultSpec& fault, const PhaseSpec& phase, std::unique_ptr<CSimProcess>& shared,
                          const std::string& sharedStore, vqk_e2e::CSmallFilesystem* small) {
    Cell cell;
    const std::string cellTag = std::string(fault.tag) + "_" + phase.tag;
    const std::string piece = "p_" + cellTag;
    const std::string seed = "s_" + cellTag;
    const bool expectFailure = !(fault.fault == Fault::storeFull && !phase.writes);

    // The stand-in this cell runs against.
    std::unique_ptr<CSimProcess> own;
    std::string storeDir = sharedStore;
    const bool logon = std::string(phase.tag) == "logon";
    // Over TLS the test stops the stand-in itself before the log-on, so the
    // session meets it stopped from its first byte.
    const bool stopBeforeConnect = fault.fault == Fault::relayStopped && fault.tls && logon;
    const char* action = stopBeforeConnect ? nullptr : fault.action;
    const std::vector<std::string>& texts = stopBeforeConnect ? kHandshakeUnanswered : fault.texts;
    const bool ownRelay = fault.action != nullptr || (fault.fault == Fault::proxyKilled && logon);
    if (ownRelay) {
        storeDir = m_dir.file("store-" + cellTag);
        if (phase.seeded)
            vqk_e2e::seedPiece(storeDir, kSetId, seed, vqk_e2e::pieceData(seed, kBlock, kSeedBlocks));
        std::vector<std::string> options;
        if (action)
            options = {"--fault-call", std::string(phase.method) + ":" + std::to_string(phase.call) + ":" + action};
        else if (fault.fault == Fault::proxyKilled)
            options = {"--fault-call", "sbt_connect:1:hold"};  // the proxy is killed while the log-on waits
        own = startRelay(fault, options, storeDir);
    }
    CSimProcess& relay = own ? *own : *shared;
    const std::size_t callsBefore = linesWith(relay.callLog(), "SendMoreData(").size();

    std::vector<std::string> steps;
    for (const std::string& step : phase.steps)
        steps.push_back(replaced(step, piece, seed));

    // Faults the test makes, at the host's pause.
    std::atomic<bool> injected{action != nullptr};
    std::thread logonKiller;
    auto killProxyOf = [&](int hostPid) {
        for (const vqktest_support::ProcessEntry& child : vqktest_support::childrenOf(hostPid))
            if (child.name.compare(0, 11, "vqk_ora_sbt") == 0 && ::kill(child.pid, SIGKILL) == 0)
                injected = true;
    };
    auto atPause = [&](int, int hostPid) {
        if (stopBeforeConnect) {
            relay.signal(SIGSTOP);
            injected = true;
        } else if (fault.fault == Fault::proxyKilled && logon) {
            // The host opens the session after this pause: kill its proxy
            // once the stand-in has the log-on call in hand.
            logonKiller = std::thread([&, hostPid] {
                if (waitUntil([&] { return relay.callLog().find("(injected hold") != std::string::npos; }, 20000))
                    killProxyOf(hostPid);
            });
        } else if (fault.fault == Fault::proxyKilled) {
            killProxyOf(hostPid);
        } else if (fault.fault == Fault::storeFull) {
            // Every block written before the pause is stored before the disk
            // fills, so the full disk meets the phase's own call (the commit,
            // or the last block).
            const std::size_t written = blocksBeforePause(phase);
            waitUntil([&] { return linesWith(relay.callLog(), "SendMoreData(").size() >= callsBefore + written; },
                      10000);
            injected = small->fill() > 0;
        }
    };
    const int bound = fault.fault == Fault::relayStopped ? kStoppedBoundSeconds : kBoundSeconds;
    const std::string config = writeConfig(relay, fault);
    ScriptRun run = host(config, fault).run(steps, bound, atPause);
    if (logonKiller.joinable())
        logonKiller.join();

    // Undo what can be undone, so the next session meets a working stand-in.
    if (fault.fault == Fault::relayStopped)
        relay.signal(SIGCONT);
    if (fault.fault == Fault::storeFull)
        small->unfill();
    if (action) {
        const std::string mark = std::string("(injected ") + action + " at " + phase.method + " call " +
                                 std::to_string(phase.call) + ")";
        if (relay.callLog().find(mark) == std::string::npos)
            injected = false;
    }
    if (fault.fault == Fault::relayKilled) {
        if (relay.awaitEnd(5000) != 128 + SIGKILL)
            injected = false;
        own = startRelay(fault, {}, storeDir);  // a restart on the same store
    }

    // The host's side.
    if (!injected)
        cell.problems.push_back("the fault did not happen");
    if (run.hung)
        cell.problems.push_back("the host had no answer within " + std::to_string(bound) + " s");
    else if (run.exitCode != 0)
        cell.problems.push_back("the host ended with exit code " + std::to_string(run.exitCode));
    if (!run.hung && !run.done)
        cell.problems.push_back("the host did not finish its script");
    const ScriptStep* failure = run.firstFailure();
    if (expectFailure) {
        if (!failure) {
            cell.problems.push_back("no step failed");
        } else {
            cell.text = failure->step + ": " + failure->text;
            if (failure->code != SBT_ERROR_MM && failure->code != SBT_ERROR_NOT_FOUND)
                cell.problems.push_back("error code " + std::to_string(failure->code) + " is not an SBT code");
            if (!clearText(failure->text))
                cell.problems.push_back("no clear error text: '" + failure->text + "'");
            bool named = false;
            for (const std::string& text : texts)
                named = named || failure->text.find(text) != std::string::npos;
            if (!named)
                cell.problems.push_back("the error text does not name the fault: '" + failure->text + "'");
            // Nothing fails before the fault's phase.
            const ScriptStep* pause = run.find("pause");
            if (pause && failure < pause)
                cell.problems.push_back("failed before the fault's phase, at " + failure->step);
        }
    } else if (failure) {
        cell.text = failure->step + ": " + failure->text;
        cell.problems.push_back("failed although the fault does not touch it: " + cell.text);
    }
    // Blocks a restore delivered are the piece's own.
    for (const ScriptStep& step : run.steps)
        if (step.blocks > 0 &&
            step.crc != kvrelay_test::crcOf(vqk_e2e::pieceData(seed, kBlock, static_cast<std::uint64_t>(step.blocks))))
            cell.problems.push_back("the restore delivered wrong data in its first " + std::to_string(step.blocks) +
                                    " blocks");

    checkProcessesGone(run, cell);
    checkStore(storeDir, piece, run, cell);
    checkNextSession(own ? *own : *shared, fault, cellTag, piece, storeDir, cell);

    char summary[64];
    if (!cell.problems.empty())
        std::snprintf(summary, sizeof summary, "FAIL(%zu)", cell.problems.size());
    else if (failure)
        std::snprintf(summary, sizeof summary, "%llu %.1fs", static_cast<unsigned long long>(failure->code),
                      run.seconds);
    else
        std::snprintf(summary, sizeof summary, "works %.1fs", run.seconds);
    cell.summary = summary;
    if (!expectFailure && cell.problems.empty())
        cell.text = "nothing to write: the session works on";
    return cell;
}

// Every proxy the host started has ended: the host reported none left, and
// none outlives the host for long (an orphan comes to this process).
void FaultMatrix::checkProcessesGone(const ScriptRun& run, Cell& cell) {
    for (const std::string& left : run.leftBehind)
        cell.problems.push_back("left behind by the library: " + left);
    for (int pid : run.proxies) {
        const bool gone = waitUntil(
            [pid] {
                const vqktest_support::ProcessEntry entry = vqktest_support::processEntry(pid);
                if (entry.pid == 0)
                    return true;
                if (entry.parent == ::getpid() && entry.state == 'Z') {
                    ::waitpid(pid, nullptr, WNOHANG);
                    return true;
                }
                return false;
            },
            5000);
        if (!gone) {
            cell.problems.push_back("proxy " + std::to_string(pid) + " still runs 5 s after its host ended");
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

// The store lists only whole pieces; the cell's piece is listed only with
// every byte the host wrote, and always when the host's close succeeded.
void FaultMatrix::checkStore(const std::string& storeDir, const std::string& piece, const ScriptRun& run,
                             Cell& cell) {
    bool listed = false;
    for (const vqk_e2e::StoredPiece& stored : vqk_e2e::auditStore(storeDir)) {
        if (!stored.whole)
            cell.problems.push_back("the store lists piece " + std::to_string(stored.id) + " '" + stored.name +
                                    "' whose data does not match its metadata");
        if (stored.name == piece) {
            listed = true;
            if (stored.data != vqk_e2e::pieceData(piece, kBlock, kPieceBlocks))
                cell.problems.push_back("piece '" + piece + "' was committed with " +
                                        std::to_string(stored.size) + " bytes, not every byte written");
        }
    }
    const ScriptStep* closed = run.find("close");
    if (closed && closed->ok() && run.find("backup:" + piece + ":" + std::to_string(kBlock)) && !listed)
        cell.problems.push_back("the host's close succeeded but piece '" + piece + "' is not in the store");
}

// A fresh session on the same stand-in (restarted on the same store when the
// fault killed it) backs up, lists and restores a piece, sees the cell's
// piece exactly as the store holds it, and removes its own piece again.
void FaultMatrix::checkNextSession(CSimProcess& relay, const FaultSpec& fault, const std::string& cellTag,
                                   const std::string& piece, const std::string& storeDir, Cell& cell) {
    const std::string check = "c_" + cellTag;
    const std::string block = std::to_string(kBlock);
    ScriptRun run = host(writeConfig(relay, fault), fault)
                        .run({"open", "backup:" + check + ":" + block, "write:2", "close", "list:" + check,
                              "restore:" + check + ":" + block, "read:100", "close", "list:" + piece,
                              "remove:" + check, "end"},
                             kBoundSeconds);
    const ScriptStep* failure = run.firstFailure();
    if (run.hung || run.exitCode != 0 || failure) {
        cell.problems.push_back("the next session failed: " +
                                (failure ? failure->step + ": " + failure->text
                                         : "exit code " + std::to_string(run.exitCode)));
        return;
    }
    const ScriptStep* read = run.find("read:100");
    if (!read || read->blocks != 2 || read->crc != kvrelay_test::crcOf(vqk_e2e::pieceData(check, kBlock, 2)))
        cell.problems.push_back("the next session restored other data than it backed up");
    bool stored = false;
    for (const vqk_e2e::StoredPiece& p : vqk_e2e::auditStore(storeDir))
        stored = stored || p.name == piece;
    const ScriptStep* listed = run.find("list:" + piece);
    if (listed && (listed->found == 1) != stored)
        cell.problems.push_back(std::string("the next session lists piece '") + piece + "' as " +
                                (listed->found == 1 ? "found" : "missing") + " while the store " +
                                (stored ? "holds" : "does not hold") + " it");
    checkProcessesGone(run, cell);
}

}  // namespace

TEST_F(FaultMatrix, AtEveryPhaseEveryFaultGivesTheHostAClearErrorAndTheRelayWorksOn) {
    // Rows run in parallel, at most kParallelRows at a time; a row's cells
    // run one after another.
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t row; (row = next++) < faults().size();) {
            const FaultSpec& fault = faults()[row];
            try {
                runRow(fault);
            } catch (const std::exception& e) {
                Cell cell;
                cell.summary = "ERROR";
                cell.text = e.what();
                cell.problems.push_back(std::string("the row stopped: ") + e.what());
                m_matrix.put(std::string(fault.tag) + "/" + phases()[0].tag, cell);
            }
        }
    };
    std::vector<std::thread> rows;
    for (int i = 0; i < kParallelRows; ++i)
        rows.emplace_back(worker);
    for (std::thread& row : rows)
        row.join();

    const std::map<std::string, Cell> cells = m_matrix.cells();
    printMatrix(cells);
    for (const auto& cell : cells)
        for (const std::string& problem : cell.second.problems)
            ADD_FAILURE() << cell.first << ": " << problem;
}
