// The proxy's session object: holds the remote session with the KV-Relay on
// the library's behalf and answers every pipe operation with one call. One
// instance per process, driven from the request loop's thread only; it never
// touches the pipe itself and never lets a remote failure pass as success.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <string>

// A backup set as the KV-Relay reports it.
struct sbt_set_record {
    std::int32_t id = 0;
    std::string name;
};

// A stored backup piece as the KV-Relay's catalogue reports it.
struct sbt_file_record {
    std::int32_t write_time = 0;
    std::int32_t create_time = 0;
    std::int32_t id = 0;
    std::string name;
};

class sbtcommander {
public:
    sbtcommander();
    virtual ~sbtcommander();
    sbtcommander(const sbtcommander&) = delete;
    sbtcommander& operator=(const sbtcommander&) = delete;

    // Session set-up.
    bool SbtProxyinitialize(std::int64_t traceLevel, const std::string& traceFile, const std::string& privateApiUrl,
                            const std::string& connectUrl, const std::string& clientVersion, const std::string& user,
                            const std::string& password);
    void Access(std::int64_t traceLevel, const std::string& traceFile, const std::string& privateApiUrl);
    void setdispatcher();
    bool sbtconnect(const std::string& connectUrl, const std::string& clientVersion, const std::string& user,
                    const std::string& password);
    void sbtgetavailablesets();
    void sbtlisterase(const std::string& setName);
    bool sbtchecklistforerrors(const std::string& configFilePath);
    bool SbtListEraseAndCheckErrors(std::string setName, std::string configFilePath);
    std::string sbtgetsetname() const;
    // Certificate checks for the stream to the KV-Relay: an extra trusted CA
    // file (empty for none) and whether the peer's certificate is verified.
    bool SbtTlsSettings(std::string caFile, bool verifyCertificate);
    const std::string& tlsCaFile() const { return m_sTlsCaFile; }
    bool tlsVerifyCertificate() const { return m_bTlsVerifyCertificate; }

    void setErrorMsg(const std::string& message);
    std::string getLastErrorMsg() const;
    // One trace line at trace levels 1 and 2; nothing at level 0.
    void trace(const std::string& text);
    void keepAlive();
    // 1: backup channel, 2: restore channel, 3: session object.
    void sbtresetchannel(int kind);
    bool SbtEnd();

    // Transfers.
    bool SbtStartBackup(std::string pieceName, std::int64_t blockSize, std::int64_t maximumSize);
    bool SbtWriteBuff(const char* block, std::int64_t length);
    bool SbtStartRestore(std::string pieceName, std::int64_t blockSize);
    // One whole block into buffer: the block size, 0 at the end of the data,
    // -1 on failure.
    std::int64_t sbtreadnextblock(char* buffer);
    bool sbtclose(bool cancel);
    // The one-block transfer buffer: null, with size 0, until a transfer has
    // started.
    char* transferBuffer() { return m_pTransferBuffer; }
    std::int64_t transferBufferSize() const { return m_nBufferSize; }

    // Catalogue.
    bool SbtGetFilesInfo(std::set<std::string> names);
    bool SbtRemoveFiles(std::set<std::string> names);
    const std::list<sbt_file_record>& foundFiles() const { return m_lFoundFiles; }
    const std::list<std::string>& notFoundFiles() const { return m_lNotFoundFiles; }

private:
    // The session object returned by the logon, the backup channel and the
    // restore channel. This build opens no remote session, so none exists.
    bool hasSession() const { return false; }
    bool hasBackupChannel() const { return false; }
    bool hasRestoreChannel() const { return false; }
    // Logs on at the KV-Relay; throws when no session can be opened.
    void openSession(const std::string& connectUrl, const std::string& clientVersion, const std::string& user,
                     const std::string& password);
    void resetTransferState();

    std::int64_t m_nTraceLevel = 0;
    std::string m_sTraceFile;
    std::string m_sPrivateApiUrl;
    std::string m_sTlsCaFile;
    bool m_bTlsVerifyCertificate = true;
    std::list<sbt_set_record> m_lSets;
    std::int64_t m_nSetId = 0;
    std::string m_sSetName;
    std::string m_sLastError;

    std::int64_t m_nTransferBlockSize = 0;
    // Owned, allocated with malloc, freed by the destructor; holds one
    // transfer block of m_nBufferSize bytes.
    char* m_pTransferBuffer = nullptr;
    std::int64_t m_nBufferSize = 0;
    bool m_bBackupActive = false;
    bool m_bRestoreActive = false;
    bool m_bRestoreClosed = false;
    bool m_bReceiveFailed = false;
    std::string m_sBackupName;
    std::int64_t m_nBytesSent = 0;
    std::int64_t m_nPendingSends = 0;
    std::int64_t m_nPendingReceives = 0;

    std::list<sbt_file_record> m_lFoundFiles;
    std::list<std::string> m_lNotFoundFiles;
};
