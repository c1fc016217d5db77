// Runs sbt_script_host as a child process and reads back what it printed:
// one record per step, the proxies it saw and the children it left behind.
// The run is bounded: a host that does not end in time is killed and the run
// says so. For end-to-end tests only.
#pragma once

#include "child_process.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vqk_e2e {

struct ScriptStep {
    std::string step;
    int rc = 0;
    std::uint64_t code = 0;
    long long ms = 0;
    int found = -1;            // list steps: 1 found, 0 not
    long long blocks = -1;     // read steps: blocks read so far in this restore
    std::uint32_t crc = 0;     // and their CRC-32
    std::string text;
    bool ok() const { return rc == 0; }
};

struct ScriptRun {
    int exitCode = -1;         // 128 + signal for a signal; -1 when it had to be killed
    bool hung = false;         // did not end within the bound
    bool done = false;         // printed DONE
    double seconds = 0;
    std::vector<ScriptStep> steps;
    std::vector<int> proxies;
    std::vector<std::string> leftBehind;
    std::string output;

    // The first failed step, or null.
    const ScriptStep* firstFailure() const;
    const ScriptStep* find(const std::string& step) const;
};

class CScriptHost {
public:
    // `program` is sbt_script_host, `library` the SBT library it loads;
    // `controlDir` receives the pause files; `env` is added to the host's
    // environment (CONNECT_INFO).
    CScriptHost(const std::string& program, const std::string& library, const std::string& traceFile,
                std::uint64_t traceLevel, const std::string& controlDir,
                const std::map<std::string, std::string>& env);

    // Starts the host with the steps. At each "pause" step, `atPause` gets
    // the pause's number (from 1) and the host's pid once the host waits
    // there; the host goes on when it returns.
    ScriptRun run(const std::vector<std::string>& steps, int boundSeconds,
                  const std::function<void(int pause, int hostPid)>& atPause = {});

private:
    std::string m_sProgram;
    std::string m_sLibrary;
    std::string m_sTraceFile;
    std::uint64_t m_nTraceLevel;
    std::string m_sControlDir;
    std::map<std::string, std::string> m_env;
};

ScriptRun parseScriptOutput(const std::string& output);

}  // namespace vqk_e2e
