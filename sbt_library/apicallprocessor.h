// The per-session object behind the SBT entry points: reads the session
// configuration, then forwards every operation either to the proxy program
// (KV-Relay mode) or to the disk source. It creates no threads and takes no
// locks; one session's processor is used by one thread at a time.
#pragma once

#include "data_pipe_accessor.h"
#include "disk_call_processor.h"
#include "inifile.h"
#include "sbt_api.h"

#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <set>
#include <string>

class CApiCallProcessor {
public:
    // A failure whose text came from the proxy, cut to 999 characters.
    class Error : public std::exception {
    public:
        // Formats like printf. Callers pass texts from the proxy only as an
        // argument of "%s", never as the format.
        explicit Error(const char* format, ...) __attribute__((format(printf, 2, 3)));
        const char* what() const noexcept override { return m_szText; }

    private:
        char m_szText[1000];
    };

    explicit CApiCallProcessor(const char* traceFile);
    virtual ~CApiCallProcessor();
    CApiCallProcessor(const CApiCallProcessor&) = delete;
    CApiCallProcessor& operator=(const CApiCallProcessor&) = delete;

    void setTraceLevel(std::uint64_t level) { m_nTraceLevel = level; }
    std::uint64_t getTraceLevel() const { return m_nTraceLevel; }
    const char* getTraceFile() const { return m_sTraceFile.c_str(); }
    // Block size of the current transfer; the host's buffers hold one block.
    std::uint64_t getTransferBlockSize() const { return m_nTransferBlockSize; }

    // Reads the configuration named by CONNECT_INFO and prepares the session
    // in KV-Relay or disk-source mode. Throws on any failure.
    void initialize();
    // Ends the session; proxy failures are traced, never raised.
    void end();

    bool isProxyInitialized() const { return m_bPipeOpen; }
    int getPID() const { return m_nProxyPid; }
    void setPID(int pid) { m_nProxyPid = pid; }
    // The text of the last failure, asked of the proxy.
    std::string GetErrorMessage();

    // Operations of the entry points; each throws on failure.
    void startbackup(const char* fileName, std::uint64_t blockSize, std::uint64_t maxSize);
    void write(void* block);
    void startrestore(const char* fileName, std::uint64_t blockSize);
    // True when a block was delivered, false at the end of the data.
    bool read(void* block);
    void close(bool abort);
    // The catalogue result for a null-terminated list of names; owned by the
    // processor and valid until the next call or the end of the session.
    sbtbfinfo* getFilesInfo(char** fileNames);
    void remove_files(char** fileNames);
    // Abandons any running transfer; failures are traced, never raised.
    void cancel_active_transfers() noexcept;

    // The KV-Relay base address: ":4411" added when the value has no colon,
    // "https://" put in front when it does not begin with "http".
    static std::string makeBaseAddress(const std::string& kvRelay);
    // "KV-Relay: " and the set name, cut to 60 characters and "..." when it
    // would be longer than 63.
    static std::string makeSetDescription(const std::string& setName);

protected:
    // Path of the proxy program: the installation directory and its name.
    // Tests start a stand-in instead.
    virtual std::string proxyPath() const;

private:
    void initializeRemote(const CIniFileReader& config, const std::string& configPath);
    void readTlsSettings(const CIniFileReader& config, const std::string& configPath);
    static void checkTransferBlockSize(std::uint64_t blockSize);
    std::set<std::string> collectNames(char** fileNames, bool traceRequests);
    void freeCatalogue();

    // Proxy side (apicallprocessor_proxy.cpp).
    bool SbtProxyinitialize(const std::string& privateAddress, const std::string& baseAddress,
                            const std::string& user, const std::string& password);
    // Tells the proxy which CA file to trust besides the system store ("" for
    // none) and whether the KV-Relay's certificate is verified.
    bool SbtTlsSettings(const std::string& caFile, bool verifyCertificate);
    bool SbtListEraseAndCheckErrors(const std::string& setName, const std::string& configPath);
    std::string SbtGetSetName();
    bool sbtEnd();
    bool SbtClose(bool abort);
    std::int64_t SbtReadbuff(void* block);
    bool SbtWriteBuff(const void* block, std::int64_t count);
    bool SbtGetFilesInfo(const std::set<std::string>& fileNames);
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
    // At the end of the processor: closes the pipes, which ends the proxy's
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

    std::string m_sTraceFile;
    std::uint64_t m_nTraceLevel = 0;
    std::string m_sBackupSetName;
    // TLS settings of KV-Relay mode, read with the configuration and sent to
    // the proxy before the log-on.
    std::string m_sCaFile;
    bool m_bVerifyCertificate = true;
    // Label of catalogue results; the items point into it.
    std::string m_sSetDescription;
    int m_nProxyPid = 0;
    bool m_bProxyStarted = false;
    bool m_bProxyReaped = false;
    bool m_bProxyStatusKnown = false;  // m_nProxyStatus is the reaped proxy's wait status
    int m_nProxyStatus = 0;
    std::uint64_t m_nTransferBlockSize = 0;
    // Names of the last catalogue query; the result items point into them,
    // so they change only when the next query frees that result.
    std::list<std::string> m_lFoundFiles;
    std::list<std::string> m_lMissingFiles;
    std::unique_ptr<sbtbfinfo[]> m_pCatalogue;
    std::unique_ptr<CDiskCallProcessor> m_pDiskSource;
    // Reply pipe (read) and request pipe (write) of the proxy; both -1 until
    // it is started, closed when the processor goes.
    CDataPipeAccessor m_pipe{-1, -1};
    bool m_bPipeOpen = false;
};

// Directory the proxy program is started from.
std::string where_am_i_libvqk_ora_sbt();
