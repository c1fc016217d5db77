// sbt_script_host: a test-only host process that loads the SBT library as the
// database does and runs a script of steps given on its command line, so a
// test can watch a whole session from outside: whether the host ends, how
// (a signal reaching it shows in its exit status), how long each step took,
// and which processes it leaves behind. It never reaps a child itself: that
// is the library's work.
//
//   sbt_script_host LIBRARY TRACE_FILE TRACE_LEVEL CONTROL_DIR STEP...
//
// Steps (one argument each, fields separated by ':'):
//   open                     sbtinit2 (CONNECT_INFO comes from the environment)
//   pause                    creates CONTROL_DIR/paused<n>, waits for CONTROL_DIR/resume<n>
//   backup:NAME:BLOCK_SIZE   sbtbackup
//   write:COUNT              COUNT blocks of the piece (block i: pieceBlock(NAME, size, i))
//   close / abort            sbtclose2 without / with the abort flag
//   restore:NAME:BLOCK_SIZE  sbtrestore
//   read:COUNT               COUNT sbtread2 calls, or until the end of the data
//   list:NAME / remove:NAME  sbtinfo2 / sbtremove2 of one name
//   end                      sbtend
//
// After the first failing step the host does what a database does: it aborts
// an open transfer (sbtclose2 with the abort flag) and ends the session. Each
// step prints one line:
//   STEP <step> rc=<rc> code=<code> ms=<ms> [found=0|1] [blocks=<n> crc=<hex>] text=<text>
// then "PROXY <pid>" for each child process seen during the run, "LEFT <pid>
// <state> <name>" for each child still there (running or unreaped) 5 s after
// the session ended, and "DONE".
#include "sbt_test_session.h"

#include "crc32.h"
#include "process_table.h"
#include "piece_pattern.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using vqk_e2e::CSbtTestSession;
using vqk_e2e::SbtOutcome;

namespace {

std::vector<std::string> fields(const std::string& step) {
    std::vector<std::string> parts;
    std::stringstream in(step);
    std::string part;
    while (std::getline(in, part, ':'))
        parts.push_back(part);
    return parts;
}

std::string oneLine(const std::string& text) {
    std::string line;
    for (char c : text)
        line += c == '\n' ? std::string("\\n") : std::string(1, c);
    return line;
}

bool fileExists(const std::string& path) { return std::ifstream(path).good(); }

class ScriptHost {
public:
    ScriptHost(const std::string& library, const std::string& trace, std::uint64_t level, const std::string& control)
        : m_sLibrary(library), m_sTrace(trace), m_nLevel(level), m_sControl(control) {}

