// End-to-end throughput: backs a piece up and restores it through the host
// program, the SBT library, the proxy program and the KV-Relay stand-in on
// loopback, and prints MB/s for each direction and the proxy's peak resident
// memory. Rows:
//   - 262144-byte and 1 MiB blocks, one channel, beside a baseline that moves
//     the same bytes through the same process shape without our protocol: a
//     reader process writes the file into a pipe, a relay process copies the
//     pipe to a loopback socket, a receiver process writes the store file;
//     and back the other way;
//   - four channels at once (four host processes, a quarter of the size
//     each, 262144-byte blocks) beside four such baselines at once;
//   - 64 channels at once (64 host processes, a 64th of the size each,
//     262144-byte blocks), beside the four channels of the same runs;
//   - 262144-byte blocks over the stand-in's TLS port, beside the plain row
//     measured in the same runs.
//
// Every figure is the best of five runs, the proxy's memory the peak of all.
// Beside the rates it prints the CPU time per GiB of the processes that do
// the transfer (ours: host programs, proxies and the stand-in; the
// baseline's: its three processes), which varies far less from run to run
// on a shared machine than the elapsed time does, and their context
// switches per block. It also measures the cipher's own cost (AES-256-GCM
// over 1 GiB in 16 KiB records, as TLS sends them) and sets the proxy's
// extra CPU time over TLS beside it, and counts the sessions whose proxy
// pipes stayed at their first size.
//
// usage: end_to_end_bench [MiB]   (default 1024)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "testing/test_certificates.h"

namespace {

typedef std::chrono::steady_clock Clock;

// Each figure is the best of this many runs.
const int kRuns = 5;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The text of a file under /proc; empty when it cannot be read (the process
// may be gone by then).
std::string procText(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return n < 0 ? std::string() : text;
}

// User and system CPU seconds of a running process so far (0 when gone).
double processCpuSeconds(pid_t pid) {
    const std::string text = procText("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = text.rfind(')');
    unsigned long long utime = 0, stime = 0;
    if (close == std::string::npos || close + 2 >= text.size() ||
        std::sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2)
        return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Context switches, voluntary and not, of every thread of a running process
// so far (0 when gone).
double processSwitches(pid_t pid) {
    double switches = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string text = procText(tasks + "/" + entry->d_name + "/status");
        for (const char* key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
            const std::size_t at = text.find(key);
            if (at != std::string::npos)
                switches += std::atof(text.c_str() + at + std::strlen(key));
        }
    }
    if (dir)
        ::closedir(dir);
    return switches;
}

// CPU seconds and context switches of every descendant waited for so far.
// This program is a child subreaper, so a proxy that outlives its host is
// waited for here; one its host waited for is counted in the host's figures.
rusage childrenUsage() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage;
}

double cpuSecondsOf(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double switchesOf(const rusage& usage) { return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw); }

// Elapsed time, CPU time and context switches of the transfer's processes.
struct Cost {
    double seconds;
    double cpuSeconds;
    double switches;
};

// The stand-in serves many transfers; its CPU time and switches are taken
// around each.
pid_t g_relayPid = -1;

// Runs a transfer and measures it; the transfer waits for every process it
// starts.
template <typename Transfer>
Cost measure(Transfer transfer) {
    const rusage before = childrenUsage();
    const double relayCpu = processCpuSeconds(g_relayPid), relaySwitches = processSwitches(g_relayPid);
    const double seconds = transfer();
    const rusage after = childrenUsage();
    return Cost{seconds, cpuSecondsOf(after) - cpuSecondsOf(before) + processCpuSeconds(g_relayPid) - relayCpu,
                switchesOf(after) - switchesOf(before) + processSwitches(g_relayPid) - relaySwitches};
}

// Keeps the best elapsed time and the least CPU time and switches seen.
void keepBest(Cost& best, const Cost& run) {
    best.seconds = std::min(best.seconds, run.seconds);
    best.cpuSeconds = std::min(best.cpuSeconds, run.cpuSeconds);
    best.switches = std::min(best.switches, run.switches);
}

void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Whole-buffer write; false when the other end went away.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies in to out in chunks of blockSize until the end of in; the exit code
// of a copying process.
int copyStream(int in, int out, std::size_t blockSize) {
    std::vector<char> buffer(blockSize);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 1;
        if (n == 0)
            return 0;
        if (!writeAll(out, buffer.data(), static_cast<std::size_t>(n)))
            return 1;
    }
}

pid_t spawn(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0)
        ::_exit(body());
    return pid;
}

int waitExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int listenLoopback(unsigned short& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("listen");
    port = ntohs(address.sin_port);
    return fd;
}

int connectLoopback(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return -1;
    return fd;
}


// In a forked child: closes every descriptor above standard error but the
// ones kept, so that transfers running at the same time hold no ends of each
// other's pipes and sockets.
void closeAllBut(std::initializer_list<int> keep) {
    for (int fd = 3; fd < 1024; ++fd)
        if (std::find(keep.begin(), keep.end(), fd) == keep.end())
            ::close(fd);
}

