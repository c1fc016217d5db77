// The per-session object behind the SBT entry points: reads the session
// configuration, then forwards every operation to its session: the KV-Relay
// session it was made with (the proxy program's pipe exchanges in the Linux
// library, the session core in this process in the Windows one), or the disk
// source the configuration names instead (see session_operations.h). It
// creates no threads and takes no locks itself; one session's processor is
// used by one thread at a time.
#pragma once

#include "catalogue_result.h"
#include "inifile.h"
#include "sbt_api.h"
#include "session_operations.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <set>
#include <string>

class CDiskCallProcessor;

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

    // kvRelay is the session of KV-Relay mode; a build without one passes
    // null, and KV-Relay mode then fails at initialize.
    CApiCallProcessor(const char* traceFile, std::unique_ptr<IKvRelaySession> kvRelay);
    // Virtual: the context deletes its processor through this type, and test
    // processors derive from it.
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

    // The text of the last failure of the session (asked of the proxy on
    // Linux).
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

private:
    void initializeRemote(const CIniFileReader& config, const std::string& configPath);
    void readTlsSettings(const CIniFileReader& config, const std::string& configPath);
    void readReplyTimeout(const CIniFileReader& config, const std::string& configPath);
    static void checkTransferBlockSize(std::uint64_t blockSize);
    std::set<std::string> collectNames(char** fileNames, bool traceRequests);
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
    std::uint64_t m_nTransferBlockSize = 0;
    // The last catalogue result handed to the host, labelled with the set
    // description (or the disk source's label); its items point into it, so
    // it changes only with the next query.
    CCatalogueResult m_catalogue;
    // The KV-Relay session given at construction, and the disk source the
    // configuration may name instead. Both go after the destructor's last
    // trace entry (on Linux stopping the proxy).
    std::unique_ptr<IKvRelaySession> m_pKvRelay;
    std::unique_ptr<CDiskCallProcessor> m_pDiskSource;
    // Where every operation goes: one of the two.
    ISessionOperations* m_pSession;
};
