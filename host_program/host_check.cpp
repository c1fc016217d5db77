/*
 * Runs the installation self-test as a chain of titled steps, each a lambda handed to a report
 * object that turns an exception into a FAILED line and lets the chain go on. The configuration
 * check and the library load run independently of each other, and a session is opened only when
 * both have passed. With an open session, one freshly named piece is backed up from generated
 * data, looked up, restored and compared, removed and looked up again, and then the session is
 * ended. The lambdas share the name, the data and the block size, so the restore compares against
 * the very bytes the backup delivered. The result comes from the report's tally, where a skipped
 * step counts against the installation just as a failed one does.
 */
#include "host_check.h"

#include "sbt_host_session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

// Monotonic, so a change of the system time during a transfer cannot distort the measured
// duration.
typedef std::chrono::steady_clock Clock;

// Deterministic data for the self-test, different in every block.
std::string checkData(std::uint64_t size) {
    std::string data(size, '\0');
    std::uint32_t state = 0x5eed1234u;
    for (char& c : data) {
        state = state * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat quickly; the lowest
        // one merely alternates.
        c = static_cast<char>(state >> 24);
    }
    return data;
}

std::string uniquePieceName() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Runs at the same time on one machine differ in the process id, and a later run that gets the
    // same id differs in the seconds.
    return "vqk_check_" + std::to_string(::getpid()) + "_" + std::to_string(seconds);
}

// "S s, R MB/s" for a transfer of `bytes` that started at start.
std::string transferFigures(std::uint64_t bytes, Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    char figures[64];
    // Megabytes are decimal here: 8388608 bytes in half a second give "0.500 s, 16.8 MB/s". The
    // test for zero avoids a division by zero when the clock has not advanced.
    std::snprintf(figures, sizeof figures, "%.3f s, %.1f MB/s", seconds,
                  seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0);
    return figures;
}

// The piece's listing; raises when it is not as expected.
void expectListed(CSbtHostSession& session, const std::string& name, bool found) {
    const std::vector<PieceInfo> pieces = session.list({name});
    // The count is tested first, so an empty answer is never indexed.
    if (pieces.size() != 1 || pieces[0].name != name)
        throw host_error("the catalogue answered " + std::to_string(pieces.size()) + " entries for '" + name + "'");
    if (pieces[0].found != found)
        throw host_error(found ? "'" + name + "' is not in the catalogue" : "'" + name + "' is still in the catalogue");
}

// Counts and prints the verdict of every step.
class CCheckReport {
public:
    explicit CCheckReport(std::ostream& out) : m_out(out) {}

    // Runs step, which returns a remark for the line (may be empty), and
    // prints "passed" or "FAILED - <why>"; true when it passed.
    template <typename Step>
    bool run(const std::string& title, Step step) {
        // Flushed before the step starts, so the title of a step that takes long or hangs is
        // already visible.
        m_out << "check: " << title << ": " << std::flush;
        std::string remark;
        try {
            // A step fails only by throwing something derived from std::exception; whatever text
            // it returns is a remark on a success.
            remark = step();
        } catch (const std::exception& e) {
            m_out << "FAILED - " << e.what() << std::endl;
            ++m_nFailed;
            return false;
        }
        m_out << "passed" << (remark.empty() ? "" : " (" + remark + ")") << std::endl;
        ++m_nPassed;
        return true;
    }

    void skip(const std::string& title, const std::string& why) {
        m_out << "check: " << title << ": skipped (" << why << ")" << std::endl;
        ++m_nSkipped;
    }

    // The last line; true when the installation can be used.
    bool conclude() {
        const unsigned steps = m_nPassed + m_nFailed + m_nSkipped;
        // Skipped steps also rule out success: one failure and two skips among nine steps print "1
        // of 9 steps failed, 2 skipped".
        if (m_nFailed == 0 && m_nSkipped == 0) {
            m_out << "check: this installation can be used: all " << steps << " steps passed" << std::endl;
            return true;
        }
        m_out << "check: this installation cannot be used: " << m_nFailed << " of " << steps << " steps failed";
        if (m_nSkipped != 0)
            m_out << ", " << m_nSkipped << " skipped";
        m_out << std::endl;
        return false;
    }

private:
    std::ostream& m_out;
    unsigned m_nPassed = 0;
    unsigned m_nFailed = 0;
    unsigned m_nSkipped = 0;
};

}  // namespace

