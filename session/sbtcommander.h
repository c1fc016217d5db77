// The session core: holds the remote session with the KV-Relay (log-on,
// backup-set choice, keep-alive, release), moves backup and restore data
// through its two transfer streams, and answers catalogue queries. The proxy
// drives it from its request loop; an in-process host drives it from the
// host's thread. It knows nothing of pipes or processes, receives its
// transport from outside, and never lets a remote failure pass as success.
#pragma once

#include "session/backup_stream.h"
#include "session/commander_trace.h"
#include "session/restore_stream.h"
#include "session/session_options.h"
#include "session/transfer_buffer_pool.h"

#include "dispatch/call_dispatcher.h"
#include "private_api_cln.h"
#include "sbt_access_cln.h"
#include "sbt_backup_channel_cln.h"
#include "sbt_records.h"
#include "sbt_restore_channel_cln.h"
#include "secret_bytes.h"
#include "tls/tls_settings.h"
#include "stream/transport_settings.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

// What a session's transport is made from.
struct CDispatcherSettings {
    std::int64_t traceLevel = 0;
    std::string traceFile;
    hessiancln::CTlsSettings tls;
    hessiancln::CTransportSettings transport;
};

// Makes the transport that every remote object of a session shares.
typedef std::function<boost::shared_ptr<hessiancln::ICallDispatcher>(const CDispatcherSettings&)>
    dispatcher_factory_t;

// Hears of a log-on's steps as they begin, for a host that traces the log-on
// under its own names. Called on the log-on's thread; a listener that raises
// fails the log-on with its text.
class ILogOnListener {
public:
    // sbt_connect is about to be called.
    virtual void connecting() = 0;
    // sbt_connect failed with this text (before any prefix).
    virtual void connectRefused(const std::string& text) = 0;
    // The backup sets are about to be listed.
    virtual void listingSets() = 0;

protected:
    ~ILogOnListener() = default;
};

// Threads: every public method is called on one caller thread at a time (the
// proxy's request loop, or the host's thread in-process); only the completions
// of the transfer streams run on the transport's I/O thread. The members
// below are the caller thread's; the streams guard their own.
class sbtcommander {
public:
    // The options that concern the commander: whose names its trace lines
    // carry, and the prefix of a refused log-on's text.
    explicit sbtcommander(dispatcher_factory_t dispatcherFactory, const CSessionOptions& options = CSessionOptions());
    // Releases the entry object, the channels and the session object, then
    // stops the transport while the streams still exist.
    virtual ~sbtcommander();
    sbtcommander(const sbtcommander&) = delete;
    sbtcommander& operator=(const sbtcommander&) = delete;

    // Session set-up.
    // Certificate checks for the stream to the KV-Relay: an extra trusted CA
    // file (empty for none) and whether the peer's certificate is verified.
    // They take effect with the next log-on's transport.
    void setTlsSettings(std::string caFile, bool verifyCertificate);
    const std::string& tlsCaFile() const { return m_tls.m_sCaFile; }
    bool tlsVerifyCertificate() const { return m_tls.m_bVerifyPeer; }
    // Seconds a call may wait on the stream to the KV-Relay with nothing
    // received before the connection fails; 0 (the default) waits for ever.
    // It takes effect with the next log-on's transport.
    void setReplyTimeout(std::uint32_t replyTimeoutSeconds);
    std::uint32_t replyTimeoutSeconds() const { return m_transport.m_nReplyTimeoutSeconds; }
    // The log-on: the entry object for privateApiUrl (an existing one is
    // kept), a fresh transport from the settings above, sbt_connect and the
    // list of backup sets. A refused sbt_connect answers false, its text
    // (after the options' prefix) kept as the error text; a failure of any
    // other step raises. `listener`, when given, hears of the steps. The
    // password stays in the caller's SecretBytes until the log-on call is
    // encoded (see PrivateAPIAccess::sbt_connect).
    bool SbtProxyinitialize(std::int64_t traceLevel, const std::string& traceFile, const std::string& privateApiUrl,
                            const std::string& connectUrl, const std::string& clientVersion, const std::string& user,
                            const SecretBytes& password, ILogOnListener* listener = nullptr);
    // Drops the entry object, which releases it on the KV-Relay; the session
    // object obtained through it stays.
    void releaseEntryObject();
    // Chooses the backup set: the one of that name, letter case aside, or
    // with a null name the one set the user sees. False, with the reason as
    // the error text, unless exactly one set is left; a success clears the
    // error text.
    bool SbtListEraseAndCheckErrors(const char* setName, const std::string& configFilePath);
    std::string sbtgetsetname() const;

    // Where the trace lines go until a log-on names the trace file and level.
    void setTraceTarget(std::int64_t traceLevel, const std::string& traceFile);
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
    // Releases the channels and the session object.
    bool SbtEnd();

