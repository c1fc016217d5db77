/*
 * Runs a script in a child process, steers it through files and parses its output afterwards. The
 * loop in run() polls for the end of the host, for its next pause file and for the time limit, in
 * that order. Exit code, hang flag and duration come from run() itself and are copied onto the
 * record that parseScriptOutput() builds from the output file.
 */
#include "script_host_run.h"

#include "temp_dir.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

namespace vqk_e2e {

namespace {

// True as soon as the file has been created, even if its content is not written yet; any stat
// error counts as absent.
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The value of "key=" in a STEP line up to the next blank; empty when absent.
std::string field(const std::string& line, const std::string& key) {
    // The leading blank keeps "rc" from matching inside "crc=".
    const std::size_t at = line.find(" " + key + "=");
    if (at == std::string::npos)
        return std::string();
    // Skips the blank, the key and the equals sign: for " rc=0" found at 0, the value starts at 4.
    const std::size_t from = at + key.size() + 2;
    // For the last field find gives npos, and the oversized length makes substr take the rest of
    // the line.
    return line.substr(from, line.find(' ', from) - from);
}

}  // namespace

// The pointer refers into steps, so it is valid only while this run exists and steps is unchanged.
const ScriptStep* ScriptRun::firstFailure() const {
    for (const ScriptStep& s : steps)
        if (!s.ok())
            return &s;
    return nullptr;
}

// Compares the whole step, as in "read:2", and returns the first match when a step was run twice.
const ScriptStep* ScriptRun::find(const std::string& step) const {
    for (const ScriptStep& s : steps)
        if (s.step == step)
            return &s;
    return nullptr;
}

ScriptRun parseScriptOutput(const std::string& output) {
    ScriptRun run;
    run.output = output;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 5, "STEP ") == 0) {
            ScriptStep s;
            // The text comes last and may hold blanks or "key=" parts, so the fields are searched
            // only in the head before it.
            const std::size_t textAt = line.find(" text=");
            const std::string head = line.substr(0, textAt);
            // In "STEP write:3 rc=0" the next blank is at 12, so 7 characters from position 5 are
            // taken.
            s.step = head.substr(5, head.find(' ', 5) - 5);
            s.rc = std::atoi(field(head, "rc").c_str());
            s.code = std::strtoull(field(head, "code").c_str(), nullptr, 10);
            s.ms = std::atoll(field(head, "ms").c_str());
            if (!field(head, "found").empty())
                s.found = std::atoi(field(head, "found").c_str());
            if (!field(head, "blocks").empty()) {
                s.blocks = std::atoll(field(head, "blocks").c_str());
                s.crc = static_cast<std::uint32_t>(std::strtoul(field(head, "crc").c_str(), nullptr, 16));
            }
            if (textAt != std::string::npos)
                s.text = line.substr(textAt + 6);
            run.steps.push_back(s);
        } else if (line.compare(0, 6, "PROXY ") == 0) {
            run.proxies.push_back(std::atoi(line.c_str() + 6));
        } else if (line.compare(0, 5, "LEFT ") == 0) {
            run.leftBehind.push_back(line.substr(5));
        } else if (line == "DONE") {
            run.done = true;
        }
    }
    return run;
}

CScriptHost::CScriptHost(const std::string& program, const std::string& library, const std::string& traceFile,
                         std::uint64_t traceLevel, const std::string& controlDir,
                         const std::map<std::string, std::string>& env)
    : m_sProgram(program),
      m_sLibrary(library),
      m_sTraceFile(traceFile), m_nTraceLevel(traceLevel), m_sControlDir(controlDir), m_env(env) {}

ScriptRun CScriptHost::run(const std::vector<std::string>& steps, int boundSeconds,
                           const std::function<void(int, int)>& atPause) {
    // Each run gets a control directory of its own, so pause files and
    // outputs never mix, also between hosts sharing the directory.
    std::string control = m_sControlDir + "/run-XXXXXX";
    // mkdtemp replaces the X characters in place, so control names the real directory from here
    // on.
    if (!::mkdtemp(&control[0]))
        throw std::runtime_error("cannot create a directory in " + m_sControlDir);
    const std::string outputFile = control + "/output";
    std::vector<std::string> args = {m_sLibrary, m_sTraceFile, std::to_string(m_nTraceLevel), control};
    args.insert(args.end(), steps.begin(), steps.end());

    const auto start = std::chrono::steady_clock::now();
    // Time spent in pauses and in atPause counts towards this limit.
    const auto deadline = start + std::chrono::seconds(boundSeconds);
    vqktest_support::ChildProcess host(m_sProgram, args, m_env, outputFile);
    ScriptRun run;
    int pause = 1;
    for (;;) {
        const int code = host.waitFor(0);
        if (code != -1) {
            run.exitCode = code;
            break;
        }
        const std::string paused = control + "/paused" + std::to_string(pause);
        if (exists(paused)) {
            if (atPause)
                atPause(pause, host.pid());
            // The host only tests whether this file exists. It is written after atPause returns,
            // which keeps the host waiting during the callback.
            std::ofstream(control + "/resume" + std::to_string(pause)) << "go\n";
            // The host numbers its pauses from 1 as well, so both counters must advance together.
            ++pause;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            run.hung = true;
            // SIGKILL cannot be caught or ignored; run.exitCode keeps its -1.
            host.stop(SIGKILL);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Read only after the loop, so after a kill the steps flushed before it can still be examined.
    ScriptRun parsed = parseScriptOutput(vqktest_support::readFile(outputFile));
    parsed.exitCode = run.exitCode;
    parsed.hung = run.hung;
    parsed.seconds = run.seconds;
    return parsed;
}

}  // namespace vqk_e2e
