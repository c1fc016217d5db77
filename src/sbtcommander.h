// The proxy's session object: holds the remote session with the KV-Relay on
// the library's behalf and answers every pipe operation with one call. One
// instance per process, driven from the request loop's thread; only the
// completions of asynchronous transfers run on the stream connection's I/O
// thread. It never touches the pipe and never lets a remote failure pass as
// success.
#pragma once

#include "private_api_cln.h"
#include "sbt_access_cln.h"
#include "sbt_backup_channel_cln.h"
#include "sbt_records.h"
#include "sbt_restore_channel_cln.h"

#include <boost/shared_ptr.hpp>

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class sbtcommander {
public:
    // Number of ReceiveMore requests a restore keeps in flight, as long as
    // fewer than kMaxQueuedAnswers answers wait to be handed on.
    static const std::int64_t kReadAhead = 5;
    static const std::int64_t kMaxQueuedAnswers = 8;

    sbtcommander();
    // Releases the entry object, the transfer buffer, the channels and the
    // session object, then stops the connections.
    virtual ~sbtcommander();
    sbtcommander(const sbtcommander&) = delete;
    sbtcommander& operator=(const sbtcommander&) = delete;

    // Session set-up.
    bool SbtProxyinitialize(std::int64_t traceLevel, const std::string& traceFile, const std::string& privateApiUrl,
                            const std::string& connectUrl, const std::string& clientVersion, const std::string& user,
                            const std::string& password);
    void Access(std::int64_t traceLevel, const std::string& traceFile, const std::string& privateApiUrl);
    void init_log4cplus();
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
    // They take effect with the next setdispatcher.
    bool SbtTlsSettings(std::string caFile, bool verifyCertificate);
    const std::string& tlsCaFile() const { return m_sTlsCaFile; }
    bool tlsVerifyCertificate() const { return m_bTlsVerifyCertificate; }

    void setErrorMsg(const std::string& message);
    std::string getLastErrorMsg() const;
    // One trace line at trace levels 1 and 2; nothing at level 0.
    void trace(const std::string& text);
    // One trace line whatever the trace level, for failures nobody is told of
    // otherwise; never raises.
    void traceFailure(const std::string& text);
    // Pings the channels, or the session object when there is no channel.
    // A failed ping raises.
    void keepAlive();
    // 1: backup channel, 2: restore channel, 3: session object.
    void sbtresetchannel(int kind);
    bool SbtEnd();

    // Transfers.
    bool SbtStartBackup(std::string pieceName, std::int64_t blockSize, std::int64_t maximumSize);
    // Sends one block of the transfer block size; the length is not consulted.
    bool SbtWriteBuff(const char* block, std::int64_t length);
    // The two halves of SbtWriteBuff, for a caller that acknowledges the block
    // in between. canSendBlock is false, with the error text set, when there
    // is no backup channel or a send has failed. sendBlock raises when the
    // call cannot leave, after counting it as a failed send, so the next write
    // and the close fail with its text.
    bool canSendBlock();
    void sendBlock(const char* block);
    bool SbtStartRestore(std::string pieceName, std::int64_t blockSize);
    // One whole block into buffer: the block size, 0 at the end of the data,
    // -1 on failure.
    std::int64_t sbtreadnextblock(char* buffer);
    // The same without a copy where one answer is a whole block: data points
    // at the block's bytes, either that answer (kept until the next read) or
    // the transfer buffer, where smaller answers are joined.
    std::int64_t readNextBlock(const char*& data);
    bool sbtclose(bool cancel);
    // The one-block transfer buffer: null, with size 0, until a transfer has
    // started.
    char* transferBuffer() { return m_sTransferBlock.empty() ? nullptr : &m_sTransferBlock[0]; }
    std::int64_t transferBufferSize() const { return static_cast<std::int64_t>(m_sTransferBlock.size()); }

    // Catalogue.
    bool SbtGetFilesInfo(std::set<std::string> names);
    bool SbtRemoveFiles(std::set<std::string> names);
    const std::list<hessiancln::_tag_sbt_file_info>& foundFiles() const { return m_lFoundFiles; }
    const std::list<std::string>& notFoundFiles() const { return m_lNotFoundFiles; }

private:
    void resetTransferState();
    void prepareTransferBuffer(std::int64_t blockSize);

    // Completions of the asynchronous transfers; they run on the stream
    // connection's I/O thread (or at once on the caller's thread when the
    // connection has already failed).
    // blockCrc is the CRC-32 of the acknowledged block of blockSize bytes.
    void data_sent(std::uint32_t blockCrc, std::int64_t blockSize);
    void failed_to_send(const std::string& error);
    // The caller holds m_mtxReceive.
    bool roomToReadAhead() const;
    void async_ask_for_more();
    // Takes the data over.
    void data_received(std::string&& data);
    void failed_to_receive(const std::string& error);
    // Common part of the two block reads; assembly receives a block that
    // spans several answers.
    std::int64_t nextBlock(char* assembly, const char*& data);
    // Backup side of sbtclose: waits for every send, then commits, cancels or,
    // after a failed send, cancels and fails.
    bool closeBackup(bool cancel);
    // Restore side of sbtclose: stops reading, waits for the requests in
    // flight, drops what is queued and cancels the remote restore.
    void closeRestore();

    std::int64_t m_nTraceLevel = 0;
    std::string m_sTraceFile;
    std::string m_sPrivateApiUrl;
    std::string m_sTlsCaFile;
    bool m_bTlsVerifyCertificate = true;

    // The entry object, created once; deleted first by the destructor.
    std::unique_ptr<hessiancln::PrivateAPIAccess> m_pPrivateApi;
    // The transport installed by the last setdispatcher, shared with every
    // remote object of the session; kept so the destructor can stop it.
    boost::shared_ptr<hessiancln::ICallDispatcher> m_pDispatcher;
    boost::shared_ptr<hessiancln::SBTAccess> m_pAccess;
    // At most one channel exists at a time; both are kept across pieces.
    boost::shared_ptr<hessiancln::SBTBackupChannel> m_pBackupChannel;
    boost::shared_ptr<hessiancln::SBTRestoreChannel> m_pRestoreChannel;
    std::list<hessiancln::_tag_sbt_set_info> m_lSets;
    std::int64_t m_nSetId = 0;
    std::string m_sSetName;
    std::string m_sLastError;

    std::int64_t m_nTransferBlockSize = 0;
    // The transfer buffer: one transfer block, sized once per block size and
    // reused for every block. Blocks are read from the pipe straight into it
    // and it is handed to SendMoreData as it is, so a block is not copied
    // again on its way out. Only the request loop's thread touches it.
    std::string m_sTransferBlock;
    bool m_bBackupActive = false;
    bool m_bRestoreActive = false;
    bool m_bRestoreClosed = false;
    std::string m_sBackupName;
    // A block written from elsewhere than the transfer buffer goes out from
    // here; request loop's thread only.
    std::string m_sSendBlock;
    // The answer readNextBlock last handed out whole; request loop's thread
    // only.
    std::string m_sWholeBlock;

    // Backup side. m_mtxSend guards the five fields below it; m_cvSend wakes
    // sbtclose when a send completes. Taken before any lock of the connection.
    std::mutex m_mtxSend;
    std::condition_variable m_cvSend;
    std::int64_t m_nPendingSends = 0;
    bool m_bSendFailed = false;
    std::string m_sSendError;
    std::int64_t m_nBytesSent = 0;
    // Running CRC-32 (zlib) of the acknowledged blocks, in acknowledgement
    // order; each block's own CRC is computed when it is sent and combined in.
    std::uint32_t m_crc = 0;

    // Restore side. m_mtxReceive guards the seven fields below it; m_cvReceive
    // wakes the readers. New requests are issued while it is held, and a
    // connection that has already failed calls the error completion at once on
    // the issuing thread, so the lock is recursive. Taken before any lock of
    // the connection.
    std::recursive_mutex m_mtxReceive;
    std::condition_variable_any m_cvReceive;
    std::int64_t m_nPendingReceives = 0;
    int m_nReceiveSize = 0;  // bytes each ReceiveMore asks for
    // Data received and not yet handed on, oldest first; the first
    // m_nReceivedOffset bytes of the front entry are already handed on.
    std::list<std::string> m_lReceived;
    std::size_t m_nReceivedOffset = 0;
    bool m_bReceiveFailed = false;
    std::string m_sReceiveError;

    std::list<hessiancln::_tag_sbt_file_info> m_lFoundFiles;
    std::list<std::string> m_lNotFoundFiles;
};
