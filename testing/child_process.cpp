/*
 * Starts a program with fork and execve and collects its exit status with waitpid. waitFor does
 * the polling, and running, stop and runProgram build on it. m_bReaped marks that the status has
 * been collected; from then on the pid is neither signalled nor waited for, since the system may
 * reuse it.
 */
#include "child_process.h"
#include "temp_dir.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vqktest_support {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& outputFile) {
    std::vector<std::string> argStrings;
    argStrings.push_back(program);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into argStrings, which must not change before execve.
    for (auto& a : argStrings)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // Everything the child needs is prepared here: between fork and exec only
    // async-signal-safe calls are allowed, and tests run threads.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::size_t eq = entry.find('=');
        if (eq != std::string::npos)
            merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Applied second, so a name given in env replaces the inherited value.
    for (const auto& kv : env)
        merged[kv.first] = kv.second;
    std::vector<std::string> envStrings;
    for (const auto& kv : merged)
        envStrings.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    int outFd = -1;
    if (!outputFile.empty()) {
        // O_CLOEXEC closes this descriptor at exec, while the dup2 copies on 1 and 2 stay open.
        outFd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (outFd < 0)
            throw std::runtime_error("cannot open " + outputFile);
    }
    m_nPid = ::fork();
    if (m_nPid < 0)
        throw std::runtime_error("fork failed");
    // If execve fails, the child ends with 127, so the caller sees an exit code, not an exception.
    // _exit skips the exit handlers and stream buffers inherited from the test.
    if (m_nPid == 0) {
        if (outFd >= 0) {
            ::dup2(outFd, 1);
            ::dup2(outFd, 2);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    if (outFd >= 0)
        ::close(outFd);
}

ChildProcess::~ChildProcess() {
    if (!m_bReaped && m_nPid > 0) {
        ::kill(m_nPid, SIGKILL);
        ::waitpid(m_nPid, &m_nStatus, 0);
    }
}

bool ChildProcess::running() {
    // A reaped child can also yield -1, so the flag is checked as well.
    return waitFor(0) == -1 && !m_bReaped;
}

int ChildProcess::waitFor(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The status is polled before the deadline is checked, so a timeout of 0 still looks once.
    // After reaping, the stored status is decoded again.
    while (!m_bReaped) {
        pid_t done = ::waitpid(m_nPid, &m_nStatus, WNOHANG);
        if (done == m_nPid) {
            m_bReaped = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(m_nStatus))
        return WEXITSTATUS(m_nStatus);
    // For example, SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(m_nStatus))
        return 128 + WTERMSIG(m_nStatus);
    return -1;
}

int ChildProcess::stop(int signal) {
    if (!m_bReaped)
        ::kill(m_nPid, signal);
    int code = waitFor(10000);
    // The child ignored the signal for ten seconds, so it is killed.
    if (code == -1 && !m_bReaped) {
        ::kill(m_nPid, SIGKILL);
        code = waitFor(10000);
    }
    return code;
}

int runProgram(const std::string& program, const std::vector<std::string>& args, std::string& output,
               const std::map<std::string, std::string>& env, int timeoutMs) {
    // Declared before the child, so the directory is removed only after the child is gone.
    TempDir dir;
    const std::string outFile = dir.file("output");
    ChildProcess child(program, args, env, outFile);
    int code = child.waitFor(timeoutMs);
    if (code == -1)
        code = child.stop(SIGKILL);
    output = readFile(outFile);
    return code;
}

}  // namespace vqktest_support
