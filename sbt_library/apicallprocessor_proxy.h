// The call processor's operations through the proxy program (the Linux
// library): starts the proxy, checks its revision and turns every step into
// one request and reply on the two pipes. It never talks to the network and
// never lets a pipe failure end the host: a failed primitive leaves a trace
// entry and its result at the starting value.
#pragma once

#include "data_pipe_accessor.h"
#include "session_operations.h"

#include <cstdint>
#include <functional>
#include <list>
#include <set>
#include <string>

class CProxyOperations : public IKvRelaySession {
public:
    // The trace file and level are the processor's, read at every step;
    // proxyPath names the program to start.
    CProxyOperations(const std::string& traceFile, const std::uint64_t& traceLevel,
                     std::function<std::string()> proxyPath);
    // Stops and reaps the proxy (stopProxy).
    ~CProxyOperations() override;
    CProxyOperations(const CProxyOperations&) = delete;
    CProxyOperations& operator=(const CProxyOperations&) = delete;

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

    bool isProxyInitialized() const { return m_bPipeOpen; }
    int getPID() const { return m_nProxyPid; }
    void setPID(int pid) { m_nProxyPid = pid; }
    // Takes over the pipe ends of a proxy that runs already, in place of
    // starting one: the reply pipe's read end and the request pipe's write
    // end, closed with these operations.
    void attachPipe(int replyRead, int requestWrite);
    // The text of the last failure, asked of the proxy.
    std::string GetErrorMessage();

private:
    // The password goes from its SecretBytes straight to the pipe.
    bool SbtProxyinitialize(const std::string& privateAddress, const std::string& baseAddress,
                            const std::string& user, const SecretBytes& password);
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
    bool InitializeProxy();
    [[noreturn]] static void startChildApp(char* const* argv, int requestRead, int replyWrite, int execStatusWrite);
    // Sends the terminate operation and reaps the proxy if it ends soon.
    void End();
    // Reaps the proxy once it has ended, waiting up to timeoutMs; true when
    // it is reaped (or the host reaped it). A pid is never waited for twice.
    bool reapProxy(int timeoutMs);
    // At the end of the session: closes the pipes, which ends the proxy's
    // request loop, and reaps it; one that does not end within a few seconds
    // is killed, so no session leaves a process behind.
    void stopProxy() noexcept;
    // The text of a failure the proxy can no longer explain: how it ended,
    // or that it stopped answering on its pipes.
    std::string lostProxyText();
    std::int32_t GetExecutorVersion();
    // Writes the code only while the pipe is open; -1 otherwise.
    int SendOper(unsigned char code);
    // True for a primitive that did not fail; a failure is traced.
    bool CHECK(int result);
    bool writeNames(const std::set<std::string>& fileNames);
    bool readNames(std::list<std::string>& names);
    void LogTrace(const std::string& text);

    const std::string& m_sTraceFile;
    const std::uint64_t& m_nTraceLevel;
    const std::function<std::string()> m_proxyPath;
    // TLS and transport settings of the log-on, sent to the proxy before it
    // connects.
    std::string m_sCaFile;
    bool m_bVerifyCertificate = true;
    std::int64_t m_nReplyTimeoutSeconds = 0;
    int m_nProxyPid = 0;
    bool m_bProxyStarted = false;
    bool m_bProxyReaped = false;
    bool m_bProxyStatusKnown = false;  // m_nProxyStatus is the reaped proxy's wait status
    int m_nProxyStatus = 0;
    // Reply pipe (read) and request pipe (write) of the proxy; both -1 until
    // it is started, closed when these operations go.
    CDataPipeAccessor m_pipe{-1, -1};
    bool m_bPipeOpen = false;
};
