// The per-session object behind the SBT entry points: reads the session
// configuration, then forwards every operation either to the remote session
// (KV-Relay mode: the proxy program on Linux, the session core in this
// process on Windows, see session_operations.h) or to the disk source. It
// creates no threads and takes no locks itself; one session's processor is
// used by one thread at a time.
#pragma once

#include "disk_call_processor.h"
#include "inifile.h"
#include "sbt_api.h"
#include "session_operations.h"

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
    // Ends the session; remote failures are traced, never raised.
    void end();

#ifndef VQK_SESSION_IN_PROCESS
    bool isProxyInitialized() const;
    int getPID() const;
    void setPID(int pid);
#endif
    // The text of the last failure of the remote session (asked of the proxy
    // on Linux).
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
#ifndef VQK_SESSION_IN_PROCESS
    // Path of the proxy program: the installation directory and its name.
    // Tests start a stand-in instead.
    virtual std::string proxyPath() const;
    // Takes over the pipe ends of a proxy that runs already, in place of
    // starting one (tests and fuzzing drive the pipe themselves): the reply
    // pipe's read end and the request pipe's write end, closed with the
    // processor.
    void attachProxyPipe(int replyRead, int requestWrite);
#endif

private:
    // The remote half of this build: the proxy's operations
    // (apicallprocessor_proxy.cpp) or the in-process ones (windows_library/),
    // whichever source the build links.
    std::unique_ptr<IKvRelaySession> makeSessionOperations();
    void initializeRemote(const CIniFileReader& config, const std::string& configPath);
    void readTlsSettings(const CIniFileReader& config, const std::string& configPath);
    void readReplyTimeout(const CIniFileReader& config, const std::string& configPath);
    static void checkTransferBlockSize(std::uint64_t blockSize);
    std::set<std::string> collectNames(char** fileNames, bool traceRequests);
    void freeCatalogue();
    // One trace entry at trace levels 1 and 2.
    void LogTrace(const std::string& text);

    std::string m_sTraceFile;
    std::uint64_t m_nTraceLevel = 0;
    std::string m_sBackupSetName;
    // TLS settings of KV-Relay mode, read with the configuration and given
    // to the log-on.
    std::string m_sCaFile;
    bool m_bVerifyCertificate = true;
    // "Reply Timeout" of KV-Relay mode, read with the configuration and
    // given to the log-on with the TLS settings.
    std::int64_t m_nReplyTimeoutSeconds = 0;
    // Label of catalogue results; the items point into it.
    std::string m_sSetDescription;
    std::uint64_t m_nTransferBlockSize = 0;
    // Names of the last catalogue query; the result items point into them,
    // so they change only when the next query frees that result.
    std::list<std::string> m_lFoundFiles;
    std::list<std::string> m_lMissingFiles;
    std::unique_ptr<sbtbfinfo[]> m_pCatalogue;
    std::unique_ptr<CDiskCallProcessor> m_pDiskSource;
    // Made with the processor, after the trace members it reads; goes after
    // the destructor's last trace entry (on Linux closing the pipes).
    std::unique_ptr<IKvRelaySession> m_pSession;
};

#ifndef VQK_SESSION_IN_PROCESS
// Directory the proxy program is started from.
std::string where_am_i_libvqk_ora_sbt();
#endif