// One baseline transfer: file -> pipe -> relay -> socket -> file, three
// processes, blockSize chunks.
struct BaselineTransfer {
    pid_t reader, relay, receiver;
};

BaselineTransfer startBaseline(const std::string& from, const std::string& to, std::size_t blockSize) {
    unsigned short port = 0;
    const int listener = listenLoopback(port);
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        fail("pipe");
    BaselineTransfer t{};
    t.receiver = spawn([&] {
        closeAllBut({listener});
        const int socket = ::accept(listener, nullptr, nullptr);
        const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        return socket < 0 || out < 0 ? 1 : copyStream(socket, out, blockSize) | (::close(out) != 0);
    });
    t.relay = spawn([&] {
        closeAllBut({pipeEnds[0]});
        const int socket = connectLoopback(port);
        return socket < 0 ? 1 : copyStream(pipeEnds[0], socket, blockSize);
    });
    t.reader = spawn([&] {
        closeAllBut({pipeEnds[1]});
        const int in = ::open(from.c_str(), O_RDONLY);
        return in < 0 ? 1 : copyStream(in, pipeEnds[1], blockSize);
    });
    ::close(listener);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    return t;
}

void waitBaseline(const BaselineTransfer& t) {
    if (waitExit(t.reader) + waitExit(t.relay) + waitExit(t.receiver) != 0)
        throw std::runtime_error("baseline transfer failed");
}

// Baseline transfers from[i] -> to[i] at once; the seconds until all are done.
double baselineTransfers(const std::vector<std::string>& from, const std::vector<std::string>& to,
                         std::size_t blockSize) {
    const Clock::time_point start = Clock::now();
    std::vector<BaselineTransfer> running;
    for (std::size_t i = 0; i < from.size(); ++i)
        running.push_back(startBaseline(from[i], to[i], blockSize));
    for (const BaselineTransfer& t : running)
        waitBaseline(t);
    return secondsSince(start);
}

// The proxies (by command name) whose parent is one of `parents`, in one
// pass over /proc, each with its parent.
std::vector<std::pair<pid_t, pid_t>> proxiesOf(const std::vector<pid_t>& parents) {
    std::vector<std::pair<pid_t, pid_t>> found;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        const std::string text = procText("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos || text.find("(vqk_ora_sbt_pro") == std::string::npos)
            continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            std::find(parents.begin(), parents.end(), ppid) != parents.end())
            found.emplace_back(pid, ppid);
    }
    if (proc)
        ::closedir(proc);
    return found;
}

// Peak resident memory (VmHWM, KiB) of a process; 0 once it is gone.
long residentPeakKiB(pid_t pid) {
    const std::string text = procText("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = text.find("\nVmHWM:");
    return at == std::string::npos ? 0 : std::atol(text.c_str() + at + 7);
}

// The size the proxy asks for its pipes. A pipe it could not widen keeps the
// size it was made with (64 KiB, less once the user's pipe pages run short);
// the proxy does not say so itself, so the bench looks from outside, at the
// host program's ends of the same pipes (the proxy is not dumpable, so only
// root may look at its descriptors).
const int kWidePipeBytes = 1 << 20;

// True when a pipe the process holds has been widened; `seen` is set when it
// holds a pipe at all. A zombie holds none.
bool holdsWidePipe(pid_t pid, bool& seen) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    bool wide = false;
    DIR* dir = ::opendir(fds.c_str());
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string path = fds + "/" + entry->d_name;
        char link[64];
        const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
        if (n < 5 || std::strncmp(link, "pipe:", 5) != 0)
            continue;
        // The same pipe, opened afresh for reading without waiting for a
        // writer, only to ask its size.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        const int size = ::fcntl(fd, F_GETPIPE_SZ);
        ::close(fd);
        seen = true;
        wide = wide || size >= kWidePipeBytes;
    }
    if (dir)
        ::closedir(dir);
    return wide;
}

// What a run of host programs showed besides its time: the largest resident
// peak of their proxies in KiB, the proxies' CPU seconds together (as last
// read while they ran, every 10 ms), and the sessions whose host held pipes
// of which none was ever seen widened.
struct HostRun {
    double seconds = 0;
    long proxyPeakKiB = 0;
    double proxyCpuSeconds = 0;
    int narrowSessions = 0;
};

// One proxy as last seen.
struct ProxySeen {
    pid_t pid;
    double cpuSeconds;
};

// Whether a running host program's pipes have been seen, and seen widened.
struct PipesSeen {
    bool pipes = false;
    bool widened = false;
};