bool runCheck(const HostOptions& options, std::ostream& out) {
    const char* configured = std::getenv("CONNECT_INFO");
    // A std::string must not be built from a null pointer, so an unset variable becomes an empty
    // path, which the first step then reports.
    const std::string configPath = configured ? configured : "";
    const std::string name = uniquePieceName();
    const std::string data = checkData(options.checkSize);
    const std::size_t blockSize = static_cast<std::size_t>(options.blockSize);
    out << "check: library " << options.libraryPath << "\n"
        << "check: configuration " << (configPath.empty() ? "(none)" : configPath) << " (CONNECT_INFO)\n"
        << "check: piece " << name << ", " << data.size() << " bytes in blocks of " << blockSize << std::endl;

    CCheckReport report(out);
    // The library reads a file it cannot open as empty and then reports a
    // missing key; saying so here first points at the real cause.
    const bool configReadable = report.run("configuration file is readable", [&] {
        if (configPath.empty())
            throw host_error("the environment variable CONNECT_INFO is not set");
        std::ifstream config(configPath);
        if (!config.is_open())
            throw host_error("cannot read '" + configPath + "': " + std::strerror(errno));
        return std::string();
    });
    // Declared outside the step so that it outlives it. It stays null when the constructor throws,
    // which is what the condition for opening a session tests.
    std::unique_ptr<CSbtHostSession> session;
    report.run("load the library", [&] {
        session.reset(new CSbtHostSession(options.libraryPath, options.traceFile, options.traceLevel));
        return std::string();
    });

    // Used both for running the steps and for skipping them all at once, so the order here must
    // match the indexes used below.
    const char* const sessionSteps[] = {"backup",
                                        "catalogue lists the piece",
                                        "restore and compare every byte",
                                        "remove",
                                        "catalogue no longer lists the piece",
                                        "end the session"};
    bool open = false;
    // When both earlier steps failed, the skip line names the library as the reason.
    if (session && configReadable)
        open = report.run("open a session", [&] {
            session->open();
            return std::string();
        });
    else
        report.skip("open a session", session ? "no readable configuration file" : "the library is not loaded");
    if (!open) {
        for (const char* title : sessionSteps)
            report.skip(title, "no session");
        return report.conclude();
    }

    const bool backedUp = report.run(sessionSteps[0], [&] {
        const Clock::time_point start = Clock::now();
        // Position in the data, kept across the calls of the callback.
        std::size_t at = 0;
        session->backup(name, blockSize, mebibytesFor(data.size()), [&](char* block, std::size_t capacity) {
            // The last block may be filled in part: 3000000 bytes in blocks of 262144 make 11 full
            // blocks and one of 116416 bytes.
            const std::size_t filled = std::min(capacity, data.size() - at);
            std::copy(data.data() + at, data.data() + at + filled, block);
            at += filled;
            return filled;
        });
        return transferFigures(data.size(), start);
    });
    if (backedUp) {
        report.run(sessionSteps[1], [&] {
            expectListed(*session, name, true);
            return std::string();
        });
        report.run(sessionSteps[2], [&] {
            const Clock::time_point start = Clock::now();
            std::uint64_t at = 0;
            std::uint64_t differing = 0;
            session->restore(name, blockSize, [&](const char* block, std::size_t size) {
                for (std::size_t i = 0; i < size; ++i, ++at) {
                    // Beyond the data the rest of the last block must be zeros, since that is how
                    // it is padded.
                    const char expected = at < data.size() ? data[at] : '\0';
                    if (block[i] != expected)
                        ++differing;
                }
                return true;
            });
            // Whole blocks come back, so the size is rounded up: 3000000 bytes in blocks of 262144
            // become 12 blocks, 3145728 bytes.
            const std::uint64_t expectedSize = (data.size() + blockSize - 1) / blockSize * blockSize;
            // Tested before the differences, because a restore that stops early could deliver only
            // matching bytes.
            if (at != expectedSize)
                throw host_error("restored " + std::to_string(at) + " bytes instead of " +
                                 std::to_string(expectedSize));
            if (differing != 0)
                throw host_error(std::to_string(differing) + " restored bytes differ from the backed-up data");
            return transferFigures(at, start);
        });
    } else {
        report.skip(sessionSteps[1], "nothing was backed up");
        report.skip(sessionSteps[2], "nothing was backed up");
    }
    // Removing is tried even after a failed backup, so no half-written piece
    // is left behind.
    report.run(sessionSteps[3], [&] {
        session->remove({name});
        return std::string();
    });
    report.run(sessionSteps[4], [&] {
        expectListed(*session, name, false);
        return std::string();
    });
    report.run(sessionSteps[5], [&] {
        session->end();
        return std::string();
    });
    return report.conclude();
}
