// A program started by a test (a server, the host program, ...) that is
// stopped and reaped when the object goes away, so no test leaves a process
// behind.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vqktest_support {

class ChildProcess {
public:
    // Starts `program` with `args`; the environment is the test's plus `env`.
    // Standard output and error go to `outputFile` when given (appended),
    // otherwise they are inherited.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {},
                 const std::string& outputFile = std::string());
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return m_nPid; }
    bool running();
    // Sends a signal (SIGTERM by default) and waits for the exit status.
    int stop(int signal = 15);
    // Waits up to `timeoutMs` for the process to end; returns its exit code
    // (128 + signal for a signal), or -1 when it is still running.
    int waitFor(int timeoutMs);

private:
    int m_nPid = -1;
    int m_nStatus = -1;
    bool m_bReaped = false;
};

// Runs a program to its end and returns its exit code, with its standard
// output and error collected in `output`; kills it after `timeoutMs`.
int runProgram(const std::string& program, const std::vector<std::string>& args,
               std::string& output, const std::map<std::string, std::string>& env = {},
               int timeoutMs = 120000);

}  // namespace vqktest_support