// Runs host programs at once, one per argument list, all with the same
// configuration, and watches their proxies. Waits for the proxies too (they
// are reparented here when they outlive their hosts), so their CPU time is
// counted.
HostRun runHosts(const std::vector<std::vector<std::string>>& argLists, const std::string& config) {
    HostRun run;
    const Clock::time_point start = Clock::now();
    std::vector<pid_t> hosts;
    for (const std::vector<std::string>& args : argLists) {
        const pid_t host = ::fork();
        if (host < 0)
            fail("fork");
        if (host == 0) {
            ::setenv("CONNECT_INFO", config.c_str(), 1);
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 1);
            closeAllBut({});
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(VQK_HOST_PROGRAM));
            for (const std::string& arg : args)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execv(VQK_HOST_PROGRAM, argv.data());
            ::_exit(127);
        }
        hosts.push_back(host);
    }
    std::vector<ProxySeen> proxies;
    std::vector<PipesSeen> pipes(hosts.size());
    std::vector<pid_t> seeking = hosts;  // running hosts whose proxy has not been seen yet
    std::size_t running = hosts.size();
    bool failed = false;
    while (running > 0) {
        if (!seeking.empty()) {
            for (const std::pair<pid_t, pid_t>& found : proxiesOf(seeking)) {
                proxies.push_back(ProxySeen{found.first, 0});
                seeking.erase(std::remove(seeking.begin(), seeking.end(), found.second), seeking.end());
            }
        }
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            pid_t& host = hosts[i];
            if (host < 0)
                continue;
            if (!pipes[i].widened)
                pipes[i].widened = holdsWidePipe(host, pipes[i].pipes);
            int status = 0;
            if (::waitpid(host, &status, WNOHANG) == host) {
                failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
                seeking.erase(std::remove(seeking.begin(), seeking.end(), host), seeking.end());
                host = -1;
                --running;
            }
        }
        for (ProxySeen& proxy : proxies) {
            run.proxyPeakKiB = std::max(run.proxyPeakKiB, residentPeakKiB(proxy.pid));
            const double cpu = processCpuSeconds(proxy.pid);
            if (cpu > 0)
                proxy.cpuSeconds = cpu;
        }
        if (running > 0)
            ::usleep(10000);
    }
    // A proxy its host did not wait for now belongs to this process.
    for (const std::pair<pid_t, pid_t>& proxy : proxiesOf({::getpid()}))
        waitExit(proxy.first);
    run.seconds = secondsSince(start);
    for (const ProxySeen& proxy : proxies)
        run.proxyCpuSeconds += proxy.cpuSeconds;
    for (const PipesSeen& seen : pipes)
        run.narrowSessions += seen.pipes && !seen.widened ? 1 : 0;
    if (failed)
        throw std::runtime_error("vqk_host failed");
    return run;
}

HostRun runHost(const std::vector<std::string>& args, const std::string& config) {
    return runHosts({args}, config);
}

// The KV-Relay stand-in on free ports (stream and TLS) with a fresh store in
// dir.
class Relay {
public:
    Relay(const std::string& dir, const transport_testing::CCertificatePair& tls) {
        std::ofstream(dir + "/users.conf") << "user bench secret\nset 1 BENCH\ngrant bench 1\n";
        const std::string out = dir + "/relay.out";
        m_pid = ::fork();
        if (m_pid == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            closeAllBut({});
            const std::string store = dir + "/store";
            const std::string users = dir + "/users.conf";
            ::execl(KVRELAY_SIM_PATH, KVRELAY_SIM_PATH, "--store", store.c_str(), "--users", users.c_str(), "--cert",
                    tls.certFile.c_str(), "--key", tls.keyFile.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 500 && m_nPort == 0; ++i) {
            ::usleep(10000);
            std::ifstream in(out);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const std::size_t at = text.find("stream port ");
            const std::size_t tlsAt = text.find("tls port ");
            if (at != std::string::npos && tlsAt != std::string::npos && text.find("ready\n") != std::string::npos) {
                m_nPort = std::atoi(text.c_str() + at + 12);
                m_nTlsPort = std::atoi(text.c_str() + tlsAt + 9);
            }
        }
        if (m_nPort == 0)
            throw std::runtime_error("kvrelay_sim did not start");
        g_relayPid = m_pid;
    }
    ~Relay() {
        g_relayPid = -1;
        ::kill(m_pid, SIGTERM);
        waitExit(m_pid);
    }
    int port() const { return m_nPort; }
    int tlsPort() const { return m_nTlsPort; }

private:
    pid_t m_pid = -1;
    int m_nPort = 0;
    int m_nTlsPort = 0;
};

void writeSource(const std::string& path, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; done < bytes;) {
        for (std::uint64_t& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const std::uint64_t size = std::min<std::uint64_t>(bytes - done, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(size));
        done += size;
    }
    if (!out)
        throw std::runtime_error("cannot write the source file");
}

bool sameFiles(const std::string& a, const std::string& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    for (;;) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0)
            return false;
        if (x.gcount() == 0)
            return true;
    }
}

