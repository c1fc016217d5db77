// The call processor's KV-Relay session through the proxy program (the Linux
// library): starts the proxy (CProxyProcess), checks its revision and turns
// every step into one request and reply on the two pipes. It never talks to
// the network and never lets a pipe failure end the host: a failed primitive
// leaves a trace entry and its result at the starting value.
#pragma once

#include "proxy_process.h"
#include "session_operations.h"

#include <cstdint>
#include <list>
#include <set>
#include <string>

// Directory the proxy program is started from: the installation directory.
std::string where_am_i_libvqk_ora_sbt();

class CProxyOperations : public IKvRelaySession {
public:
    // The program a log-on starts: the installed proxy, or another one
    // (tests start a stand-in).
    explicit CProxyOperations(std::string proxyPath = installedProxyPath());
    // Stops and reaps the proxy.
    ~CProxyOperations() override;
    CProxyOperations(const CProxyOperations&) = delete;
    CProxyOperations& operator=(const CProxyOperations&) = delete;

    // The installed proxy program: where_am_i_libvqk_ora_sbt() and its name.
    static std::string installedProxyPath();

    // Starts the proxy and logs on through it; traces at the log-on's trace
    // file and level from here on.
    void logOn(const CSessionLogon& logon) override;
    bool needsBackupSetName() const override { return true; }
    std::string selectSet(const char* setName, const std::string& configPath) override;
    bool end() override { return sbtEnd(); }
    bool startBackup(const std::string& fileName, std::int64_t blockSize, std::int64_t maxSize) override {
        return SbtStartBackup(fileName, blockSize, maxSize);
    }
    bool write(const void* block, std::int64_t count) override { return SbtWriteBuff(block, count); }
    bool startRestore(const std::string& fileName, std::int64_t blockSize) override {
        return SbtStartRestore(fileName, blockSize);
    }
    std::int64_t read(void* block, std::int64_t capacity) override { return SbtReadbuff(block, capacity); }
    bool close(bool abort) override { return SbtClose(abort); }
    bool getFilesInfo(const std::set<std::string>& fileNames, std::list<std::string>& found,
                      std::list<std::string>& missing) override {
        return SbtGetFilesInfo(fileNames, found, missing);
    }
    bool removeFiles(const std::set<std::string>& fileNames) override { return SbtRemoveFiles(fileNames); }
    std::string lastError() override { return GetErrorMessage(); }

    // The pipes are open for requests.
    bool isProxyInitialized() const { return m_process.requestsOpen(); }
    int getPID() const { return m_process.pid(); }
    // Takes over the pipe ends of a proxy that runs already, in place of
    // starting one: the reply pipe's read end and the request pipe's write
    // end, closed with these operations.
    void attachPipe(int replyRead, int requestWrite);
    // The text of the last failure, asked of the proxy.
    std::string GetErrorMessage();

private:
    // The password goes from its SecretBytes straight to the pipe.
    bool SbtProxyinitialize(const CSessionLogon& logon);
    // Tells the proxy which CA file to trust besides the system store ("" for
    // none) and whether the KV-Relay's certificate is verified.
    bool SbtTlsSettings(const std::string& caFile, bool verifyCertificate);
    // Tells the proxy how many seconds its stream may wait for a reply from
    // the KV-Relay (0 waits for ever).
    bool SbtTransportSettings(std::int64_t replyTimeoutSeconds);
    bool SbtListEraseAndCheckErrors(const std::string& setName, const std::string& configPath);
    std::string SbtGetSetName();
    bool sbtEnd();
    bool SbtClose(bool abort);
    std::int64_t SbtReadbuff(void* block, std::int64_t capacity);
    bool SbtWriteBuff(const void* block, std::int64_t count);
    bool SbtGetFilesInfo(const std::set<std::string>& fileNames, std::list<std::string>& found,
                         std::list<std::string>& missing);
    bool SbtRemoveFiles(const std::set<std::string>& fileNames);
    bool SbtStartRestore(const std::string& fileName, std::int64_t blockSize);
    bool SbtStartBackup(const std::string& fileName, std::int64_t blockSize, std::int64_t maxSize);
    // Starts the proxy and checks its revision.
    bool InitializeProxy();
    // Sends the terminate operation and reaps the proxy if it ends soon.
    void End();
    std::int32_t GetExecutorVersion();
    // Writes the code only while the pipe is open; -1 otherwise.
    int SendOper(unsigned char code);
    // True for a primitive that did not fail; a failure is traced.
    bool CHECK(int result);
    bool writeNames(const std::set<std::string>& fileNames);
    bool readNames(std::list<std::string>& names);
    void LogTrace(const std::string& text);

    const std::string m_sProxyPath;
    // The log-on's trace file and level.
    std::string m_sTraceFile;
    std::uint64_t m_nTraceLevel = 0;
    bool m_bProxyStarted = false;
    CProxyProcess m_process;
    // The proxy's pipes (m_process's).
    CDataPipeAccessor& m_pipe;
};
