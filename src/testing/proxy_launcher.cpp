/*
 * Forks and executes a program with two pipes as its standard input and output, then plays the
 * other end of those pipes. The constructor puts the reading and writing ends into m_pipe, and the
 * exchange methods send an operation code, then its arguments, and read the answer. closePipes
 * ends the conversation and waitExit collects the exit status; the destructor does both and
 * removes leftover files. Call outputFilePath once while the process lives, since it learns the
 * name from /proc.
 */
#include "proxy_launcher.h"

#include "free_port.h"
#include "pipe_protocol.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vqktest_support {

namespace {

// Writes the decimal digits of value into out (no allocation: runs between
// fork and exec).
void appendDecimal(char* out, long value) {
    // Digits come out lowest first and are copied back in reverse: 407 is stored as 7, 0, 4 and
    // written as "407". The do loop gives zero its one digit; value must not be negative.
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n > 0)
        *out++ = digits[--n];
    *out = '\0';
}

void closeFrom(int first) {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, first, ~0U, 0) == 0)
        return;
#endif
    for (int fd = first; fd < 1024; ++fd)
        ::close(fd);
}

}  // namespace

ProxyLauncher::ProxyLauncher(const std::string& program, const PlantedOutputName& planted) {
    int request[2], reply[2];
    if (::pipe(request) != 0 || ::pipe(reply) != 0)
        throw std::runtime_error("pipe failed");
    // Everything the child uses is prepared before the fork.
    const char* path = program.c_str();
    char* const argv[] = {const_cast<char*>(path), nullptr};
    const PlantedOutputName::Kind plantedKind = planted.kind;
    const char* plantedText = planted.text.c_str();
    const std::size_t plantedSize = planted.text.size();
    char plantPath[64] = "/tmp/sbtexec";
    const std::size_t prefix = std::char_traits<char>::length(plantPath);

    m_nPid = ::fork();
    if (m_nPid < 0)
        throw std::runtime_error("fork failed");
    if (m_nPid == 0) {
        // The child reports a failed step by its exit code, which waitExit hands to the test: 126
        // for the redirection, 125 for planting, 127 for execv.
        if (::dup2(request[0], 0) < 0 || ::dup2(reply[1], 1) < 0)
            ::_exit(126);
        // Comes after both dup2 calls, because it also closes the pipe ends they copied. A copy of
        // request[1] left in the child would keep its standard input from ever reaching end of
        // file.
        closeFrom(3);
        if (plantedKind != PlantedOutputName::Kind::Nothing) {
            // execv keeps the process id, so the name built here equals what
            // predictableOutputPath() gives in the parent.
            appendDecimal(plantPath + prefix, static_cast<long>(::getpid()));
            const char suffix[] = ".out";
            char* end = plantPath + std::char_traits<char>::length(plantPath);
            for (std::size_t i = 0; i < sizeof suffix; ++i)
                end[i] = suffix[i];
            // A proxy that once had this process id may have left its output
            // file behind; the planted one takes its place.
            ::unlink(plantPath);
            if (plantedKind == PlantedOutputName::Kind::Link) {
                if (::symlink(plantedText, plantPath) != 0)
                    ::_exit(125);
            } else {
                const int file = ::open(plantPath, O_WRONLY | O_CREAT | O_EXCL, 0644);
                if (file < 0 || ::write(file, plantedText, plantedSize) != static_cast<ssize_t>(plantedSize))
                    ::_exit(125);
                ::close(file);
            }
        }
        ::execv(path, argv);
        ::_exit(127);
    }
    ::close(request[0]);
    ::close(reply[1]);
    m_pipe.reset(reply[0], request[1]);
}

ProxyLauncher::~ProxyLauncher() {
    closePipes();
    if (waitExit(5000) == -1 && !m_bReaped) {
        ::kill(m_nPid, SIGKILL);
        waitExit(60000);
    }
    for (const std::string& left : {m_sOutputPath, predictableOutputPath()}) {
        struct stat status {};
        // lstat also finds a link whose target is missing, and unlink removes the link, not the
        // target. When both names are the same, the second round finds nothing.
        if (!left.empty() && ::lstat(left.c_str(), &status) == 0)
            ::unlink(left.c_str());
    }
}

