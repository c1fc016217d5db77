// End-to-end throughput: backs a piece up and restores it through the host
// program, the SBT library, the proxy program and the KV-Relay stand-in on
// loopback, with 262144-byte and 1 MiB blocks, and prints MB/s for each
// direction and the proxy's peak resident memory. The baseline, measured in
// the same run, moves the same bytes through the same process shape without
// our protocol: a reader process writes the file into a pipe, a relay process
// copies the pipe to a loopback socket, a receiver process writes the store
// file; and back the other way.
//
// Every figure is the best of five runs, the proxy's memory the peak of all.
// Beside the rates it prints the CPU time the whole machine spent per GiB
// (all processes, the KV-Relay stand-in included), which varies far less
// from run to run on a shared machine than the elapsed time does.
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
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

typedef std::chrono::steady_clock Clock;

// Each figure is the best of this many runs.
const int kRuns = 5;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds the machine has been busy since boot (user, nice, system, irq
// and softirq time of all CPUs).
double busyCpuSeconds() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
    stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
    return static_cast<double>(user + nice + system + irq + softirq) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Elapsed and machine-wide CPU time of one transfer.
struct Cost {
    double seconds;
    double cpuSeconds;
};

// Runs a transfer and measures it.
template <typename Transfer>
Cost measure(Transfer transfer) {
    const double cpuBefore = busyCpuSeconds();
    const double seconds = transfer();
    return Cost{seconds, busyCpuSeconds() - cpuBefore};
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

// The baseline of one direction: file -> pipe -> relay -> socket -> file,
// three processes, blockSize chunks. Returns the seconds taken.
double baselineTransfer(const std::string& from, const std::string& to, std::size_t blockSize) {
    unsigned short port = 0;
    const int listener = listenLoopback(port);
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        fail("pipe");
    const Clock::time_point start = Clock::now();
    const pid_t receiver = spawn([&] {
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        const int socket = ::accept(listener, nullptr, nullptr);
        const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        return socket < 0 || out < 0 ? 1 : copyStream(socket, out, blockSize) | (::close(out) != 0);
    });
    const pid_t relay = spawn([&] {
        ::close(pipeEnds[1]);
        const int socket = connectLoopback(port);
        return socket < 0 ? 1 : copyStream(pipeEnds[0], socket, blockSize);
    });
    const pid_t reader = spawn([&] {
        ::close(pipeEnds[0]);
        const int in = ::open(from.c_str(), O_RDONLY);
        return in < 0 ? 1 : copyStream(in, pipeEnds[1], blockSize);
    });
    ::close(listener);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    const int failures = waitExit(reader) + waitExit(relay) + waitExit(receiver);
    const double seconds = secondsSince(start);
    if (failures != 0)
        throw std::runtime_error("baseline transfer failed");
    return seconds;
}

// Peak resident memory (VmHWM, KiB) of the proxy started by the host process,
// polled while the host runs.
class ProxyMemoryWatch {
public:
    explicit ProxyMemoryWatch(pid_t host) : m_host(host) {}
    void poll() {
        if (m_proxy <= 0)
            m_proxy = findChild();
        if (m_proxy > 0) {
            const long peak = readHwm(m_proxy);
            if (peak > m_nPeakKiB)
                m_nPeakKiB = peak;
        }
    }
    long peakKiB() const { return m_nPeakKiB; }

private:
    pid_t findChild() const {
        DIR* proc = ::opendir("/proc");
        pid_t found = -1;
        while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0)
                continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const std::size_t close = text.rfind(')');
            if (close == std::string::npos || text.find("(vqk_ora_sbt_pro") == std::string::npos)
                continue;
            int parent = 0;
            char state = 0;
            if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == m_host) {
                found = pid;
                break;
            }
        }
        if (proc)
            ::closedir(proc);
        return found;
    }
    static long readHwm(pid_t pid) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.compare(0, 6, "VmHWM:") == 0)
                return std::atol(line.c_str() + 6);
        return 0;
    }

    pid_t m_host;
    pid_t m_proxy = -1;
    long m_nPeakKiB = 0;
};

// Runs the host program with args; returns the seconds taken and the proxy's
// peak resident memory in KiB.
double runHost(const std::vector<std::string>& args, const std::string& config, long& proxyPeakKiB) {
    const Clock::time_point start = Clock::now();
    const pid_t host = ::fork();
    if (host < 0)
        fail("fork");
    if (host == 0) {
        ::setenv("CONNECT_INFO", config.c_str(), 1);
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(VQK_HOST_PROGRAM));
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(VQK_HOST_PROGRAM, argv.data());
        ::_exit(127);
    }
    ProxyMemoryWatch watch(host);
    int status = 0;
    for (;;) {
        watch.poll();
        const pid_t done = ::waitpid(host, &status, WNOHANG);
        if (done == host)
            break;
        ::usleep(10000);
    }
    const double seconds = secondsSince(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("vqk_host failed");
    proxyPeakKiB = watch.peakKiB();
    return seconds;
}