    // Transfers. A block that is refused or fails fails its piece: every later
    // write is refused, and the close cancels the piece instead of committing
    // it and answers false with the first failure's text.
    bool SbtStartBackup(std::string pieceName, std::int64_t blockSize, std::int64_t maximumSize);
    // Sends one whole block: a length other than the transfer block size is
    // refused. A block that is not the current transfer buffer is copied into
    // one.
    bool SbtWriteBuff(const char* block, std::int64_t length);
    // The two halves of SbtWriteBuff, for a caller that acknowledges a block
    // before it is sent. acceptBlock takes the block that the caller read
    // into `block` (the transfer buffer; null when there was none): `received`
    // of the `announced` bytes. Unless it is one whole block and a piece can
    // take it, it is refused (see refuseBlock) and the answer is false.
    // sendBlock raises when the call cannot leave, after failing the piece.
    bool acceptBlock(const char* block, std::int64_t announced, std::int64_t received);
    void sendBlock(const char* block);
    // A block the caller cannot take: error becomes the error text and the
    // running piece fails.
    void refuseBlock(const std::string& error);
    bool SbtStartRestore(std::string pieceName, std::int64_t blockSize);
    // One whole block into buffer: the block size, 0 at the end of the data,
    // -1 on failure.
    std::int64_t sbtreadnextblock(char* buffer);
    // The same without a copy: spans cover the block's bytes where the
    // answers hold them, valid until the next read or the close.
    std::int64_t readBlockSpans(std::vector<CDataSpan>& spans);
    bool sbtclose(bool cancel);
    // The transfer buffer of one block, free to be written: null, with size
    // 0, until a transfer has started (or when no new buffer could be had
    // after the last send). A block sent from it keeps it, and the next block
    // gets another, so its address changes with every sendBlock.
    char* transferBuffer() { return m_currentBuffer.data; }
    std::int64_t transferBufferSize() const { return static_cast<std::int64_t>(m_currentBuffer.size); }
    std::int64_t transferBlockSize() const { return m_nTransferBlockSize; }

    // Catalogue.
    bool SbtGetFilesInfo(std::set<std::string> names);
    bool SbtRemoveFiles(std::set<std::string> names);
    const std::list<hessiancln::_tag_sbt_file_info>& foundFiles() const { return m_lFoundFiles; }
    const std::list<std::string>& notFoundFiles() const { return m_lNotFoundFiles; }

private:
    // The steps of the log-on.
    void Access(std::int64_t traceLevel, const std::string& traceFile, const std::string& privateApiUrl);
    void setdispatcher();
    bool sbtconnect(const std::string& connectUrl, const std::string& clientVersion, const std::string& user,
                    const SecretBytes& password, ILogOnListener* listener);
    void sbtgetavailablesets();
    // The steps of the set choice.
    void sbtlisterase(const std::string& setName);
    bool sbtchecklistforerrors(const std::string& configFilePath);
    // 1: backup channel, 2: restore channel, 3: session object.
    void sbtresetchannel(int kind);

    void resetTransferState();
    void prepareTransferBuffer(std::int64_t blockSize);
    // False, with the error text set, when there is no backup channel or the
    // piece has failed.
    bool canSendBlock();
    // Refuses (see refuseBlock) a length other than the block size.
    bool checkBlockLength(std::int64_t length);
    // Why there is no transfer buffer, for a block that came without one.
    std::string missingBufferError() const;
    // Backup side of sbtclose.
    bool closeBackup(bool cancel);
    // Restore side of sbtclose: stops reading, drops what is queued and
    // cancels the remote restore.
    void closeRestore();

    const dispatcher_factory_t m_dispatcherFactory;
    const std::string m_sRefusedLogOnPrefix;
    CCommanderTrace m_trace;
    std::string m_sPrivateApiUrl;
    hessiancln::CTlsSettings m_tls;
    hessiancln::CTransportSettings m_transport;

    // The entry object, created once per Access; deleted first by the
    // destructor.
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
    // Transfer buffers of one block each, sized once per block size and
    // reused once their blocks have left: as many as the sends in flight, the
    // block being sent and the next one being filled. Blocks are read from the pipe
    // straight into the current one and sent from it as they are.
    CTransferBufferPool m_bufferPool{static_cast<std::size_t>(CBackupStream::kMaxPendingSends) + 2};
    CTransferBufferPool::CBuffer m_currentBuffer;
    std::string m_sBufferError;  // why the last buffer could not be had
    bool m_bRestoreActive = false;
    bool m_bRestoreClosed = false;
    std::string m_sBackupName;
    // Spans of the last block handed on by sbtreadnextblock.
    std::vector<CDataSpan> m_vReadSpans;

    // The transfer streams; their completions use m_trace, declared before
    // them.
    CBackupStream m_backup;
    CRestoreStream m_restore;

    std::list<hessiancln::_tag_sbt_file_info> m_lFoundFiles;
    std::list<std::string> m_lNotFoundFiles;
};