std::string ProxyLauncher::predictableOutputPath() const {
    return "/tmp/sbtexec" + std::to_string(m_nPid) + ".out";
}

std::string ProxyLauncher::outputFilePath() {
    if (m_sOutputPath.empty() && !m_bReaped) {
        char target[512];
        const std::string link = "/proc/" + std::to_string(m_nPid) + "/fd/1";
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        const std::string shown = n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
        // Before the proxy redirects its output, this link shows a pipe; that fails the prefix
        // test and is not remembered, so a later call looks again.
        if (shown.rfind("/tmp/sbtexec", 0) == 0)
            m_sOutputPath = shown;
    }
    return m_sOutputPath.empty() ? predictableOutputPath() : m_sOutputPath;
}

void ProxyLauncher::closePipes() {
    if (m_pipe.writeDescriptor() >= 0)
        ::close(m_pipe.writeDescriptor());
    if (m_pipe.readDescriptor() >= 0)
        ::close(m_pipe.readDescriptor());
    // Marks both ends as closed, so that the destructor's call after a test's own does not close a
    // number that has since been reused.
    m_pipe.reset(-1, -1);
}

void ProxyLauncher::closeReplyPipe() {
    if (m_pipe.readDescriptor() >= 0)
        ::close(m_pipe.readDescriptor());
    m_pipe.reset(-1, m_pipe.writeDescriptor());
}

int ProxyLauncher::waitExit(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Polls every 5 ms, at least once even with a timeout of 0. Once reaped, the process is not
    // waited for again and the stored code is returned. An end by SIGKILL, signal 9, gives 137.
    while (!m_bReaped) {
        int status = 0;
        pid_t done = ::waitpid(m_nPid, &status, WNOHANG);
        if (done == m_nPid) {
            m_bReaped = true;
            m_nExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_nExitCode;
}

std::int32_t ProxyLauncher::revision() {
    std::int32_t value = 0;
    EXPECT_EQ(m_pipe.SendOper(pipe_protocol::kSbtExecRevision), 1);
    EXPECT_EQ(m_pipe.read_int(value), 4);
    return value;
}

std::string ProxyLauncher::lastError() {
    std::string text = "<nothing read>";
    EXPECT_EQ(m_pipe.SendOper(pipe_protocol::kGetErrStr), 1);
    EXPECT_GE(m_pipe.read_string(text), 0);
    return text;
}

std::string unreachableRelayAddress() {
    return "http://127.0.0.1:" + std::to_string(freeLoopbackPort());
}

bool ProxyLauncher::initialize(std::int64_t traceLevel, const std::string& traceFile, const std::string& base) {
    const std::string address = base.empty() ? unreachableRelayAddress() : base;
    EXPECT_EQ(m_pipe.SendOper(pipe_protocol::kSbtProxyInitialize), 1);
    EXPECT_EQ(m_pipe.write_long(traceLevel), 8);
    // The strings carry no field names, so their order is what tells them apart: the address with
    // "/private" goes before the plain one.
    for (const std::string& field : {traceFile, address + "/private", address, std::string("1.0"),
                                     std::string("backup"), std::string("secret")})
        EXPECT_GE(m_pipe.write_string(field), 0);
    bool connected = true;
    EXPECT_EQ(m_pipe.read_bool(connected), 1);
    return connected;
}

bool ProxyLauncher::selectSet(const std::string& setName, const std::string& configPath) {
    EXPECT_EQ(m_pipe.SendOper(pipe_protocol::kSbtListEraseCheck), 1);
    EXPECT_GE(m_pipe.write_string(setName), 0);
    EXPECT_GE(m_pipe.write_string(configPath), 0);
    bool selected = true;
    EXPECT_EQ(m_pipe.read_bool(selected), 1);
    return selected;
}

std::vector<std::string> traceLinesWith(const std::string& traceFile, const std::string& text) {
    std::vector<std::string> found;
    std::istringstream lines(readFile(traceFile));
    std::string line;
    while (std::getline(lines, line)) {
        // A plain, case-sensitive substring match; an empty text matches every line.
        if (line.find(text) != std::string::npos)
            found.push_back(line);
    }
    return found;
}

}  // namespace vqktest_support