// One line of the table: ours beside a reference (the baseline; our plain
// row for TLS; our four channels for 64) and the goal its ratio must meet.
struct Row {
    std::string label;
    const char* direction;
    Cost ours, base;
    long peakKiB;
    double ratioGoal;
    bool cpuGoal;  // also: our CPU per GiB at most 1.2 times the reference's
    std::uint64_t bytes;
    std::size_t blockSize;
    int narrowSessions;  // most sessions in one run whose pipes stayed narrow
};

const double kCpuGoal = 1.2;
// Context switches of all our processes together per block moved.
const double kBackupSwitchGoal = 4;
const double kRestoreSwitchGoal = 3;

const Cost kNone{1e30, 1e30, 1e30};

// Transfers with one configuration: `channels` host programs at once, each
// moving its own piece of the source file.
class Transfers {
public:
    Transfers(const std::string& dir, const std::string& config, const std::string& tag, std::size_t blockSize,
              const std::string& source, int channels)
        : m_sConfig(config), m_sBlock(std::to_string(blockSize)), m_sSource(source) {
        for (int i = 0; i < channels; ++i) {
            m_pieces.push_back("bench_" + tag + "_" + m_sBlock + "_" + std::to_string(i));
            m_restored.push_back(dir + "/restored_" + tag + "_" + std::to_string(i));
        }
    }
    // Removes the pieces of an earlier run, so that every run writes into
    // memory freed just before, as the baseline does.
    void removePieces() {
        for (const std::string& piece : m_pieces)
            runHost({"remove", piece}, m_sConfig);
    }
    HostRun backup() {
        std::vector<std::vector<std::string>> args;
        for (const std::string& piece : m_pieces)
            args.push_back({"--block-size", m_sBlock, "--progress-ms", "86400000", "backup", m_sSource, piece});
        return runHosts(args, m_sConfig);
    }
    void dropRestored() {
        for (const std::string& file : m_restored)
            ::unlink(file.c_str());
    }
    HostRun restore() {
        dropRestored();
        std::vector<std::vector<std::string>> args;
        for (std::size_t i = 0; i < m_pieces.size(); ++i)
            args.push_back(
                {"--block-size", m_sBlock, "--progress-ms", "86400000", "restore", m_pieces[i], m_restored[i]});
        return runHosts(args, m_sConfig);
    }
    void checkRestored() const {
        for (const std::string& file : m_restored)
            if (!sameFiles(m_sSource, file))
                throw std::runtime_error("restored data differs from the source");
    }

    // One timed backup (after removing the pieces of the run before) and one
    // timed, checked restore; the best of each is kept with the proxies'
    // largest peak, their least CPU time and the most narrow sessions.
    void timeBackup(int run) {
        if (run > 0)
            removePieces();
        HostRun hosts;
        keepBest(m_backup.best, measure([&] { return (hosts = backup()).seconds; }));
        m_backup.note(hosts);
    }
    void timeRestore() {
        HostRun hosts;
        keepBest(m_restore.best, measure([&] { return (hosts = restore()).seconds; }));
        m_restore.note(hosts);
        checkRestored();
        dropRestored();
    }

    // The figures of one direction over all runs.
    struct Direction {
        Cost best = kNone;
        long peakKiB = 0;
        double proxyCpuSeconds = 1e30;
        int narrowSessions = 0;

        void note(const HostRun& run) {
            peakKiB = std::max(peakKiB, run.proxyPeakKiB);
            proxyCpuSeconds = std::min(proxyCpuSeconds, run.proxyCpuSeconds);
            narrowSessions = std::max(narrowSessions, run.narrowSessions);
        }
    };
    const Direction& backups() const { return m_backup; }
    const Direction& restores() const { return m_restore; }

private:
    std::string m_sConfig, m_sBlock, m_sSource;
    std::vector<std::string> m_pieces, m_restored;
    Direction m_backup, m_restore;
};

// Baseline transfers in `channels` parallel pipelines of the same source.
class Baselines {
public:
    Baselines(const std::string& dir, std::size_t blockSize, const std::string& source, int channels)
        : m_nBlock(blockSize) {
        for (int i = 0; i < channels; ++i) {
            m_sources.push_back(source);
            m_stores.push_back(dir + "/baseline_store_" + std::to_string(i));
            m_restored.push_back(dir + "/baseline_restored_" + std::to_string(i));
        }
    }
    ~Baselines() {
        drop(m_stores);
        drop(m_restored);
    }
    // One timed backup or restore; the best of each is kept.
    void timeBackup() {
        drop(m_stores);
        keepBest(m_bestBackup, measure([&] { return baselineTransfers(m_sources, m_stores, m_nBlock); }));
    }
    void timeRestore() {
        drop(m_restored);
        keepBest(m_bestRestore, measure([&] { return baselineTransfers(m_stores, m_restored, m_nBlock); }));
    }
    const Cost& bestBackup() const { return m_bestBackup; }
    const Cost& bestRestore() const { return m_bestRestore; }

private:
    static void drop(const std::vector<std::string>& files) {
        for (const std::string& file : files)
            ::unlink(file.c_str());
    }
    std::size_t m_nBlock;
    std::vector<std::string> m_sources, m_stores, m_restored;
    Cost m_bestBackup = kNone, m_bestRestore = kNone;
};

