// For tests: starts the proxy program as the SBT library does (request pipe on
// its standard input, reply pipe on its standard output, nothing else open)
// and plays the library's end of the pipes. It always stops and reaps the
// process and removes the proxy's output file and whatever it planted at
// "/tmp/sbtexec<pid>.out".
#pragma once

#include "data_pipe_accessor.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vqktest_support {

// What another user left at "/tmp/sbtexec<pid>.out" before the proxy starts.
struct PlantedOutputName {
    enum class Kind { Nothing, File, Link };
    Kind kind = Kind::Nothing;
    std::string text;  // the file's content, or the link's target
};

class ProxyLauncher {
public:
    // The child plants `planted` at "/tmp/sbtexec<pid>.out" just before it
    // executes the program.
    explicit ProxyLauncher(const std::string& program, const PlantedOutputName& planted = PlantedOutputName());
    ~ProxyLauncher();
    ProxyLauncher(const ProxyLauncher&) = delete;
    ProxyLauncher& operator=(const ProxyLauncher&) = delete;

    CDataPipeAccessor& pipe() { return m_pipe; }
    int pid() const { return m_nPid; }
    // "/tmp/sbtexec<pid>.out", the name the proxy tries first.
    std::string predictableOutputPath() const;
    // The file on the proxy's standard output, as /proc shows it once start-up
    // is complete (after revision()); remembered for after the end. The
    // predictable name while it cannot be seen.
    std::string outputFilePath();

    // The library goes away: both of its pipe ends close.
    void closePipes();
    // Only the reply pipe's reading end closes.
    void closeReplyPipe();
    // Exit code once the program has ended (-1 while it still runs after
    // timeoutMs; 128 + signal for a signal).
    int waitExit(int timeoutMs);

    // Exchanges used by many tests; each fails the test on a pipe failure.
    std::int32_t revision();
    std::string lastError();
    // SbtProxyInitialize with the given trace level and file, at the KV-Relay base
    // address given (addresses where nothing listens when empty).
    bool initialize(std::int64_t traceLevel, const std::string& traceFile, const std::string& base = std::string());
    // SbtListEraseCheck with the given set name and configuration path.
    bool selectSet(const std::string& setName, const std::string& configPath);

private:
    CDataPipeAccessor m_pipe{-1, -1};
    int m_nPid = -1;
    std::string m_sOutputPath;  // as /proc showed it; empty until seen
    int m_nExitCode = -1;
    bool m_bReaped = false;
};

// A KV-Relay base address on the loopback interface where nothing listens.
std::string unreachableRelayAddress();

// Lines of a trace file that contain text.
std::vector<std::string> traceLinesWith(const std::string& traceFile, const std::string& text);

}  // namespace vqktest_support
