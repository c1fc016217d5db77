// Throughput of the KV-Relay stand-in. A small client of its own (blocking
// sockets, frames built here, bodies by the serializer) pushes N bytes of
// pipelined 262144-byte SendMoreData calls into one committed piece and reads
// it back with five ReceiveMore calls in flight, checking every frame's and
// the piece's CRC-32. Each direction is compared with what any store must do,
// measured in the same round: read a loopback socket into a file (backup),
// and read the file into a loopback socket (restore). Three rounds.
//
// usage: kvrelay_sim_bench [MiB]   (default 1024)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "big_endian_data_encode.h"
#include "binary_chunks.h"
#include "crc32.h"
#include "hessian_serialize.h"
#include "stream/frame_format.h"

namespace {

namespace fmt = frame_format;

// One block is a quarter of a MiB. Sizes given in whole MiB are therefore exact multiples of it,
// which both the sender loop of the backup baseline and the call count in backupSeconds depend on.
const std::size_t kBlock = 262144;
const int kSendWindow = 16;    // frames a client keeps queued, like the stream transport
const int kReceiveWindow = 5;  // ReceiveMore calls in flight, like the commander

// Uses the steady clock, so an adjustment of the system time during a run cannot distort an
// interval.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Counts the calling thread only. The baselines call it on the store side, so the CPU time of
// their client thread stays out of the figure.
double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// User and system CPU seconds a process has used so far.
double processCpuSeconds(pid_t pid) {
    // The result has the resolution of one clock tick, and any failure to open or parse the file
    // gives 0 instead of an exception. A caller takes the difference of two readings to get the
    // cost of a phase.
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f)
        return 0;
    char text[1024];
    // One byte is held back for the terminator, because the text is searched and scanned as a C
    // string below.
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    // Fields 14 and 15 (utime, stime) follow the command name in parentheses.
    const char* p = std::strrchr(text, ')');
    unsigned long long utime = 0, stime = 0;
    // The last ')' is searched for because the command name may itself contain spaces or
    // parentheses. p + 2 skips ") " and lands on field 3, the state letter; the eleven suppressed
    // conversions consume fields 3 to 13, so the two stored values are fields 14 and 15.
    if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return 0;
    // Both values are in clock ticks: at 100 ticks per second, utime 250 and stime 50 give 3.0
    // seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Passing an earlier result as crc continues the checksum over further bytes, so a CRC can be
// built from pieces that are not adjacent in memory. A new checksum starts from 0.
std::uint32_t crcOf(std::uint32_t crc, const void* data, std::size_t size) { return CCrc32::update(crc, data, size); }

// ---- blocking socket helpers ----------------------------------------------

void writeAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; without it SIGPIPE would end the process before the exception
        // could be thrown.
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Returns only with exactly size bytes, however the stream was split up in transit. An end of
// stream before that is an error too, so a truncated frame never reaches the parsing code.
void readAll(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::recv(fd, p, size, 0);
        if (n <= 0)
            throw std::runtime_error("connection closed");
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The caller owns the returned descriptor and closes it. TCP_NODELAY sends small requests at once
// instead of letting them wait for acknowledgements of earlier data, which would add delay to the
// short ReceiveMore calls.
int connectTo(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("connect failed");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The port in the zeroed address is 0, so the kernel picks a free one at bind; getsockname then
// reads it back for the caller. A backlog of 1 is enough for the single connection that
// connectPair makes.
int listenLoopback(unsigned short& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("listen failed");
    port = ntohs(a.sin_port);
    return fd;
}

// ---- baselines: what any store must do ------------------------------------

// Opens the loopback connection of a baseline: `client` and `store` ends.
void connectPair(int& client, int& store) {
    unsigned short port = 0;
    const int listener = listenLoopback(port);
    // Connecting before accept works in a single thread because the kernel completes the handshake
    // for a listening socket and queues the connection. The listener can be closed once accept has
    // returned, as the accepted socket is independent of it.
    client = connectTo(port);
    store = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    if (store < 0)
        throw std::runtime_error("accept failed");
    int one = 1;
    ::setsockopt(store, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Backup baseline: a client thread writes `total` bytes in blocks to a
// loopback socket; the store side reads them into its buffer and appends them
// to a new file at `path`. Wall time until the store has written the last
// byte; `storeCpu` gets the store side's CPU seconds.
double socketToFileSeconds(std::size_t total, const std::string& path, double& storeCpu) {
    // total must be a multiple of kBlock: the sender writes whole blocks only, so 300000 bytes
    // would become 524288 and fail the count check at the end.
    int client = -1, store = -1;
    connectPair(client, store);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0)
        throw std::runtime_error("cannot create " + path);
    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] {
        std::vector<char> block(kBlock, 'x');
        for (std::size_t sent = 0; sent < total; sent += kBlock)
            writeAll(client, block.data(), kBlock);
        ::shutdown(client, SHUT_WR);
    });
    // Read on this thread after the sender was started, so neither the creation of that thread nor
    // its work counts as store CPU time.
    const double cpuStart = threadCpuSeconds();
    std::vector<char> buffer(kBlock);
    std::size_t got = 0;
    for (;;) {
        // The sender's shutdown makes recv return 0 once the queued bytes have been read, and that
        // ends the loop. An error ends it as well and then shows up as a wrong byte count.
        const ssize_t n = ::recv(store, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        if (::write(file, buffer.data(), static_cast<std::size_t>(n)) != n)
            throw std::runtime_error("baseline write failed");
        got += static_cast<std::size_t>(n);
    }
    // Taken before the join and the closes, so the interval ends with the last write call. Nothing
    // here calls fsync, so flushing to the disk is not part of the figure.
    const double seconds = secondsSince(start);
    storeCpu = threadCpuSeconds() - cpuStart;
    sender.join();
    ::close(file);
    ::close(client);
    ::close(store);
    if (got != total)
        throw std::runtime_error("baseline lost bytes");
    return seconds;
}

// Restore baseline: the store side reads the file at `path` in blocks and
// writes them to a loopback socket; a client thread reads them. Wall time
// until the client has the last byte.
double fileToSocketSeconds(std::size_t total, const std::string& path, double& storeCpu) {
    int client = -1, store = -1;
    connectPair(client, store);
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        throw std::runtime_error("cannot open " + path);
    // Only the receiver thread changes this counter, and this thread reads it only after the join,
    // so it needs no lock.
    std::size_t got = 0;
    const auto start = std::chrono::steady_clock::now();
    std::thread receiver([&] {
        std::vector<char> buffer(kBlock);
        for (;;) {
            const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
    });
    const double cpuStart = threadCpuSeconds();
    std::vector<char> block(kBlock);
    for (;;) {
        // The last block may be shorter than the buffer, so only the n bytes read are sent on.
        const ssize_t n = ::read(file, block.data(), block.size());
        if (n <= 0)
            break;
        writeAll(store, block.data(), static_cast<std::size_t>(n));
    }
    ::shutdown(store, SHUT_WR);
    // The store side has finished its work here, so its CPU time is taken before the join. The
    // wall time is taken after it, because this direction ends when the client has received the
    // last byte.
    storeCpu = threadCpuSeconds() - cpuStart;
    receiver.join();
    const double seconds = secondsSince(start);
    ::close(file);
    ::close(client);
    ::close(store);
    if (got != total)
        throw std::runtime_error("baseline lost bytes");
    return seconds;
}

// ---- frames ------------------------------------------------------------------------

// The CRC-32 of a whole request frame's checksummed bytes.
std::uint32_t requestCrcOf(const std::string& f) {
    // The range ends before the trailing CRC field, which cannot cover itself. f must already have
    // its full size, including the room for that field.
    return crcOf(0, &f[fmt::kChecksummedFrom], f.size() - fmt::kChecksummedFrom - fmt::kCrcSize);
}

// Builds the complete frame in one buffer: the head with magic, id and URL length, then the URL,
// the body length, the body and the CRC. The numbers are big-endian, and the offsets after the URL
// depend on its length.
std::string frameOf(std::int32_t id, const std::string& url, const std::string& body) {
    std::string f(fmt::requestSize(url.size(), body.size()), '\0');
    std::memcpy(&f[0], fmt::kRequestMagic, fmt::kMagicSize);
    hessianser::be_write_int32(&f[fmt::kIdOffset], id);
    hessianser::be_write_int32(&f[fmt::kUrlLengthOffset], static_cast<std::int32_t>(url.size()));
    std::memcpy(&f[fmt::kRequestHeadSize], url.data(), url.size());
    hessianser::be_write_int64(&f[fmt::bodyLengthOffset(url.size())], static_cast<std::int64_t>(body.size()));
    std::memcpy(&f[fmt::bodyOffset(url.size())], body.data(), body.size());
    // Written last because the checksum covers fields filled in above; changing any of those
    // afterwards requires a new CRC, as backupSeconds does when it replaces the id.
    hessianser::be_write_int32(&f[f.size() - fmt::kCrcSize], static_cast<std::int32_t>(requestCrcOf(f)));
    return f;
}

// The CRC-32 of a response head's checksummed bytes.
std::uint32_t responseHeadCrcOf(const void* head) {
    return crcOf(0, static_cast<const char*>(head) + fmt::kChecksummedFrom,
                 fmt::kResponseHeadSize - fmt::kChecksummedFrom);
}

// Reads one response; checks its CRC-32 and returns its id.
std::int32_t readResponse(int fd, std::string& body) {
    unsigned char head[fmt::kResponseHeadSize];
    readAll(fd, head, sizeof head);
    if (std::memcmp(head, fmt::kResponseMagic, fmt::kMagicSize) != 0)
        throw std::runtime_error("not a response frame");
    // The length is checked before it is used as a buffer size, so a damaged head cannot cause a
    // huge allocation. Zero is accepted here, and the upper limit is 1 GiB inclusive.
    const std::int64_t length = hessianser::be_read_int64(head + fmt::kDataLengthOffset);
    if (length < 0 || length > (1 << 30))
        throw std::runtime_error("bad response length");
    // Body and CRC are read together into one buffer, and the CRC is cut off again after the
    // check. With a length of 100 and a 4-byte CRC, 104 bytes are read and the caller sees 100.
    body.resize(static_cast<std::size_t>(length) + fmt::kCrcSize);
    readAll(fd, &body[0], body.size());
    // The checksum runs on from the head into the body, as if both were contiguous.
    const std::uint32_t crc = crcOf(responseHeadCrcOf(head), body.data(), static_cast<std::size_t>(length));
    if (crc != static_cast<std::uint32_t>(hessianser::be_read_int32(&body[static_cast<std::size_t>(length)])))
        throw std::runtime_error("response CRC mismatch");
    body.resize(static_cast<std::size_t>(length));
    return hessianser::be_read_int32(head + fmt::kIdOffset);
}

// Makes one synchronous call: it sends a frame under the next id and waits for the answer. No
// pipelined call may be outstanding on the connection, since the next response must carry exactly
// this id. A fault reply becomes an exception, so callers that ignore the result still notice a
// failed call.
std::string call(int fd, std::int32_t& id, const std::string& url, const std::string& body) {
    const std::string frame = frameOf(++id, url, body);
    writeAll(fd, frame.data(), frame.size());
    std::string reply;
    if (readResponse(fd, reply) != id)
        throw std::runtime_error("answer to another call");
    // p and n are a moving cursor over the reply. The reply itself is returned whole, which is why
    // remoteUrl and pieceIds read the reply start again.
    const void* p = reply.data();
    unsigned int n = static_cast<unsigned int>(reply.size());
    hessianser::read_reply_start(p, n);
    if (hessianser::isFault(p, n)) {
        std::string code, message;
        hessianser::read_fault(code, message, p, n);
        throw std::runtime_error("fault: " + message);
    }
    return reply;
}

// Extracts the URL of the remote object a reply refers to. main puts that URL into later frames to
// address the session or the channel.
std::string remoteUrl(const std::string& reply) {
    const void* p = reply.data();
    unsigned int n = static_cast<unsigned int>(reply.size());
    hessianser::read_reply_start(p, n);
    std::string type, url;
    hessianser::read_remote(type, url, p, n);
    return url;
}

// Builds a call body with at most one argument writer. args and arg must agree on the pointed-to
// type, as the compiler cannot check it through void*; arg is used only during the call. A null
// args gives a call without arguments.
std::string body(const std::string& method, void (*args)(std::string&, const void*), const void* arg) {
    std::string b;
    hessianser::write_remote_call_start(method, b);
    if (args)
        args(b, arg);
    hessianser::write_remote_call_end(b);
    return b;
}

// ---- the server process ------------------------------------------------------------

struct CServer {
    pid_t m_nPid = -1;
    unsigned short m_nPort = 0;
    std::string m_sDir;

    // Creates a private directory, writes the users file, starts the server on them and waits
    // until it reports its port. The directory name comes from mkdtemp, so parallel runs do not
    // share a store.
    CServer() {
        char pattern[] = "/tmp/kvrelay-bench-XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        m_sDir = pattern;
        const std::string users = m_sDir + "/users";
        FILE* f = std::fopen(users.c_str(), "w");
        // main depends on these lines: it logs on as "bench" with "bench" and passes 1 when it
        // allocates channels and when it lists or deletes pieces.
        std::fputs("user bench bench\nset 1 Bench\ngrant bench 1\n", f);
        std::fclose(f);
        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        const std::string store = m_sDir + "/store";
        // The child's standard output becomes the pipe. The parent then closes its own copy of the
        // write end; otherwise a server that exits early, or an exec that fails with status 127,
        // would never produce an end of file and the read loop would hang.
        m_nPid = ::fork();
        if (m_nPid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execl(KVRELAY_SIM_PATH, KVRELAY_SIM_PATH, "--store", store.c_str(), "--users", users.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string text;
        char c;
        // Reads byte by byte until the ready line or the end of the output, so it blocks for as
        // long as the server takes to start.
        while (text.find("ready\n") == std::string::npos && ::read(out[0], &c, 1) == 1)
            text += c;
        ::close(out[0]);
        const std::size_t at = text.find("stream port ");
        if (at == std::string::npos)
            throw std::runtime_error("kvrelay_sim did not start");
        // 12 is the length of "stream port ", so atoi starts at the first digit and stops at the
        // first character that is not one.
        m_nPort = static_cast<unsigned short>(std::atoi(text.c_str() + at + 12));
    }
    // The wait comes before the removal so that the server has exited and no longer creates files
    // in the directory being deleted. The baseline file lives there too.
    ~CServer() {
        ::kill(m_nPid, SIGTERM);
        ::waitpid(m_nPid, nullptr, 0);
        std::system(("rm -rf '" + m_sDir + "'").c_str());
    }
};

// ---- the two directions --------------------------------------------------------------

double backupSeconds(int fd, std::int32_t& id, const std::string& channel, std::size_t total, std::uint32_t& crc) {
    // A few distinct blocks, framed in advance; only the id and the frame
    // CRC change per call (the CRC through combining).
    struct CFrame {
        // The whole request frame, reused for many calls. Its id and CRC fields are overwritten in
        // place before it is sent.
        std::string m_sBytes;
        std::uint32_t m_nTailCrc;  // CRC of everything after the id
        std::size_t m_nTailLength;
    };
    std::vector<CFrame> frames;
    std::vector<std::uint32_t> blockCrcs;
    for (unsigned seed = 1; seed <= 4; ++seed) {
        std::string block(kBlock, '\0');
        // A simple generator with a fixed seed gives the same four blocks in every run; unsigned
        // overflow wraps by definition. The top byte is used because the low bits of such a
        // generator repeat after short periods.
        std::uint32_t x = seed * 2654435761u;
        for (char& b : block) {
            x = x * 1103515245u + 12345u;
            b = static_cast<char>(x >> 24);
        }
        blockCrcs.push_back(crcOf(0, block.data(), block.size()));
        std::string b;
        hessianser::write_remote_call_start("SendMoreData", b);
        hessianser::write_binary(block, b);
        hessianser::write_remote_call_end(b);
        // The id 0 is a placeholder, and so is the CRC computed with it: both are replaced before
        // sending.
        CFrame f{frameOf(0, channel, b), 0, 0};
        const std::size_t afterId = fmt::kIdOffset + fmt::kIdSize;
        // The tail runs from just after the id to just before the CRC field. All four blocks have
        // equal size and share the same channel and method name, so one combining operator made
        // from frames[0] serves them all.
        f.m_nTailLength = f.m_sBytes.size() - afterId - fmt::kCrcSize;
        f.m_nTailCrc = crcOf(0, &f.m_sBytes[afterId], f.m_nTailLength);
        frames.push_back(std::move(f));
    }
    // main passes whole MiB, so nothing is lost in this division: the default of 1024 MiB gives
    // 4096 calls.
    const std::size_t count = total / kBlock;
    // Combining operators for the two lengths in use, made once.
    const CCrc32::CCombiner tailCombiner(frames[0].m_nTailLength);
    const CCrc32::CCombiner blockCombiner(kBlock);
    std::mutex mtx;  // guards answered and failure
    std::condition_variable cv;
    std::size_t answered = 0;
    std::exception_ptr failure;
    // Answers are read on a second thread so that sending can continue while earlier calls are
    // being answered. This thread counts answers in arrival order and does not compare their ids.
    std::thread reader([&] {
        try {
            std::string reply;
            for (std::size_t i = 0; i < count; ++i) {
                readResponse(fd, reply);
                if (reply.size() < 3 || reply[3] == 'f')
                    throw std::runtime_error("SendMoreData failed");
                std::lock_guard<std::mutex> lock(mtx);
                answered = i + 1;
                cv.notify_one();
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mtx);
            // An exception leaving a thread function would terminate the process. It is kept here
            // instead and rethrown on the main thread after the join; the notification wakes a
            // sender that waits for a free window slot.
            failure = std::current_exception();
            cv.notify_one();
        }
    });
    // Framing the blocks and starting the reader come before this point, so preparation does not
    // count towards the measured time.
    const auto start = std::chrono::steady_clock::now();
    crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        {
            std::unique_lock<std::mutex> lock(mtx);
            // With no answer yet, calls 0 to 15 pass and call 16 waits, since 16 < 0 + 16 is
            // false; the first answer makes it 16 < 17. The lock is released before the write, so
            // the reader can record answers while the send blocks.
            cv.wait(lock, [&] { return failure || i < answered + kSendWindow; });
            if (failure)
                break;
        }
        CFrame& f = frames[i % frames.size()];
        char idBytes[fmt::kIdSize];
        hessianser::be_write_int32(idBytes, ++id);
        // Overwriting a frame used four calls earlier is allowed because writeAll returned only
        // after the kernel had taken all its bytes, even if that call is still unanswered.
        std::memcpy(&f.m_sBytes[fmt::kIdOffset], idBytes, fmt::kIdSize);
        // Only the 4-byte id is summed anew; the stored tail CRC is joined to it without reading
        // the 262144 data bytes again. This works only while the checksummed range begins at the
        // id, so a change of the frame layout must be followed here.
        const std::uint32_t frameCrc = tailCombiner(crcOf(0, idBytes, fmt::kIdSize), f.m_nTailCrc);
        char* crcField = &f.m_sBytes[f.m_sBytes.size() - fmt::kCrcSize];
        hessianser::be_write_int32(crcField, static_cast<std::int32_t>(frameCrc));
        writeAll(fd, f.m_sBytes.data(), f.m_sBytes.size());
        // Extends the CRC of the whole piece by one block, again without touching the data. The
        // order matters: blocks must be combined in the order they are sent. main passes the
        // result to CommitBackup and compares it with the restored data.
        crc = blockCombiner(crc, blockCrcs[i % frames.size()]);
    }
    // The reader ends after the last answer or at the first failure, so the time includes the
    // server's answers and not just the sending.
    reader.join();
    const double seconds = secondsSince(start);
    if (failure)
        std::rethrow_exception(failure);
    return seconds;
}

// Combines CRC-32s with operators made once per length.
struct CCombiner {
    // One operator per distinct length, made at first use and found by linear search. This suits
    // the few chunk lengths that occur; data with many different lengths would make the list and
    // the search grow.
    std::vector<CCrc32::CCombiner> m_combiners;
    std::uint32_t operator()(std::uint32_t a, std::uint32_t b, std::size_t lengthB) {
        for (const CCrc32::CCombiner& combiner : m_combiners)
            if (combiner.lengthB() == lengthB)
                return combiner(a, b);
        m_combiners.emplace_back(lengthB);
        return m_combiners.back()(a, b);
    }
};

// Reads one ReceiveMore answer and checks its frame CRC-32 while summing its
// data in the same pass (the data is walked in place, chunk by chunk); adds
// the data to `crc` and returns its length (0 at the end of the piece).
std::size_t readDataAnswer(int fd, std::string& frame, CCombiner& combine, std::uint32_t& crc) {
    frame.resize(fmt::kResponseHeadSize);
    readAll(fd, &frame[0], fmt::kResponseHeadSize);
    if (std::memcmp(frame.data(), fmt::kResponseMagic, fmt::kMagicSize) != 0)
        throw std::runtime_error("not a response frame");
    const std::int64_t length = hessianser::be_read_int64(&frame[fmt::kDataLengthOffset]);
    // The minimum of 4 covers the three bytes of the reply head and at least one byte after them,
    // so the comparison below stays inside the data.
    if (length < 4 || length > (1 << 30))
        throw std::runtime_error("bad response length");
    frame.resize(fmt::kResponseHeadSize + static_cast<std::size_t>(length) + fmt::kCrcSize);
    readAll(fd, &frame[fmt::kResponseHeadSize], static_cast<std::size_t>(length) + fmt::kCrcSize);
    // These pointers are taken only after the final resize, since a resize may move the buffer and
    // leave earlier pointers dangling.
    const char* p = frame.data();
    const char* data = p + fmt::kResponseHeadSize;
    const char* end = data + length;
    // The reply head of a binary answer.
    const std::size_t replyStart = 3;
    // Compared by length because the head contains a zero byte, at which a string comparison would
    // stop.
    if (std::memcmp(data, "r\x01\x00", replyStart) != 0)
        throw std::runtime_error("not a data answer");
    std::uint32_t frameCrc = crcOf(responseHeadCrcOf(p), data, replyStart);
    std::size_t total = 0;
    const char* at = data + replyStart;  // the first byte not yet in frameCrc
    const void* cursor = at;
    unsigned int left = static_cast<unsigned int>(end - at);
    try {
        hessianser::CBinarySpan payload;
        for (hessianser::CBinaryChunkWalker walker(cursor, left); walker.next(payload);) {
            // Chunk heads belong to the frame checksum but not to the piece. They are the bytes
            // between the end of the previous payload, or the reply head, and the start of this
            // one.
            frameCrc = crcOf(frameCrc, at, static_cast<std::size_t>(payload.m_pData - at));  // the chunk head
            // The payload is summed once from 0, and that value is then joined to two running
            // checksums: that of the frame and that of the piece.
            const std::uint32_t chunk = crcOf(0, payload.m_pData, payload.m_nLength);
            frameCrc = combine(frameCrc, chunk, payload.m_nLength);
            crc = combine(crc, chunk, payload.m_nLength);
            total += payload.m_nLength;
            at = payload.m_pData + payload.m_nLength;
        }
    } catch (const hessianser::serialize_exception& e) {
        // Turned into a runtime_error so that the failure reaches the handler in main in the same
        // form as the other frame errors.
        throw std::runtime_error(std::string("bad data answer: ") + e.what());
    }
    // Adds what follows the last payload. If the walker yielded no chunk, this covers everything
    // after the reply head, so an empty answer is checked as well.
    frameCrc = crcOf(frameCrc, at, static_cast<std::size_t>(end - at));
    if (frameCrc != static_cast<std::uint32_t>(hessianser::be_read_int32(end)))
        throw std::runtime_error("response CRC mismatch");
    return total;
}

// Keeps five calls in flight until the first empty answer, then only collects the rest. The data
// CRC depends on order, so answers must arrive in the order of the calls; their ids are not
// compared here.
double restoreSeconds(int fd, std::int32_t& id, const std::string& channel, std::size_t& got, std::uint32_t& crc) {
    const std::int32_t asked = static_cast<std::int32_t>(kBlock);
    // The body is the same for all calls and is built once. The lambda captures nothing, which
    // lets it convert to the plain function pointer that body expects.
    const std::string request =
        body("ReceiveMore", [](std::string& b, const void* a) { hessianser::write_int32(*static_cast<const std::int32_t*>(a), b); },
             &asked);
    auto sendOne = [&] {
        const std::string frame = frameOf(++id, channel, request);
        writeAll(fd, frame.data(), frame.size());
    };
    CCombiner combine;
    const auto start = std::chrono::steady_clock::now();
    int inFlight = 0;
    for (; inFlight < kReceiveWindow; ++inFlight)
        sendOne();
    got = 0;
    crc = 0;
    std::string frame;
    bool ended = false;
    while (inFlight > 0) {
        const std::size_t n = readDataAnswer(fd, frame, combine, crc);
        --inFlight;
        // An empty answer marks the end of the piece. No further call is sent after it, but the
        // loop goes on until the calls already in flight are answered; otherwise their responses
        // would be taken for the answer to the next call on this connection.
        if (n == 0) {
            ended = true;
            continue;
        }
        got += n;
        if (!ended) {
            sendOne();
            ++inFlight;
        }
    }
    return secondsSince(start);
}

// Matches the argument writer type of body, so a std::string can be passed as its void pointer.
void writeString(std::string& b, const void* a) { hessianser::write_string(*static_cast<const std::string*>(a), b); }

// Ids of the pieces a backed_up_files reply lists.
std::vector<std::int32_t> pieceIds(const std::string& reply) {
    // Returns the ids in the order of the reply. The list is only an intermediate step, because
    // read_list fills a std::list.
    const void* p = reply.data();
    unsigned int n = static_cast<unsigned int>(reply.size());
    hessianser::read_reply_start(p, n);
    std::list<std::int32_t> ids;
    hessianser::read_list(ids, p, n, [](std::int32_t& id, const void*& data, unsigned int& len) {
        hessianser::read_map_start("com.tarsel.api.private.file_info", data, len);
        std::string member, text;
        std::int32_t number = 0;
        while (hessianser::read_another_map_member(member, data, len)) {
            // Members may come in any order. Anything other than "name" is read as a 32-bit
            // integer, and values other than the id land in number and are dropped; a new member
            // of another type would need its own branch here.
            if (member == "name")
                hessianser::read_string(text, data, len);
            else
                hessianser::read_int32(member == "id" ? id : number, data, len);
        }
    });
    return std::vector<std::int32_t>(ids.begin(), ids.end());
}

// Figures of one round: wall seconds and the store side's CPU seconds.
struct CRound {
    // Times are in seconds for the full transfer size, so main can divide sizes by them or compare
    // them directly.
    double baseBackup = 0, baseBackupCpu = 0, backup = 0, backupCpu = 0;
    double baseRestore = 0, baseRestoreCpu = 0, restore = 0, restoreCpu = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number gives 0 from atol, and the shift turns MiB into bytes: 1024
    // becomes 1073741824.
    const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 1024;
    const std::size_t total = mib << 20;
    const int kRounds = 3;
    try {
        // Declared inside the try block so that its destructor stops the process and removes the
        // directory before an exception is reported.
        CServer server;
        int fd = connectTo(server.m_nPort);
        // One counter serves all calls on this connection, including the pipelined ones, so ids
        // keep rising across phases.
        std::int32_t id = 0;
        const std::string root = "http://127.0.0.1:" + std::to_string(server.m_nPort);
        const std::string baselineFile = server.m_sDir + "/baseline.data";

        std::string logon;
        hessianser::write_remote_call_start("sbt_connect", logon);
        for (const char* s : {"http://127.0.0.1", "1.0", "bench", "bench"})
            hessianser::write_string(s, logon);
        hessianser::write_remote_call_end(logon);
        const std::string session = remoteUrl(call(fd, id, root + "/private", logon));
        // Allocates a channel within the session and returns its URL. Backup and restore get one
        // channel each, reused in all rounds.
        auto channel = [&](const char* method) {
            std::string alloc;
            hessianser::write_remote_call_start(method, alloc);
            hessianser::write_int32(1, alloc);
            hessianser::write_remote_call_end(alloc);
            return remoteUrl(call(fd, id, session, alloc));
        };
        const std::string backup = channel("allocate_backup_channel");
        const std::string restore = channel("allocate_restore_channel");

        // Announces the name and the full size of the piece. CommitBackup later passes the same
        // total together with the CRC of the data sent.
        auto startBackup = [&](const std::string& name) {
            std::string start;
            hessianser::write_remote_call_start("StartBackup", start);
            hessianser::write_string(name, start);
            hessianser::write_int64(static_cast<std::int64_t>(total), start);
            hessianser::write_remote_call_end(start);
            call(fd, id, backup, start);
        };
        // Lists the pieces and deletes them all in one call, which is also sent when the list is
        // empty.
        auto removeAllPieces = [&] {
            std::string list;
            hessianser::write_remote_call_start("backed_up_files", list);
            hessianser::write_int32(1, list);
            hessianser::write_remote_call_end(list);
            const std::vector<std::int32_t> ids = pieceIds(call(fd, id, session, list));
            std::string remove;
            hessianser::write_remote_call_start("delete_files", remove);
            hessianser::write_int32(1, remove);
            hessianser::write_list(std::list<std::int32_t>(ids.begin(), ids.end()), remove,
                                   [](std::int32_t value, std::string& out) { hessianser::write_int32(value, out); });
            hessianser::write_remote_call_end(remove);
            call(fd, id, session, remove);
        };

        // Warm-up: one unmeasured transfer of the same size each way, then
        // dropped. On a fresh virtual machine the first write to never-used
        // memory costs several times a later one; every measured transfer
        // writes into memory freed just before, as the baseline does.
        std::uint32_t sentCrc = 0;
        double ignored = 0;
        socketToFileSeconds(total, baselineFile, ignored);
        startBackup("bench-warmup");
        const double cold = backupSeconds(fd, id, backup, total, sentCrc);
        call(fd, id, backup, body("CancelBackup", nullptr, nullptr));

        std::vector<CRound> rounds(kRounds);
        for (CRound& r : rounds) {
            ::unlink(baselineFile.c_str());
            r.baseBackup = socketToFileSeconds(total, baselineFile, r.baseBackupCpu);

            // Runs before the new backup because the piece has the same name in every round, and
            // StartRestore selects it by that name.
            removeAllPieces();
            const std::string name = "bench-piece";
            startBackup(name);
            // Read after StartBackup and again before CommitBackup, so the CPU figure covers the
            // same phase as the wall time: the data calls alone.
            double cpuMark = processCpuSeconds(server.m_nPid);
            r.backup = backupSeconds(fd, id, backup, total, sentCrc);
            r.backupCpu = processCpuSeconds(server.m_nPid) - cpuMark;
            std::string commit;
            hessianser::write_remote_call_start("CommitBackup", commit);
            hessianser::write_int64(static_cast<std::int64_t>(total), commit);
            // The cast to a signed integer keeps the 32 bits of the CRC, since the protocol call
            // carries a signed value.
            hessianser::write_int32(static_cast<std::int32_t>(sentCrc), commit);
            hessianser::write_remote_call_end(commit);
            call(fd, id, backup, commit);

            r.baseRestore = fileToSocketSeconds(total, baselineFile, r.baseRestoreCpu);

            call(fd, id, restore, body("StartRestore", writeString, &name));
            std::size_t got = 0;
            std::uint32_t gotCrc = 0;
            cpuMark = processCpuSeconds(server.m_nPid);
            r.restore = restoreSeconds(fd, id, restore, got, gotCrc);
            r.restoreCpu = processCpuSeconds(server.m_nPid) - cpuMark;
            call(fd, id, restore, body("CancelRestore", nullptr, nullptr));
            // The length alone would not notice altered or reordered blocks; the CRC over the
            // whole stream depends on both content and order. Each round is thus checked end to
            // end before its figures are printed.
            if (got != total || gotCrc != sentCrc)
                throw std::runtime_error("restored data differs from the backup");
        }
        removeAllPieces();
        ::close(fd);
        ::unlink(baselineFile.c_str());

        // CPU seconds per GiB stay meaningful when other work shares the
        // machine; wall-clock rates do not. Ratios compare figures of the
        // same round.
        const double mb = static_cast<double>(total) / 1e6;
        // Rates use decimal megabytes while CPU cost is per binary GiB: the default size is about
        // 1073.7 MB and exactly 1 GiB.
        const double gib = static_cast<double>(total) / (1u << 30);
        std::printf("kvrelay_sim_bench: %zu MiB in 262144-byte blocks, CRC-32 on %s (unmeasured warm-up backup: "
                    "%.1f MB/s)\n",
                    mib, CCrc32::engine(), mb / cold);
        std::printf("  backup:  SendMoreData, %d in flight, beside a store reading a loopback socket into a file\n",
                    kSendWindow);
        std::printf("  restore: ReceiveMore, %d in flight, beside a store reading a file into a loopback socket\n",
                    kReceiveWindow);
        std::printf("  CPU s/GiB: the stand-in process, and the baseline's store side\n");
        std::printf("  %-6s %-8s %11s %11s %6s %10s %10s\n", "round", "dir", "ours MB/s", "base MB/s", "ratio",
                    "ours CPU", "base CPU");
        // The start values lie outside realistic ratios, so the first round replaces them in both
        // directions.
        double worst[2] = {1e9, 1e9};
        double best[2] = {0, 0};
        int number = 0;
        for (const CRound& r : rounds) {
            ++number;
            // Both times are for the same number of bytes, so baseline time over measured time
            // equals the ratio of the speeds: 0.8 s against 1.0 s gives 0.80, and a value above 1
            // means faster than the baseline.
            const double ratios[2] = {r.baseBackup / r.backup, r.baseRestore / r.restore};
            std::printf("  %-6d %-8s %11.1f %11.1f %6.2f %10.2f %10.2f\n", number, "backup", mb / r.backup,
                        mb / r.baseBackup, ratios[0], r.backupCpu / gib, r.baseBackupCpu / gib);
            std::printf("  %-6d %-8s %11.1f %11.1f %6.2f %10.2f %10.2f\n", number, "restore", mb / r.restore,
                        mb / r.baseRestore, ratios[1], r.restoreCpu / gib, r.baseRestoreCpu / gib);
            for (int i = 0; i < 2; ++i) {
                worst[i] = std::min(worst[i], ratios[i]);
                best[i] = std::max(best[i], ratios[i]);
            }
        }
        // The goal is only printed next to the lowest and highest ratio. The exit status does not
        // depend on it; only an exception leads to status 1.
        std::printf("goal: each direction >= 0.80 of its baseline in the same round: backup %.2f..%.2f, "
                    "restore %.2f..%.2f\n",
                    worst[0], best[0], worst[1], best[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kvrelay_sim_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