Row rowOf(const std::string& label, const char* direction, const Transfers::Direction& ours, const Cost& base,
          double ratioGoal, bool cpuGoal, std::uint64_t bytes, std::size_t blockSize) {
    return Row{label, direction, ours.best, base, ours.peakKiB, ratioGoal, cpuGoal, bytes, blockSize,
               ours.narrowSessions};
}

// The proxy's least CPU seconds of the 262144-byte rows, plain and over TLS,
// for setting TLS's extra cost beside the cipher's.
struct ProxyCpu {
    double plainBackup = 0, tlsBackup = 0, plainRestore = 0, tlsRestore = 0;
};

// One channel at blockSize: baseline and ours, and ours over TLS when a TLS
// configuration is given, interleaved in every run.
void oneChannelRows(const std::string& dir, const std::string& source, std::uint64_t bytes, std::size_t blockSize,
                    const std::string& config, const std::string& tlsConfig, std::vector<Row>& rows,
                    ProxyCpu* proxyCpu) {
    Baselines baseline(dir, blockSize, source, 1);
    Transfers ours(dir, config, "plain", blockSize, source, 1);
    Transfers tls(dir, tlsConfig, "tls", blockSize, source, 1);
    const bool withTls = !tlsConfig.empty();
    for (int run = 0; run < kRuns; ++run) {
        baseline.timeBackup();
        ours.timeBackup(run);
        if (withTls)
            tls.timeBackup(run);
    }
    for (int run = 0; run < kRuns; ++run) {
        baseline.timeRestore();
        ours.timeRestore();
        if (withTls)
            tls.timeRestore();
    }
    ours.removePieces();
    const std::string block = std::to_string(blockSize);
    rows.push_back(rowOf(block, "backup", ours.backups(), baseline.bestBackup(), 0.9, true, bytes, blockSize));
    rows.push_back(rowOf(block, "restore", ours.restores(), baseline.bestRestore(), 0.9, true, bytes, blockSize));
    if (withTls) {
        tls.removePieces();
        rows.push_back(
            rowOf(block + " TLS", "backup", tls.backups(), ours.backups().best, 0.75, false, bytes, blockSize));
        rows.push_back(
            rowOf(block + " TLS", "restore", tls.restores(), ours.restores().best, 0.75, false, bytes, blockSize));
        if (proxyCpu) {
            proxyCpu->plainBackup = ours.backups().proxyCpuSeconds;
            proxyCpu->tlsBackup = tls.backups().proxyCpuSeconds;
            proxyCpu->plainRestore = ours.restores().proxyCpuSeconds;
            proxyCpu->tlsRestore = tls.restores().proxyCpuSeconds;
        }
    }
}

// Four channels at once, each with a quarter of the bytes, beside four
// baseline pipelines at once; and 64 channels at once, each with a 64th of
// the bytes, beside the four channels. The three alternate in every run.
void manyChannelRows(const std::string& dir, const std::string& quarterSource, const std::string& sixtyFourthSource,
                     std::uint64_t bytes, const std::string& config, std::vector<Row>& rows) {
    const std::size_t blockSize = 262144;
    Baselines baseline(dir, blockSize, quarterSource, 4);
    Transfers four(dir, config, "four", blockSize, quarterSource, 4);
    Transfers many(dir, config, "many", blockSize, sixtyFourthSource, 64);
    for (int run = 0; run < kRuns; ++run) {
        baseline.timeBackup();
        four.timeBackup(run);
        many.timeBackup(run);
    }
    for (int run = 0; run < kRuns; ++run) {
        baseline.timeRestore();
        four.timeRestore();
        many.timeRestore();
    }
    four.removePieces();
    many.removePieces();
    const std::string label = "4x" + std::to_string(blockSize);
    rows.push_back(rowOf(label, "backup", four.backups(), baseline.bestBackup(), 0.8, false, bytes, blockSize));
    rows.push_back(rowOf(label, "restore", four.restores(), baseline.bestRestore(), 0.8, false, bytes, blockSize));
    const std::string manyLabel = "64x" + std::to_string(blockSize);
    rows.push_back(rowOf(manyLabel, "backup", many.backups(), four.backups().best, 0.7, false, bytes, blockSize));
    rows.push_back(rowOf(manyLabel, "restore", many.restores(), four.restores().best, 0.7, false, bytes, blockSize));
}

// CPU seconds of this thread so far.
double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The cipher's own cost: CPU seconds to seal (encrypt and tag) and to open
// (decrypt and check) 1 GiB with AES-256-GCM in 16 KiB records through
// OpenSSL's EVP interface, each record with its own nonce and a 5-byte
// record header as additional data, as TLS does.
struct CipherCost {
    double sealSeconds = 0, openSeconds = 0;
};