    int run(const std::vector<std::string>& steps) {
        for (const std::string& step : steps) {
            noteChildren();
            if (!perform(step)) {
                finishAfterFailure();
                break;
            }
        }
        noteChildren();
        m_pSession.reset();
        reportLeftBehind();
        std::printf("DONE\n");
        std::fflush(stdout);
        return 0;
    }

private:
    // Runs one step and prints its line; false when it failed.
    bool perform(const std::string& step) {
        const std::vector<std::string> f = fields(step);
        const std::string& verb = f.empty() ? step : f[0];
        const auto start = std::chrono::steady_clock::now();
        SbtOutcome outcome;
        std::string extra;
        if (verb == "pause") {
            pause();
        } else if (verb == "open") {
            m_pSession.reset(new CSbtTestSession(m_sLibrary, m_sTrace, m_nLevel));
            outcome = m_pSession->opening();
            if (!outcome.ok())
                m_pSession.reset();
        } else if (!m_pSession) {
            outcome = SbtOutcome{-1, 0, "no session"};
        } else if (verb == "backup" && f.size() == 3) {
            m_sPiece = f[1];
            m_nBlockSize = std::stoull(f[2]);
            m_nBlocks = 0;
            outcome = m_pSession->startBackup(m_sPiece, m_nBlockSize);
            m_bTransfer = outcome.ok();
        } else if (verb == "write" && f.size() == 2) {
            for (int i = std::stoi(f[1]); i > 0 && outcome.ok(); --i) {
                const std::string block = vqk_e2e::pieceBlock(m_sPiece, m_nBlockSize, m_nBlocks++);
                outcome = m_pSession->write(block.data());
            }
        } else if (verb == "close" || verb == "abort") {
            outcome = m_pSession->close(verb == "abort" ? SBT_FLAG_ABORT : 0);
            m_bTransfer = false;
        } else if (verb == "restore" && f.size() == 3) {
            m_nBlockSize = std::stoull(f[2]);
            outcome = m_pSession->startRestore(f[1], m_nBlockSize);
            m_bTransfer = outcome.ok();
            m_nCrc = 0;
            m_nBlocks = 0;
        } else if (verb == "read" && f.size() == 2) {
            std::vector<char> block(m_nBlockSize);
            for (int i = std::stoi(f[1]); i > 0; --i) {
                outcome = m_pSession->read(block.data());
                if (!outcome.ok())
                    break;
                m_nCrc = CCrc32::update(m_nCrc, block.data(), block.size());
                ++m_nBlocks;
            }
            char text[64];
            std::snprintf(text, sizeof text, " blocks=%llu crc=%08X", static_cast<unsigned long long>(m_nBlocks),
                          m_nCrc);
            extra = text;
            if (outcome.code == SBT_ERROR_EOF)
                outcome = SbtOutcome{};  // the end of the data, as expected
        } else if (verb == "list" && f.size() == 2) {
            std::vector<vqk_e2e::SbtListedPiece> pieces;
            outcome = m_pSession->list({f[1]}, pieces);
            extra = std::string(" found=") + (pieces.size() == 1 && pieces[0].found ? "1" : "0");
        } else if (verb == "remove" && f.size() == 2) {
            outcome = m_pSession->remove({f[1]});
        } else if (verb == "end") {
            outcome = m_pSession->end();
            m_pSession.reset();
        } else {
            outcome = SbtOutcome{-1, 0, "unknown step '" + step + "'"};
        }
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
        std::printf("STEP %s rc=%d code=%llu ms=%lld%s text=%s\n", step.c_str(), outcome.rc,
                    static_cast<unsigned long long>(outcome.code), ms, extra.c_str(), oneLine(outcome.text).c_str());
        std::fflush(stdout);
        return outcome.ok();
    }

    void finishAfterFailure() {
        if (m_pSession && m_bTransfer)
            perform("abort");
        if (m_pSession)
            perform("end");
    }

    void pause() {
        ++m_nPauses;
        std::ofstream(m_sControl + "/paused" + std::to_string(m_nPauses)) << ::getpid() << "\n";
        const std::string resume = m_sControl + "/resume" + std::to_string(m_nPauses);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!fileExists(resume) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    void noteChildren() {
        for (const vqktest_support::ProcessEntry& child : vqktest_support::childrenOf(::getpid()))
            if (m_seen.insert(child.pid).second)
                std::printf("PROXY %d\n", child.pid);
        std::fflush(stdout);
    }

    // A child that has ended but was not reaped counts as left behind, as
    // does one still running.
    void reportLeftBehind() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::vector<vqktest_support::ProcessEntry> left;
        do {
            left = vqktest_support::childrenOf(::getpid());
            if (left.empty())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        for (const vqktest_support::ProcessEntry& child : left)
            std::printf("LEFT %d %c %s\n", child.pid, child.state, child.name.c_str());
    }

    std::string m_sLibrary, m_sTrace;
    std::uint64_t m_nLevel;
    std::string m_sControl;
    std::unique_ptr<CSbtTestSession> m_pSession;
    std::string m_sPiece;
    std::uint64_t m_nBlockSize = 0;
    std::uint64_t m_nBlocks = 0;
    std::uint32_t m_nCrc = 0;
    bool m_bTransfer = false;
    int m_nPauses = 0;
    std::set<int> m_seen;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: sbt_script_host LIBRARY TRACE_FILE TRACE_LEVEL CONTROL_DIR STEP...\n");
        return 1;
    }
    ScriptHost host(argv[1], argv[2], std::stoull(argv[3]), argv[4]);
    return host.run(std::vector<std::string>(argv + 5, argv + argc));
}
