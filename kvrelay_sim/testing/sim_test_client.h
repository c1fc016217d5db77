// Test-only helpers for driving a running kvrelay_sim: start the program and
// learn its ports, a small blocking framed-stream client (TCP or TLS) built on
// the frame layout and the serializer, and builders and decoders for the
// calls and replies of the remote API. Never used by the server itself.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "child_process.h"
#include "temp_dir.h"

namespace kvrelay_test {

// A running kvrelay_sim with its own store, users file and call log in a
// temporary directory. Stopped (SIGTERM) when the object goes away, and let
// go on first if it was suspended.
class CSimProcess {
public:
    // `users` is the users file content; `extra` more command-line options.
    explicit CSimProcess(const std::string& users, const std::vector<std::string>& extra = {},
                         const std::string& storeDir = std::string());
    ~CSimProcess();

    unsigned short streamPort() const { return m_nStreamPort; }
    unsigned short tlsPort() const { return m_nTlsPort; }
    unsigned short httpPort() const { return m_nHttpPort; }
    std::string url(const std::string& path = "/private") const;
    const std::string& storeDir() const { return m_sStoreDir; }
    std::string callLog() const;
    // Descriptors the running server holds open.
    std::size_t openDescriptors() const;
    std::string output() const;
    // Sends the signal (SIGTERM by default) and returns the exit code.
    int stop(int signal = 15);
    int pid() const;
    // Sends a signal and returns at once (SIGSTOP, SIGCONT, ...).
    void signal(int signal);
    // For a server that is meant to end by itself or by a signal the test
    // sent (an injected kill): waits up to timeoutMs and returns the exit
    // code (128 + signal), or -1 while it still runs. Once it has ended the
    // destructor no longer counts its exit code as a failure.
    int awaitEnd(int timeoutMs);
    // Halts the process (SIGSTOP), as a KV-Relay that no longer answers
    // although its connections stay open, and lets it go on (SIGCONT).
    void suspend();
    void resume();
    vqktest_support::TempDir& dir() { return m_dir; }

private:
    vqktest_support::TempDir m_dir;
    std::string m_sStoreDir;
    std::unique_ptr<vqktest_support::ChildProcess> m_pChild;
    unsigned short m_nStreamPort = 0;
    unsigned short m_nTlsPort = 0;
    unsigned short m_nHttpPort = 0;
    bool m_bEndExpected = false;
    bool m_bSuspended = false;
};

struct CResponse {
    std::int32_t m_nId = 0;
    std::string m_sBody;
};

// A blocking framed-stream connection to 127.0.0.1.
class CFrameClient {
public:
    CFrameClient(unsigned short port, bool tls = false);
    void send(std::int32_t id, const std::string& url, const std::string& body);
    void sendRaw(const std::string& bytes);
    // Reads one response; throws std::runtime_error on a closed connection,
    // a bad magic or a CRC mismatch (with that in the message).
    CResponse receive();
    // Sends with the next id and waits for that answer.
    std::string call(const std::string& url, const std::string& body);
    // True when the server closed the connection (a read returns EOF or an
    // error within the time limit).
    bool closedByPeer(int timeoutMs = 5000);

private:
    void readExactly(void* data, std::size_t size);
    void writeAll(const void* data, std::size_t size);

    boost::asio::io_context m_io;
    boost::asio::ssl::context m_tlsContext;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> m_stream;
    bool m_bTls;
    std::int32_t m_nNextId = 1;
};

// One HTTP POST to 127.0.0.1:port at `path`; returns the status code and body.
int httpPost(unsigned short port, const std::string& path, const std::string& body, std::string& reply,
             const std::string& method = "POST");

// Call bodies of the remote API.
std::string callBody(const std::string& method);
std::string connectCall(const std::string& user, const std::string& password);
std::string setCall(const std::string& method, std::int32_t setId);
std::string startBackupCall(const std::string& name, std::int64_t expected);
std::string sendDataCall(const std::string& block);
std::string commitCall(std::int64_t total, std::int32_t crc);
std::string startRestoreCall(const std::string& name);
std::string receiveCall(std::int32_t bytes);
std::string deleteCall(std::int32_t setId, const std::vector<std::int32_t>& ids);

struct CSet {
    std::int32_t m_nId = 0;
    std::string m_sName;
};
struct CFile {
    std::int32_t m_nWriteTime = 0, m_nCreateTime = 0, m_nId = 0;
    std::string m_sName;
};

// Reply decoders. Each throws std::runtime_error("fault: <message>") for a
// fault reply and hessianser::serialize_exception for a malformed one.
std::string faultMessage(const std::string& reply);  // empty when no fault
void expectNull(const std::string& reply);
std::string remoteUrl(const std::string& reply);
std::string binaryValue(const std::string& reply);
std::vector<CSet> setList(const std::string& reply);
std::vector<CFile> fileList(const std::string& reply);

std::uint32_t crcOf(const std::string& data);
// Deterministic test data.
std::string patternBlock(std::size_t size, unsigned seed);
// Path part of an object URL.
std::string pathOf(const std::string& url);

}  // namespace kvrelay_test
