// The data side of one backup piece: every block leaves as an asynchronous
// SendMoreData call, and the byte count and CRC-32 of what the KV-Relay
// acknowledged grow as its answers arrive. Close waits for every send, then
// commits, cancels, or after a failed send or a refused block cancels and
// fails with the first failure's text. It never commits a piece one of whose
// blocks was refused or went unacknowledged, and never calls out while holding
// its lock.
#pragma once

#include "session/commander_trace.h"
#include "session/transfer_buffer_pool.h"

#include "mutex.h"
#include "sbt_backup_channel_cln.h"
#include "thread_annotations.h"

#include <cstdint>
#include <string>

class CBackupStream {
public:
    // How close ended the piece.
    enum class CloseOutcome {
        NotActive,   // no piece was open: nothing was sent to the KV-Relay
        Committed,   // CommitBackup with the acknowledged count and CRC-32
        Cancelled,   // CancelBackup, as asked
        SendFailed,  // a block was refused or not acknowledged: cancelled, and
                     // the error text (the first failure's) says why
    };

    // Sends in flight at most. A caller faster than the KV-Relay (a host
    // that runs the session in its own process has no pipe to pace it) waits
    // in send for the oldest answer, so a piece never piles up in memory:
    // every send holds its transfer buffer until it is answered.
    static constexpr std::int64_t kMaxPendingSends = 8;

    // The trace must outlive the stream.
    explicit CBackupStream(const CCommanderTrace& trace) : m_trace(trace) {}
    CBackupStream(const CBackupStream&) = delete;
    CBackupStream& operator=(const CBackupStream&) = delete;

    // The methods below run on the caller's thread (the proxy's request loop
    // or the host's thread), one at a time.

    // The stream keeps no reference to the channel, so dropping the
    // commander's releases it; each call is given the channel of the piece.

    // A new piece whose StartBackup has succeeded: the count and checksum
    // start afresh. Must not be called while sends are outstanding (close
    // waits for them).
    void start(std::int64_t blockSize) EXCLUDES(m_mutex);
    bool active() const { return m_bActive; }
    // False, with the first failure's text in error, once a send has failed
    // or a block was refused.
    bool canSend(std::string& error) const EXCLUDES(m_mutex);
    // A block of the active piece that the caller could not take (no buffer
    // for it, a wrong length, a call that could not be made): the piece has a
    // hole, so it fails like a failed send. Nothing without an active piece.
    void refuse(const std::string& error) EXCLUDES(m_mutex);
    // Issues SendMoreData for the block (of the block size given at start)
    // and returns without waiting for the answer (first waiting while
    // kMaxPendingSends are in flight); the block is sent from its
    // buffer, which the call holds until it has been written. When the call
    // cannot leave it counts as a failed send (the later writes and the close
    // fail with its text) and its exception is raised.
    void send(hessiancln::SBTBackupChannel& channel, const CTransferBufferPool::CBuffer& block) EXCLUDES(m_mutex);
    // Waits until no send is outstanding, then ends an active piece: cancel
    // calls CancelBackup; otherwise CommitBackup with the acknowledged byte
    // count and CRC-32, unless a send failed or a block was refused (then
    // CancelBackup and SendFailed, with the first failure's text in error).
    // The channel's own failures are raised.
    CloseOutcome close(hessiancln::SBTBackupChannel& channel, bool cancel, std::string& error) EXCLUDES(m_mutex);

    // Bytes acknowledged in this piece, and their CRC-32 (for tests and
    // traces).
    std::int64_t bytesSent() const EXCLUDES(m_mutex);
    std::uint32_t crc() const EXCLUDES(m_mutex);

private:
    // Completions of the sends; they run on the stream connection's I/O
    // thread, or at once on the caller's thread when the call fails before it
    // leaves.
    void sent(std::uint32_t blockCrc, std::int64_t blockSize) EXCLUDES(m_mutex);
    void failedToSend(const std::string& error) EXCLUDES(m_mutex);
    // Marks the piece failed; the first failure's text is the one kept.
    void markFailed(const std::string& error) REQUIRES(m_mutex);

    const CCommanderTrace& m_trace;

    // Caller's thread only.
    std::int64_t m_nBlockSize = 0;
    bool m_bActive = false;

    // Taken before any lock of the transport; never held while a call is
    // issued. m_cvSent wakes close when a send completes.
    mutable CMutex m_mutex;
    CCondVar m_cvSent;
    std::int64_t m_nPendingSends GUARDED_BY(m_mutex) = 0;
    // A send failed or a block was refused in this piece; the first text.
    bool m_bSendFailed GUARDED_BY(m_mutex) = false;
    std::string m_sSendError GUARDED_BY(m_mutex);
    std::int64_t m_nBytesSent GUARDED_BY(m_mutex) = 0;
    // Running CRC-32 of the acknowledged blocks, in acknowledgement order;
    // each block's own CRC comes with its completion and is combined in.
    std::uint32_t m_crc GUARDED_BY(m_mutex) = 0;
};
