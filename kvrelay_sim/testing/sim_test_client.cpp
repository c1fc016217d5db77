/*
 * Runs a kvrelay_sim child process for tests and talks to it over loopback. CSimProcess starts the
 * program, reads its ports from its output and checks its exit code at the end. A test then builds
 * a call body, sends it through CFrameClient or httpPost and hands the reply to a decoder. Call
 * bodies grow by appending to one string, and replies are read through a pointer and remaining
 * length that each read step moves on, so members must be written and read in order. Failures
 * surface as exceptions, except in the CSimProcess destructor, which records a test failure.
 */
#include "sim_test_client.h"

#include <signal.h>

#include <chrono>
#include <cstring>
#include <list>
#include <thread>

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "big_endian_data_encode.h"
#include "crc32.h"
#include "frame_codec.h"
#include "hessian_serialize.h"

namespace kvrelay_test {

namespace asio = boost::asio;

// ---- the server process -------------------------------------------------

CSimProcess::CSimProcess(const std::string& users, const std::vector<std::string>& extra,
                         const std::string& storeDir) {
    // A caller can pass the store directory of an earlier server to start a new one on the same
    // data. The default lies inside m_dir, which is declared before m_pChild and so is destroyed
    // after it.
    m_sStoreDir = storeDir.empty() ? m_dir.file("store") : storeDir;
    vqktest_support::writeFile(m_dir.file("users.conf"), users);
    std::vector<std::string> args = {"--store", m_sStoreDir, "--users", m_dir.file("users.conf"),
                                     "--call-log", m_dir.file("calls.log")};
    // Extra options go last, after the fixed ones.
    args.insert(args.end(), extra.begin(), extra.end());
    m_pChild.reset(new vqktest_support::ChildProcess(KVRELAY_SIM_PATH, args, {}, m_dir.file("output")));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const std::string out = output();
        // The newline is part of the search, so a half-written line does not count. The ports are
        // parsed from this same snapshot, so the server must print them before it prints ready.
        if (out.find("ready\n") != std::string::npos) {
            auto portAfter = [&](const std::string& key) -> unsigned short {
                std::size_t at = out.find(key);
                // A port that was not announced stays 0. The number ends at the first non-digit:
                // "tls port 4412" followed by a newline gives 4412.
                return at == std::string::npos ? 0 : static_cast<unsigned short>(std::stoi(out.substr(at + key.size())));
            };
            m_nStreamPort = portAfter("stream port ");
            m_nTlsPort = portAfter("tls port ");
            m_nHttpPort = portAfter("http port ");
            return;
        }
        // Checked after the output, so a server that exits early ends the wait at once and its
        // output goes into the message, instead of the full 30 seconds passing.
        if (!m_pChild->running())
            throw std::runtime_error("kvrelay_sim did not start: " + out);
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("kvrelay_sim not ready in time: " + out);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A server that crashed, leaked or failed a sanitizer check exits non-zero.
CSimProcess::~CSimProcess() {
    // awaitEnd() already saw the process end and gave its code to the test, so the code from this
    // stop is dropped.
    if (m_bEndExpected) {
        m_pChild->stop(SIGKILL);
        return;
    }
    // A stopped process would never see the SIGTERM, also one that stopped
    // itself (an injected stop).
    m_bSuspended = false;
    ::kill(m_pChild->pid(), SIGCONT);
    const int code = stop();
    // A destructor must not throw, so the bad exit code is recorded as a non-fatal test failure
    // together with the server's output.
    if (code != 0)
        ADD_FAILURE() << "kvrelay_sim exited with " << code << ": " << output();
}

int CSimProcess::stop(int signal) { return m_pChild->stop(signal); }

int CSimProcess::pid() const { return m_pChild->pid(); }

void CSimProcess::signal(int signal) { ::kill(m_pChild->pid(), signal); }

int CSimProcess::awaitEnd(int timeoutMs) {
    const int code = m_pChild->waitFor(timeoutMs);
    // Only a real end sets the flag. After a timeout the destructor still stops the server with
    // SIGTERM and checks its exit code.
    if (code != -1)
        m_bEndExpected = true;
    return code;
}

void CSimProcess::suspend() {
    if (!m_pChild->running() || ::kill(m_pChild->pid(), SIGSTOP) != 0)
        throw std::runtime_error("kvrelay_sim could not be stopped");
    // Set before the wait below, so resume() still sends SIGCONT if that wait times out.
    m_bSuspended = true;
    // The signal takes effect asynchronously; wait until the state says so.
    const std::string stat = "/proc/" + std::to_string(m_pChild->pid()) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const std::string text = vqktest_support::readFile(stat);
        // The state letter follows the closing parenthesis of the name, so the search runs from
        // the end. In "42 (a) b) T 1" the last ") " is the one before T, and state + 2 points at
        // the T, which Linux shows for a stopped process.
        const std::size_t state = text.rfind(") ");  // the name may hold blanks and parentheses
        if (state != std::string::npos && text.compare(state + 2, 1, "T") == 0)
            return;
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("kvrelay_sim did not stop: " + text);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void CSimProcess::resume() {
    // Does nothing unless suspend() set the flag. A process halted through signal(SIGSTOP) has to
    // be continued through signal(SIGCONT).
    if (!m_bSuspended)
        return;
    m_bSuspended = false;
    ::kill(m_pChild->pid(), SIGCONT);
}

std::string CSimProcess::url(const std::string& path) const {
    // Uses the framed-stream port although the scheme is http; for the HTTP port the caller
    // combines httpPort() with a path.
    return "http://127.0.0.1:" + std::to_string(m_nStreamPort) + path;
}

std::string CSimProcess::callLog() const { return vqktest_support::readFile(m_dir.file("calls.log")); }
std::size_t CSimProcess::openDescriptors() const {
    const boost::filesystem::path fds("/proc/" + std::to_string(m_pChild->pid()) + "/fd");
    // Counts the entries of /proc/<pid>/fd. The iterator leaves out "." and "..", and the
    // descriptor it opens to read the directory belongs to the test process, so it does not add to
    // the result.
    return static_cast<std::size_t>(
        std::distance(boost::filesystem::directory_iterator(fds), boost::filesystem::directory_iterator()));
}

std::string CSimProcess::output() const { return vqktest_support::readFile(m_dir.file("output")); }

// ---- framed-stream client -----------------------------------------------

CFrameClient::CFrameClient(unsigned short port, bool tls)
    : m_tlsContext(asio::ssl::context::tls_client), m_stream(m_io, m_tlsContext), m_bTls(tls) {
    // The TCP socket under the TLS stream is connected first in both modes. A plain client makes
    // no handshake and reads and writes that lower layer directly, so one stream member serves
    // both.
    m_stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    if (tls) {
        // No certificate check, so the handshake also succeeds with a self-signed certificate.
        m_stream.set_verify_mode(asio::ssl::verify_none);
        m_stream.handshake(asio::ssl::stream_base::client);
    }
}

void CFrameClient::writeAll(const void* data, std::size_t size) {
    if (m_bTls)
        asio::write(m_stream, asio::buffer(data, size));
    else
        asio::write(m_stream.next_layer(), asio::buffer(data, size));
}

void CFrameClient::readExactly(void* data, std::size_t size) {
    boost::system::error_code ec;
    if (m_bTls)
        asio::read(m_stream, asio::buffer(data, size), ec);
    else
        asio::read(m_stream.next_layer(), asio::buffer(data, size), ec);
    // asio::read returns without an error only when the buffer is full, so an end of stream in the
    // middle of a frame lands here too.
    if (ec)
        throw std::runtime_error("connection closed: " + ec.message());
}

void CFrameClient::send(std::int32_t id, const std::string& url, const std::string& body) {
    const std::string frame = kvrelay::buildRequestFrame(id, url, body);
    writeAll(frame.data(), frame.size());
}

void CFrameClient::sendRaw(const std::string& bytes) { writeAll(bytes.data(), bytes.size()); }

CResponse CFrameClient::receive() {
    namespace fmt = frame_format;
    unsigned char head[fmt::kResponseHeadSize];
    // The fixed-size head comes first because it holds the length that says how much more to read.
    readExactly(head, sizeof head);
    if (std::memcmp(head, fmt::kResponseMagic, fmt::kMagicSize) != 0)
        throw std::runtime_error("bad magic: " + std::string(reinterpret_cast<char*>(head), sizeof head));
    CResponse response;
    response.m_nId = hessianser::be_read_int32(head + fmt::kIdOffset);
    const std::int64_t length = hessianser::be_read_int64(head + fmt::kDataLengthOffset);
    // Checked before the allocation below, so a corrupt length cannot ask for a huge buffer. The
    // largest body taken is 1073741824 bytes.
    if (length < 0 || length > (1ll << 30))
        throw std::runtime_error("bad length");
    // Body and trailing CRC are read in one go. With a length of 0 only the CRC follows.
    std::string rest(static_cast<std::size_t>(length) + fmt::kCrcSize, '\0');
    readExactly(&rest[0], rest.size());
    // The checksum starts at kChecksummedFrom in the head and runs on over the body, the first
    // result being the start value of the second call. The received CRC itself is left out.
    std::uint32_t crc =
        CCrc32::update(0, head + fmt::kChecksummedFrom, fmt::kResponseHeadSize - fmt::kChecksummedFrom);
    crc = CCrc32::update(crc, rest.data(), static_cast<std::size_t>(length));
    const std::uint32_t received = static_cast<std::uint32_t>(hessianser::be_read_int32(rest.data() + length));
    if (crc != received)
        throw std::runtime_error("CRC mismatch");
    // Cuts off the CRC, so the caller gets the body alone.
    rest.resize(static_cast<std::size_t>(length));
    response.m_sBody = std::move(rest);
    return response;
}

std::string CFrameClient::call(const std::string& url, const std::string& body) {
    // Ids start at 1 and go up by one per call. Only one request is outstanding here, so the next
    // response must carry this id; unread answers to earlier send() calls would make the check
    // fail.
    const std::int32_t id = m_nNextId++;
    send(id, url, body);
    CResponse response = receive();
    if (response.m_nId != id)
        throw std::runtime_error("answer to another id");
    return response.m_sBody;
}

bool CFrameClient::closedByPeer(int timeoutMs) {
    auto& socket = m_stream.next_layer();
    // The socket stays non-blocking afterwards and the loop discards whatever it reads, so call
    // this only when no more responses are wanted from the connection.
    socket.non_blocking(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char scratch[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        boost::system::error_code ec;
        // Reads the TCP socket also for a TLS client. TLS records, a closing alert among them, are
        // then just bytes to skip, and only the end of the TCP connection or an error counts as
        // closed.
        socket.read_some(asio::buffer(scratch), ec);
        if (ec == asio::error::would_block) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (ec)
            return true;
    }
    return false;
}

// ---- HTTP ----------------------------------------------------------------

int httpPost(unsigned short port, const std::string& path, const std::string& body, std::string& reply,
             const std::string& method) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    // "Connection: close" asks the server to end the connection after its answer, which is what
    // lets the loop below read until an error instead of parsing the response length.
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUser-Agent: TarselHessianCln/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
    asio::write(socket, asio::buffer(request));
    std::string response;
    boost::system::error_code ec;
    char chunk[65536];
    for (;;) {
        std::size_t n = socket.read_some(asio::buffer(chunk), ec);
        // Appended before the error check; a failed read yields 0 bytes. End of stream and other
        // errors both end the loop, and the checks below decide whether the answer is usable.
        response.append(chunk, n);
        if (ec)
            break;
    }
    const std::size_t split = response.find("\r\n\r\n");
    if (response.compare(0, 9, "HTTP/1.1 ") != 0 || split == std::string::npos)
        throw std::runtime_error("not an HTTP answer: " + response);
    reply = response.substr(split + 4);
    // The status code is the three characters after the nine of "HTTP/1.1 ", so "HTTP/1.1 200 OK"
    // gives 200.
    return std::stoi(response.substr(9, 3));
}

// ---- call bodies -----------------------------------------------------------

namespace {
std::string startCall(const std::string& method) {
    std::string body;
    hessianser::write_remote_call_start(method, body);
    return body;
}
std::string& endCall(std::string& body) {
    // Closes the call, so all arguments must have been appended between startCall() and this.
    hessianser::write_remote_call_end(body);
    return body;
}
}  // namespace

std::string callBody(const std::string& method) {
    std::string body = startCall(method);
    return endCall(body);
}

std::string connectCall(const std::string& user, const std::string& password) {
    std::string body = startCall("sbt_connect");
    // The URL and version arguments are fixed; only user and password vary between tests. The
    // arguments carry no names, so their order matters.
    hessianser::write_string("https://kvrelay:4411", body);
    hessianser::write_string("1.0", body);
    hessianser::write_string(user, body);
    hessianser::write_string(password, body);
    return endCall(body);
}

std::string setCall(const std::string& method, std::int32_t setId) {
    std::string body = startCall(method);
    hessianser::write_int32(setId, body);
    return endCall(body);
}

std::string startBackupCall(const std::string& name, std::int64_t expected) {
    std::string body = startCall("StartBackup");
    hessianser::write_string(name, body);
    hessianser::write_int64(expected, body);
    return endCall(body);
}

std::string sendDataCall(const std::string& block) {
    std::string body = startCall("SendMoreData");
    hessianser::write_binary(block, body);
    return endCall(body);
}

std::string commitCall(std::int64_t total, std::int32_t crc) {
    std::string body = startCall("CommitBackup");
    hessianser::write_int64(total, body);
    hessianser::write_int32(crc, body);
    return endCall(body);
}

std::string startRestoreCall(const std::string& name) {
    std::string body = startCall("StartRestore");
    hessianser::write_string(name, body);
    return endCall(body);
}

std::string receiveCall(std::int32_t bytes) {
    std::string body = startCall("ReceiveMore");
    hessianser::write_int32(bytes, body);
    return endCall(body);
}

std::string deleteCall(std::int32_t setId, const std::vector<std::int32_t>& ids) {
    std::string body = startCall("delete_files");
    hessianser::write_int32(setId, body);
    // The ids keep the caller's order and duplicates, so a test can send the same id twice.
    std::list<std::int32_t> list(ids.begin(), ids.end());
    hessianser::write_list(list, body, [](std::int32_t v, std::string& out) { hessianser::write_int32(v, out); });
    return endCall(body);
}

// ---- reply decoders ----------------------------------------------------------

std::string faultMessage(const std::string& reply) {
    const void* p = reply.data();
    unsigned int n = static_cast<unsigned int>(reply.size());
    // A fault may stand at the very beginning or behind a reply start, so both places are tested.
    // The reply start is consumed only if no fault came first.
    if (!hessianser::isFault(p, n))
        hessianser::read_reply_start(p, n);
    if (!hessianser::isFault(p, n))
        return std::string();
    std::string code, message;
    hessianser::read_fault(code, message, p, n);
    return message;
}

namespace {
// Cursor after the reply start; throws for a fault.
void openReply(const std::string& reply, const void*& p, unsigned int& n) {
    // faultMessage() moves a cursor of its own, so p and n are set afresh from the start below.
    // They point into reply, which must stay alive and unchanged while the caller reads.
    const std::string fault = faultMessage(reply);
    if (!fault.empty())
        throw std::runtime_error("fault: " + fault);
    p = reply.data();
    n = static_cast<unsigned int>(reply.size());
    hessianser::read_reply_start(p, n);
}
}  // namespace

void expectNull(const std::string& reply) {
    const void* p;
    unsigned int n;
    openReply(reply, p, n);
    // A value other than null is an error here; reading the reply end as well makes sure the whole
    // structure was there.
    hessianser::read_NULL(p, n);
    hessianser::read_reply_end(p, n);
}

std::string remoteUrl(const std::string& reply) {
    const void* p;
    unsigned int n;
    openReply(reply, p, n);
    std::string type, url;
    hessianser::read_remote(type, url, p, n);
    hessianser::read_reply_end(p, n);
    return url;
}

std::string binaryValue(const std::string& reply) {
    const void* p;
    unsigned int n;
    openReply(reply, p, n);
    std::string value;
    hessianser::read_binary(value, p, n);
    hessianser::read_reply_end(p, n);
    return value;
}

std::vector<CSet> setList(const std::string& reply) {
    const void* p;
    unsigned int n;
    openReply(reply, p, n);
    std::list<CSet> sets;
    hessianser::read_list(sets, p, n, [](CSet& set, const void*& d, unsigned int& len) {
        hessianser::read_map_start("com.tarsel.api.private.sbt_set_info", d, len);
        std::string key;
        // Members may come in either order, and one that is absent leaves its default of 0 or an
        // empty name. An unknown key throws, so a field added by the server shows up in the tests.
        while (hessianser::read_another_map_member(key, d, len)) {
            if (key == "id")
                hessianser::read_int32(set.m_nId, d, len);
            else if (key == "name")
                hessianser::read_string(set.m_sName, d, len);
            else
                throw std::runtime_error("unexpected member " + key);
        }
    });
    hessianser::read_reply_end(p, n);
    return std::vector<CSet>(sets.begin(), sets.end());
}

std::vector<CFile> fileList(const std::string& reply) {
    const void* p;
    unsigned int n;
    openReply(reply, p, n);
    std::list<CFile> files;
    hessianser::read_list(files, p, n, [](CFile& file, const void*& d, unsigned int& len) {
        hessianser::read_map_start("com.tarsel.api.private.file_info", d, len);
        std::string key;
        // Same scheme as in setList(): order is free, absent members keep their defaults and
        // unknown ones throw.
        while (hessianser::read_another_map_member(key, d, len)) {
            if (key == "write_time")
                hessianser::read_int32(file.m_nWriteTime, d, len);
            else if (key == "create_time")
                hessianser::read_int32(file.m_nCreateTime, d, len);
            else if (key == "id")
                hessianser::read_int32(file.m_nId, d, len);
            else if (key == "name")
                hessianser::read_string(file.m_sName, d, len);
            else
                throw std::runtime_error("unexpected member " + key);
        }
    });
    hessianser::read_reply_end(p, n);
    return std::vector<CFile>(files.begin(), files.end());
}

// Starts from 0, as receive() does for frames. commitCall() takes the value as a signed 32-bit
// integer, so callers convert it.
std::uint32_t crcOf(const std::string& data) { return CCrc32::update(0, data.data(), data.size()); }

std::string patternBlock(std::size_t size, unsigned seed) {
    std::string block(size, '\0');
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes on each run, and a
    // shorter block is a prefix of a longer one with that seed.
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes the top byte because the low bits of such a generator repeat after short periods.
        // With seed 0, x goes from 12345 to 3554416254 and the first byte is 0xD3.
        block[i] = static_cast<char>(x >> 24);
    }
    return block;
}

std::string pathOf(const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
}

}  // namespace kvrelay_test