CipherCost measureCipher() {
    const std::size_t kRecord = 16384;
    const std::size_t kRecords = (std::size_t(1) << 30) / kRecord;
    std::vector<unsigned char> plain(kRecord, 0x5A), sealed(kRecord + 16), opened(kRecord);
    unsigned char key[32], nonce[12] = {}, tag[16], header[5] = {0x17, 0x03, 0x03, 0x40, 0x11};
    for (std::size_t i = 0; i < sizeof key; ++i)
        key[i] = static_cast<unsigned char>(i * 7 + 1);
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> seal(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free),
        open(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!seal || !open || EVP_EncryptInit_ex(seal.get(), EVP_aes_256_gcm(), nullptr, key, nullptr) != 1 ||
        EVP_DecryptInit_ex(open.get(), EVP_aes_256_gcm(), nullptr, key, nullptr) != 1)
        throw std::runtime_error("AES-256-GCM is not available");
    CipherCost cost;
    int n = 0;
    bool good = true;
    double start = threadCpuSeconds();
    for (std::size_t r = 0; r < kRecords; ++r) {
        std::memcpy(nonce + 4, &r, sizeof r);
        good = good && EVP_EncryptInit_ex(seal.get(), nullptr, nullptr, nullptr, nonce) == 1 &&
               EVP_EncryptUpdate(seal.get(), nullptr, &n, header, sizeof header) == 1 &&
               EVP_EncryptUpdate(seal.get(), sealed.data(), &n, plain.data(), static_cast<int>(kRecord)) == 1 &&
               EVP_EncryptFinal_ex(seal.get(), sealed.data() + n, &n) == 1 &&
               EVP_CIPHER_CTX_ctrl(seal.get(), EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) == 1;
    }
    cost.sealSeconds = threadCpuSeconds() - start;
    // The last record sealed is opened over and over, so every check passes.
    start = threadCpuSeconds();
    for (std::size_t r = 0; r < kRecords; ++r) {
        good = good && EVP_DecryptInit_ex(open.get(), nullptr, nullptr, nullptr, nonce) == 1 &&
               EVP_DecryptUpdate(open.get(), nullptr, &n, header, sizeof header) == 1 &&
               EVP_DecryptUpdate(open.get(), opened.data(), &n, sealed.data(), static_cast<int>(kRecord)) == 1 &&
               EVP_CIPHER_CTX_ctrl(open.get(), EVP_CTRL_GCM_SET_TAG, sizeof tag, tag) == 1 &&
               EVP_DecryptFinal_ex(open.get(), opened.data() + n, &n) == 1;
    }
    cost.openSeconds = threadCpuSeconds() - start;
    if (!good || opened != plain)
        throw std::runtime_error("AES-256-GCM round trip failed");
    return cost;
}

}  // namespace