// The KV-Relay stand-in on a free port with a fresh store in dir.
class Relay {
public:
    explicit Relay(const std::string& dir) {
        std::ofstream(dir + "/users.conf") << "user bench secret\nset 1 BENCH\ngrant bench 1\n";
        const std::string out = dir + "/relay.out";
        m_pid = ::fork();
        if (m_pid == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            const std::string store = dir + "/store";
            const std::string users = dir + "/users.conf";
            ::execl(KVRELAY_SIM_PATH, KVRELAY_SIM_PATH, "--store", store.c_str(), "--users", users.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 500 && m_nPort == 0; ++i) {
            ::usleep(10000);
            std::ifstream in(out);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const std::size_t at = text.find("stream port ");
            if (at != std::string::npos && text.find("ready\n") != std::string::npos)
                m_nPort = std::atoi(text.c_str() + at + 12);
        }
        if (m_nPort == 0)
            throw std::runtime_error("kvrelay_sim did not start");
    }
    ~Relay() {
        ::kill(m_pid, SIGTERM);
        waitExit(m_pid);
    }
    int port() const { return m_nPort; }

private:
    pid_t m_pid = -1;
    int m_nPort = 0;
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
    if (mib == 0) {
        std::fprintf(stderr, "usage: %s [MiB]\n", argv[0]);
        return 1;
    }
    const std::uint64_t bytes = mib << 20;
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
        writeSource(source, bytes);
        Relay relay(dir);
        const std::string config = dir + "/sbt.conf";
        std::ofstream(config) << "KV-Relay: http://127.0.0.1:" << relay.port()
                              << "\nUser: bench\nPassword: secret\nBackup Set: BENCH\n";
        std::printf("end-to-end transfer of %llu MiB: host program -> library -> proxy -> KV-Relay stand-in\n",
                    static_cast<unsigned long long>(mib));
        std::printf("%-9s %-8s %12s %12s %7s %16s %14s %14s\n", "block", "dir", "ours MB/s", "base MB/s", "ratio",
                    "proxy peak MiB", "ours CPU s/GiB", "base CPU s/GiB");
        long worstPeakKiB = 0;
        double worstRatio = 1e9;
        for (std::size_t blockSize : {std::size_t(262144), std::size_t(1) << 20}) {
            const std::string block = std::to_string(blockSize);
            const std::string piece = "bench_" + block;
            const std::string restored = dir + "/restored";
            const std::string store = dir + "/baseline_store";
            const std::string baselineRestored = dir + "/baseline_restored";

            // Best of kRuns for every figure: the machine may be shared. Each
            // side writes into memory it has freed itself just before: the
            // baseline removes its store file and its restored file, we
            // remove our piece of the previous run (the last one stays for
            // the restores) and our restored file. On a virtual machine a
            // page-cache write into memory the guest has not used lately, or
            // that was freed in pieces of another size, runs several times
            // slower, whoever makes it.
            const Cost none{1e30, 1e30};
            Cost baseBackup = none, ourBackup = none, baseRestore = none, ourRestore = none;
            long backupPeak = 0, restorePeak = 0;
            long ignored = 0;
            for (int run = 0; run < kRuns; ++run) {
                ::unlink(store.c_str());
                keepBest(baseBackup, measure([&] { return baselineTransfer(source, store, blockSize); }));
                if (run > 0)
                    runHost({"remove", piece}, config, ignored);
                long peak = 0;
                keepBest(ourBackup, measure([&] {
                             return runHost({"--block-size", block, "--progress-ms", "86400000", "backup", source, piece},
                                            config, peak);
                         }));
                backupPeak = std::max(backupPeak, peak);
            }
            for (int run = 0; run < kRuns; ++run) {
                ::unlink(baselineRestored.c_str());
                keepBest(baseRestore, measure([&] { return baselineTransfer(store, baselineRestored, blockSize); }));
                ::unlink(restored.c_str());
                long peak = 0;
                keepBest(ourRestore, measure([&] {
                             return runHost({"--block-size", block, "--progress-ms", "86400000", "restore", piece,
                                             restored},
                                            config, peak);
                         }));
                restorePeak = std::max(restorePeak, peak);
                if (!sameFiles(source, restored))
                    throw std::runtime_error("restored data differs from the source");
            }
            ::unlink(restored.c_str());
            ::unlink(baselineRestored.c_str());
            ::unlink(store.c_str());
            runHost({"remove", piece}, config, ignored);

            const double mb = static_cast<double>(bytes) / 1e6;
            const double gib = static_cast<double>(bytes) / static_cast<double>(1ull << 30);
            struct Row {
                const char* direction;
                Cost ours, base;
                long peakKiB;
            };
            for (const Row& row : {Row{"backup", ourBackup, baseBackup, backupPeak},
                                   Row{"restore", ourRestore, baseRestore, restorePeak}}) {
                const double ratio = row.base.seconds / row.ours.seconds;
                std::printf("%-9zu %-8s %12.1f %12.1f %7.2f %16.1f %14.2f %14.2f\n", blockSize, row.direction,
                            mb / row.ours.seconds, mb / row.base.seconds, ratio,
                            static_cast<double>(row.peakKiB) / 1024.0, row.ours.cpuSeconds / gib,
                            row.base.cpuSeconds / gib);
                worstRatio = std::min(worstRatio, ratio);
                worstPeakKiB = std::max(worstPeakKiB, row.peakKiB);
            }
        }
        std::printf("goals: each direction >= 0.80 of the baseline (worst %.2f: %s); proxy peak < 64 MiB (%.1f MiB: %s)\n",
                    worstRatio, worstRatio >= 0.8 ? "met" : "NOT met", static_cast<double>(worstPeakKiB) / 1024.0,
                    worstPeakKiB < 64 * 1024 ? "met" : "NOT met");
#ifdef VQK_INPROCESS_LIBRARY
        compareInProcess(source, config, dir, bytes);
#endif
    } catch (const std::exception& e) {
        std::fprintf(stderr, "end_to_end_bench: %s\n", e.what());
        result = 1;
    }
    const std::string cleanup = "rm -rf '" + dir + "'";
    if (std::system(cleanup.c_str()) != 0)
        std::fprintf(stderr, "end_to_end_bench: could not remove %s\n", dir.c_str());
    return result;
}
