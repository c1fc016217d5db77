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
//   - 262144-byte blocks over the stand-in's TLS port, beside the plain row
//     measured in the same runs.
//
// Every figure is the best of five runs, the proxy's memory the peak of all.
// Beside the rates it prints the CPU time per GiB of the processes that do
// the transfer (ours: host programs, proxies and the stand-in; the
// baseline's: its three processes), which varies far less from run to run
// on a shared machine than the elapsed time does.
//
// usage: end_to_end_bench [MiB]   (default 1024)
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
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
#include <unistd.h>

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

// CPU seconds of every descendant waited for so far. This program is a
// child subreaper, so a proxy that outlives its host is waited for here.
double childrenCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Elapsed time and CPU time of the transfer's processes.
struct Cost {
    double seconds;
    double cpuSeconds;
};

// The stand-in serves many transfers; its CPU time is taken around each.
pid_t g_relayPid = -1;

// Runs a transfer and measures it; the transfer waits for every process it
// starts.
template <typename Transfer>
Cost measure(Transfer transfer) {
    const double cpuBefore = childrenCpuSeconds() + processCpuSeconds(g_relayPid);
    const double seconds = transfer();
    return Cost{seconds, childrenCpuSeconds() + processCpuSeconds(g_relayPid) - cpuBefore};
}