#ifdef VQK_INPROCESS_LIBRARY
// The in-process library (the Windows library's processor, built natively)
// beside the proxy-based one in the same run: host program -> library ->
// stand-in, without the pipe and the proxy. Runs of the two alternate, so
// both meet the same machine; each figure is the best of kRuns.
void compareInProcess(const std::string& source, const std::string& config, const std::string& dir,
                      std::uint64_t bytes) {
    struct Path {
        const char* name;
        std::vector<std::string> library;
        std::string piece;
        Cost backup = kNone, restore = kNone;
    };
    Path paths[] = {{"proxy", {}, "bench_proxy_path"},
                    {"in-process", {"--library", VQK_INPROCESS_LIBRARY}, "bench_inprocess_path"}};
    const std::string block = "262144";
    const std::string restored = dir + "/restored_path";
    for (int run = 0; run < kRuns; ++run) {
        for (Path& path : paths) {
            std::vector<std::string> args = path.library;
            if (run > 0) {
                args.insert(args.end(), {"remove", path.piece});
                runHost(args, config);
                args = path.library;
            }
            args.insert(args.end(), {"--block-size", block, "--progress-ms", "86400000", "backup", source, path.piece});
            keepBest(path.backup, measure([&] { return runHost(args, config).seconds; }));
        }
    }
    for (int run = 0; run < kRuns; ++run) {
        for (Path& path : paths) {
            ::unlink(restored.c_str());
            std::vector<std::string> args = path.library;
            args.insert(args.end(), {"--block-size", block, "--progress-ms", "86400000", "restore", path.piece, restored});
            keepBest(path.restore, measure([&] { return runHost(args, config).seconds; }));
            if (!sameFiles(source, restored))
                throw std::runtime_error(std::string(path.name) + ": restored data differs from the source");
        }
    }
    ::unlink(restored.c_str());
    const double mb = static_cast<double>(bytes) / 1e6;
    const double gib = static_cast<double>(bytes) / static_cast<double>(1ull << 30);
    std::printf("\nproxy path beside the in-process library (262144-byte blocks)\n");
    std::printf("%-8s %14s %16s %7s %16s %18s\n", "dir", "proxy MB/s", "in-process MB/s", "ratio",
                "proxy CPU s/GiB", "in-process CPU s/GiB");
    bool faster = true;
    for (int direction = 0; direction < 2; ++direction) {
        const Cost& proxy = direction == 0 ? paths[0].backup : paths[0].restore;
        const Cost& inProcess = direction == 0 ? paths[1].backup : paths[1].restore;
        std::printf("%-8s %14.1f %16.1f %7.2f %16.2f %18.2f\n", direction == 0 ? "backup" : "restore",
                    mb / proxy.seconds, mb / inProcess.seconds, proxy.seconds / inProcess.seconds,
                    proxy.cpuSeconds / gib, inProcess.cpuSeconds / gib);
        faster = faster && inProcess.seconds < proxy.seconds;
    }
    std::printf("goal: in-process faster than the proxy path in both directions: %s\n", faster ? "met" : "NOT met");
}
#endif

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    // Row groups to run; all by default.
    const char* const kGroups[] = {"256k", "1m", "many", "in-process"};
    std::vector<std::string> groups(argv + std::min(argc, 2), argv + argc);
    const bool groupsKnown = std::all_of(groups.begin(), groups.end(), [&](const std::string& g) {
        return std::find(std::begin(kGroups), std::end(kGroups), g) != std::end(kGroups);
    });
    if (mib < 4 || !groupsKnown) {
        std::fprintf(stderr, "usage: %s [MiB [256k] [1m] [many] [in-process]]   (at least 4 MiB; all rows by default)\n",
                     argv[0]);
        return 1;
    }
    const auto wanted = [&](const char* group) {
        return groups.empty() || std::find(groups.begin(), groups.end(), group) != groups.end();
    };
    // Proxies that outlive their host programs are reparented here, so their
    // CPU time is counted with the rest.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::uint64_t bytes = mib << 20;
    const std::uint64_t quarter = bytes / 4;
    const std::uint64_t sixtyFourth = bytes / 64;
    char pattern[] = "/tmp/vqk-e2e-bench-XXXXXX";
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp ? std::string(tmp) + "/vqk-e2e-bench-XXXXXX" : pattern;
    std::vector<char> dirName(base.begin(), base.end());
    dirName.push_back('\0');
    if (!::mkdtemp(dirName.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = dirName.data();
    int result = 0;
    try {
        const CipherCost cipher = measureCipher();
        const std::string source = dir + "/source";
        const std::string quarterSource = dir + "/source_quarter";
        const std::string sixtyFourthSource = dir + "/source_64th";
        writeSource(source, bytes);
        writeSource(quarterSource, quarter);
        writeSource(sixtyFourthSource, sixtyFourth);
        const transport_testing::CTestPki pki = transport_testing::generateTestPki(dir);
        Relay relay(dir, pki.trusted);
        const std::string config = dir + "/sbt.conf";
        std::ofstream(config) << "KV-Relay: http://127.0.0.1:" << relay.port()
                              << "\nUser: bench\nPassword: secret\nBackup Set: BENCH\n";
        const std::string tlsConfig = dir + "/sbt_tls.conf";
        std::ofstream(tlsConfig) << "KV-Relay: https://127.0.0.1:" << relay.tlsPort() << "\nCA File: " << pki.caFile
                                 << "\nUser: bench\nPassword: secret\nBackup Set: BENCH\n";

        std::vector<Row> rows;
        ProxyCpu proxyCpu;
        if (wanted("256k"))
            oneChannelRows(dir, source, bytes, 262144, config, tlsConfig, rows, &proxyCpu);
        if (wanted("1m"))
            oneChannelRows(dir, source, bytes, std::size_t(1) << 20, config, std::string(), rows, nullptr);
        if (wanted("many"))
            manyChannelRows(dir, quarterSource, sixtyFourthSource, quarter * 4, config, rows);

        std::printf("end-to-end transfer of %llu MiB: host program -> library -> proxy -> KV-Relay stand-in; "
                    "best of %d runs\n",
                    static_cast<unsigned long long>(mib), kRuns);
        std::printf("(4x: four channels at once, %llu MiB each, beside four baselines at once; 64x: 64 channels at "
                    "once, %.2f MiB each, beside our four channels of the same runs; TLS: beside our plain row of the "
                    "same runs)\n",
                    static_cast<unsigned long long>(mib / 4), static_cast<double>(sixtyFourth) / (1 << 20));
        std::printf("(cs/blk: context switches per block of the processes that do the transfer; narrow: the most "
                    "sessions of one run whose pipes all stayed below %d KiB, read from outside, as the proxy does "
                    "not report a pipe it could not widen)\n",
                    kWidePipeBytes / 1024);
        std::printf("%-14s %-8s %10s %10s %6s %6s %9s %9s %9s %5s %4s %7s %7s %5s %4s %6s\n", "block", "dir",
                    "ours MB/s", "ref MB/s", "ratio", "goal", "proxy MiB", "ours CPU", "ref CPU", "cpu x", "met",
                    "cs/blk", "ref cs", "goal", "met", "narrow");
        bool allMet = true, switchesMet = true;
        for (const Row& row : rows) {
            const double mb = static_cast<double>(row.bytes) / 1e6;
            const double gib = static_cast<double>(row.bytes) / static_cast<double>(1ull << 30);
            const double blocks = std::ceil(static_cast<double>(row.bytes) / static_cast<double>(row.blockSize));
            const double ratio = row.base.seconds / row.ours.seconds;
            const double cpuFactor = row.ours.cpuSeconds / row.base.cpuSeconds;
            const bool met = ratio >= row.ratioGoal && (!row.cpuGoal || cpuFactor <= kCpuGoal) &&
                             row.peakKiB < 64 * 1024;
            const bool backup = std::strcmp(row.direction, "backup") == 0;
            const double switchGoal = backup ? kBackupSwitchGoal : kRestoreSwitchGoal;
            const bool fewSwitches = row.ours.switches / blocks <= switchGoal;
            allMet = allMet && met;
            switchesMet = switchesMet && fewSwitches;
            std::printf("%-14s %-8s %10.1f %10.1f %6.2f %6.2f %9.1f %9.2f %9.2f %5.2f %4s %7.2f %7.2f %5.0f %4s %6d\n",
                        row.label.c_str(), row.direction, mb / row.ours.seconds, mb / row.base.seconds, ratio,
                        row.ratioGoal, static_cast<double>(row.peakKiB) / 1024.0, row.ours.cpuSeconds / gib,
                        row.base.cpuSeconds / gib, cpuFactor, met ? "yes" : "NO", row.ours.switches / blocks,
                        row.base.switches / blocks, switchGoal, fewSwitches ? "yes" : "NO", row.narrowSessions);
        }
        std::printf("goals: one channel >= %.2f of the baseline with CPU/GiB <= %.1f times its; four channels >= "
                    "%.2f; 64 channels >= %.2f of four; TLS >= %.2f of plain; proxy peak < 64 MiB: %s\n",
                    0.9, kCpuGoal, 0.8, 0.7, 0.75, allMet ? "all met" : "NOT all met");
        std::printf("goal: at most %.0f context switches per backup block and %.0f per restore block: %s\n",
                    kBackupSwitchGoal, kRestoreSwitchGoal, switchesMet ? "met" : "NOT met");

        // TLS's extra cost in the proxy beside the cipher's own.
        const double oneGiB = static_cast<double>(1ull << 30);
        std::printf("\ncipher's own cost, AES-256-GCM over 1 GiB in 16 KiB records (OpenSSL EVP, this process): "
                    "seal %.2f s, open %.2f s\n",
                    cipher.sealSeconds, cipher.openSeconds);
        if (wanted("256k")) {
            const double gib = static_cast<double>(bytes) / oneGiB;
            const double backupExtra = (proxyCpu.tlsBackup - proxyCpu.plainBackup) / gib;
            const double restoreExtra = (proxyCpu.tlsRestore - proxyCpu.plainRestore) / gib;
            const double kTlsGoal = 1.3;
            const double backupRatio = backupExtra / cipher.sealSeconds;
            const double restoreRatio = restoreExtra / cipher.openSeconds;
            std::printf("proxy CPU per GiB, 262144-byte blocks: backup %.2f s plain, %.2f s TLS: +%.2f s = %.2f x seal; "
                        "restore %.2f s plain, %.2f s TLS: +%.2f s = %.2f x open\n",
                        proxyCpu.plainBackup / gib, proxyCpu.tlsBackup / gib, backupExtra, backupRatio,
                        proxyCpu.plainRestore / gib, proxyCpu.tlsRestore / gib, restoreExtra, restoreRatio);
            std::printf("goal: the proxy's extra CPU over TLS at most %.1f x the cipher's own cost: %s\n", kTlsGoal,
                        backupRatio <= kTlsGoal && restoreRatio <= kTlsGoal ? "met" : "NOT met");
        }
#ifdef VQK_INPROCESS_LIBRARY
        if (wanted("in-process"))
            compareInProcess(source, config, dir, bytes);
#endif
    } catch (const std::exception& e) {
        std::fprintf(stderr, "end_to_end_bench: %s\n", e.what());
        const std::string relayOutput = procText(dir + "/relay.out");
        if (!relayOutput.empty())
            std::fprintf(stderr, "kvrelay_sim said:\n%s", relayOutput.c_str());
        result = 1;
    }
    const std::string cleanup = "rm -rf '" + dir + "'";
    if (std::system(cleanup.c_str()) != 0)
        std::fprintf(stderr, "end_to_end_bench: could not remove %s\n", dir.c_str());
    return result;
}