// Keeps the best elapsed time and the least CPU time seen.
void keepBest(Cost& best, const Cost& run) {
    best.seconds = std::min(best.seconds, run.seconds);
    best.cpuSeconds = std::min(best.cpuSeconds, run.cpuSeconds);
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

// The proxies (by command name) whose parent is `parent`.
std::vector<pid_t> proxiesOf(pid_t parent) {
    std::vector<pid_t> found;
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
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            found.push_back(pid);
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

// Runs host programs at once, one per argument list, all with the same
// configuration; returns the seconds until all are done and the peak resident
// memory of their proxies in KiB. Waits for the proxies too (they are
// reparented here when they outlive their hosts), so their CPU time is
// counted.
double runHosts(const std::vector<std::vector<std::string>>& argLists, const std::string& config,
                long& proxyPeakKiB) {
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
    std::vector<pid_t> proxies;
    proxyPeakKiB = 0;
    std::size_t running = hosts.size();
    bool failed = false;
    while (running > 0) {
        for (pid_t& host : hosts) {
            if (host < 0)
                continue;
            for (pid_t proxy : proxiesOf(host))
                if (std::find(proxies.begin(), proxies.end(), proxy) == proxies.end())
                    proxies.push_back(proxy);
            int status = 0;
            if (::waitpid(host, &status, WNOHANG) == host) {
                failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
                host = -1;
                --running;
            }
        }
        for (pid_t proxy : proxies)
            proxyPeakKiB = std::max(proxyPeakKiB, residentPeakKiB(proxy));
        if (running > 0)
            ::usleep(10000);
    }
    // A proxy its host did not wait for now belongs to this process.
    for (pid_t proxy : proxiesOf(::getpid()))
        waitExit(proxy);
    const double seconds = secondsSince(start);
    if (failed)
        throw std::runtime_error("vqk_host failed");
    return seconds;
}

double runHost(const std::vector<std::string>& args, const std::string& config, long& proxyPeakKiB) {
    return runHosts({args}, config, proxyPeakKiB);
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

// One line of the table: ours beside a reference (the baseline, or our plain
// row for TLS) and the goal its ratio must meet.
struct Row {
    std::string label;
    const char* direction;
    Cost ours, base;
    long peakKiB;
    double ratioGoal;
    bool cpuGoal;  // also: our CPU per GiB at most 1.2 times the reference's
    std::uint64_t bytes;
};

const double kCpuGoal = 1.2;

const Cost kNone{1e30, 1e30};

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
        long ignored = 0;
        for (const std::string& piece : m_pieces)
            runHost({"remove", piece}, m_sConfig, ignored);
    }
    double backup(long& peakKiB) {
        std::vector<std::vector<std::string>> args;
        for (const std::string& piece : m_pieces)
            args.push_back({"--block-size", m_sBlock, "--progress-ms", "86400000", "backup", m_sSource, piece});
        return runHosts(args, m_sConfig, peakKiB);
    }
    void dropRestored() {
        for (const std::string& file : m_restored)
            ::unlink(file.c_str());
    }
    double restore(long& peakKiB) {
        dropRestored();
        std::vector<std::vector<std::string>> args;
        for (std::size_t i = 0; i < m_pieces.size(); ++i)
            args.push_back(
                {"--block-size", m_sBlock, "--progress-ms", "86400000", "restore", m_pieces[i], m_restored[i]});
        return runHosts(args, m_sConfig, peakKiB);
    }
    void checkRestored() const {
        for (const std::string& file : m_restored)
            if (!sameFiles(m_sSource, file))
                throw std::runtime_error("restored data differs from the source");
    }

    // One timed backup (after removing the pieces of the run before) and one
    // timed, checked restore; the best of each is kept with the proxies'
    // largest peak.
    void timeBackup(int run) {
        if (run > 0)
            removePieces();
        long peak = 0;
        keepBest(m_bestBackup, measure([&] { return backup(peak); }));
        m_nBackupPeakKiB = std::max(m_nBackupPeakKiB, peak);
    }
    void timeRestore() {
        long peak = 0;
        keepBest(m_bestRestore, measure([&] { return restore(peak); }));
        m_nRestorePeakKiB = std::max(m_nRestorePeakKiB, peak);
        checkRestored();
        dropRestored();
    }
    const Cost& bestBackup() const { return m_bestBackup; }
    const Cost& bestRestore() const { return m_bestRestore; }
    long backupPeakKiB() const { return m_nBackupPeakKiB; }
    long restorePeakKiB() const { return m_nRestorePeakKiB; }

private:
    std::string m_sConfig, m_sBlock, m_sSource;
    std::vector<std::string> m_pieces, m_restored;
    Cost m_bestBackup = kNone, m_bestRestore = kNone;
    long m_nBackupPeakKiB = 0, m_nRestorePeakKiB = 0;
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

// One channel at blockSize: baseline and ours, and ours over TLS when a TLS
// configuration is given, interleaved in every run.
void oneChannelRows(const std::string& dir, const std::string& source, std::uint64_t bytes, std::size_t blockSize,
                    const std::string& config, const std::string& tlsConfig, std::vector<Row>& rows) {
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
    rows.push_back(Row{block, "backup", ours.bestBackup(), baseline.bestBackup(), ours.backupPeakKiB(), 0.9, true,
                       bytes});
    rows.push_back(Row{block, "restore", ours.bestRestore(), baseline.bestRestore(), ours.restorePeakKiB(), 0.9,
                       true, bytes});
    if (withTls) {
        tls.removePieces();
        rows.push_back(Row{block + " TLS", "backup", tls.bestBackup(), ours.bestBackup(), tls.backupPeakKiB(), 0.75,
                           false, bytes});
        rows.push_back(Row{block + " TLS", "restore", tls.bestRestore(), ours.bestRestore(), tls.restorePeakKiB(),
                           0.75, false, bytes});
    }
}

// Four channels at once, each with a quarter of the bytes, beside four
// baseline pipelines at once.
void fourChannelRows(const std::string& dir, const std::string& quarterSource, std::uint64_t bytes,
                     const std::string& config, std::vector<Row>& rows) {
    const std::size_t blockSize = 262144;
    const int channels = 4;
    Baselines baseline(dir, blockSize, quarterSource, channels);
    Transfers ours(dir, config, "four", blockSize, quarterSource, channels);
    for (int run = 0; run < kRuns; ++run) {
        baseline.timeBackup();
        ours.timeBackup(run);
    }
    for (int run = 0; run < kRuns; ++run) {
        baseline.timeRestore();
        ours.timeRestore();
    }
    ours.removePieces();
    const std::string label = "4x" + std::to_string(blockSize);
    rows.push_back(Row{label, "backup", ours.bestBackup(), baseline.bestBackup(), ours.backupPeakKiB(), 0.8, false,
                       bytes});
    rows.push_back(Row{label, "restore", ours.bestRestore(), baseline.bestRestore(), ours.restorePeakKiB(), 0.8,
                       false, bytes});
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
        Cost backup{1e30, 1e30}, restore{1e30, 1e30};
    };
    Path paths[] = {{"proxy", {}, "bench_proxy_path"},
                    {"in-process", {"--library", VQK_INPROCESS_LIBRARY}, "bench_inprocess_path"}};
    const std::string block = "262144";
    const std::string restored = dir + "/restored_path";
    long ignored = 0;
    for (int run = 0; run < kRuns; ++run) {
        for (Path& path : paths) {
            std::vector<std::string> args = path.library;
            if (run > 0) {
                args.insert(args.end(), {"remove", path.piece});
                runHost(args, config, ignored);
                args = path.library;
            }
            args.insert(args.end(), {"--block-size", block, "--progress-ms", "86400000", "backup", source, path.piece});
            keepBest(path.backup, measure([&] { return runHost(args, config, ignored); }));
        }
    }
    for (int run = 0; run < kRuns; ++run) {
        for (Path& path : paths) {
            ::unlink(restored.c_str());
            std::vector<std::string> args = path.library;
            args.insert(args.end(), {"--block-size", block, "--progress-ms", "86400000", "restore", path.piece, restored});
            keepBest(path.restore, measure([&] { return runHost(args, config, ignored); }));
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
    if (mib < 4) {
        std::fprintf(stderr, "usage: %s [MiB]   (at least 4)\n", argv[0]);
        return 1;
    }
    // Proxies that outlive their host programs are reparented here, so their
    // CPU time is counted with the rest.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::uint64_t bytes = mib << 20;
    const std::uint64_t quarter = bytes / 4;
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
        const std::string source = dir + "/source";
        const std::string quarterSource = dir + "/source_quarter";
        writeSource(source, bytes);
        writeSource(quarterSource, quarter);
        const transport_testing::CTestPki pki = transport_testing::generateTestPki(dir);
        Relay relay(dir, pki.trusted);
        const std::string config = dir + "/sbt.conf";
        std::ofstream(config) << "KV-Relay: http://127.0.0.1:" << relay.port()
                              << "\nUser: bench\nPassword: secret\nBackup Set: BENCH\n";
        const std::string tlsConfig = dir + "/sbt_tls.conf";
        std::ofstream(tlsConfig) << "KV-Relay: https://127.0.0.1:" << relay.tlsPort() << "\nCA File: " << pki.caFile
                                 << "\nUser: bench\nPassword: secret\nBackup Set: BENCH\n";

        std::vector<Row> rows;
        oneChannelRows(dir, source, bytes, 262144, config, tlsConfig, rows);
        oneChannelRows(dir, source, bytes, std::size_t(1) << 20, config, std::string(), rows);
        fourChannelRows(dir, quarterSource, quarter * 4, config, rows);

        std::printf("end-to-end transfer of %llu MiB: host program -> library -> proxy -> KV-Relay stand-in; "
                    "best of %d runs\n",
                    static_cast<unsigned long long>(mib), kRuns);
        std::printf("(4x: four channels at once, %llu MiB each, beside four baselines at once; TLS: beside our "
                    "plain row of the same runs)\n",
                    static_cast<unsigned long long>(mib / 4));
        std::printf("%-14s %-8s %10s %10s %6s %6s %9s %9s %9s %5s %4s\n", "block", "dir", "ours MB/s", "ref MB/s",
                    "ratio", "goal", "proxy MiB", "ours CPU", "ref CPU", "cpu x", "met");
        bool allMet = true;
        for (const Row& row : rows) {
            const double mb = static_cast<double>(row.bytes) / 1e6;
            const double gib = static_cast<double>(row.bytes) / static_cast<double>(1ull << 30);
            const double ratio = row.base.seconds / row.ours.seconds;
            const double cpuFactor = row.ours.cpuSeconds / row.base.cpuSeconds;
            const bool met = ratio >= row.ratioGoal && (!row.cpuGoal || cpuFactor <= kCpuGoal) &&
                             row.peakKiB < 64 * 1024;
            allMet = allMet && met;
            std::printf("%-14s %-8s %10.1f %10.1f %6.2f %6.2f %9.1f %9.2f %9.2f %5.2f %4s\n", row.label.c_str(),
                        row.direction, mb / row.ours.seconds, mb / row.base.seconds, ratio, row.ratioGoal,
                        static_cast<double>(row.peakKiB) / 1024.0, row.ours.cpuSeconds / gib,
                        row.base.cpuSeconds / gib, cpuFactor, met ? "yes" : "NO");
        }
        std::printf("goals: one channel >= %.2f of the baseline with CPU/GiB <= %.1f times its; four channels >= "
                    "%.2f; TLS >= %.2f of plain; proxy peak < 64 MiB: %s\n",
                    0.9, kCpuGoal, 0.8, 0.75, allMet ? "all met" : "NOT all met");
#ifdef VQK_INPROCESS_LIBRARY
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
