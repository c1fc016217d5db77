// The data side of one restore piece: five ReceiveMore calls stay in flight
// while few answers wait, answers queue as they arrive, and every read hands
// on one whole transfer block as spans of the answers that hold it, taken
// from as many answers as it needs, without a copy.
// An empty answer ends the data. It never calls out while holding its lock,
// and never hands on a block after a failure or a close.
#pragma once

#include "mutex.h"
#include "sbt_restore_channel_cln.h"
#include "thread_annotations.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

// A run of bytes of a block, in memory the stream keeps until the next read.
struct CDataSpan {
    const char* data;
    std::size_t size;
};

class CRestoreStream {
public:
    // ReceiveMore calls kept in flight, as long as fewer than
    // kMaxQueuedAnswers answers wait to be handed on: a reader slower than the
    // KV-Relay then holds a bounded number of answers, not the rest of the
    // piece.
    static constexpr std::int64_t kReadAhead = 5;
    static constexpr std::int64_t kMaxQueuedAnswers = 8;
    // Buffers of answers already handed on, kept to take in the next answers:
    // a fresh buffer for every answer would be allocated and faulted in anew.
    static constexpr std::size_t kMaxSpareBuffers = kReadAhead;

    CRestoreStream() = default;
    CRestoreStream(const CRestoreStream&) = delete;
    CRestoreStream& operator=(const CRestoreStream&) = delete;

    // The methods below run on the caller's thread (the proxy's request loop
    // or the host's thread), one at a time.

    // A new piece on the channel, whose StartRestore has succeeded: issues the
    // first reads of blockSize bytes each and waits for the first answer.
    // False, with the text in error, when a read failed first. The stream
    // holds the channel until close.
    bool start(const boost::shared_ptr<hessiancln::SBTRestoreChannel>& channel, int blockSize, std::string& error)
        EXCLUDES(m_mutex);
    // The next whole block as spans: blockSize when a whole block was read
    // (spans cover exactly that many bytes), 0 at the end of the data, -1 on
    // a failure (its text in error; after a close "Receive channel closed").
    // The spans stay valid until the next read or the close.
    std::int64_t nextBlock(std::vector<CDataSpan>& spans, std::string& error) EXCLUDES(m_mutex);
    // Stops reading: later reads fail with "Receive channel closed", the
    // reads in flight are waited for, whatever is queued is dropped, and the
    // channel is let go.
    void close() EXCLUDES(m_mutex);

    // Answers waiting to be handed on, reads in flight, buffers kept for
    // the next answers (for tests).
    std::int64_t queuedAnswers() const EXCLUDES(m_mutex);
    std::int64_t pendingReads() const EXCLUDES(m_mutex);
    std::size_t spareBuffers() const EXCLUDES(m_mutex);

private:
    bool roomToReadAhead() const REQUIRES(m_mutex);
    bool waitingForAnswers() const REQUIRES(m_mutex);
    // Issues one more read when there is room; the slot is taken under the
    // lock and the call made after it, and given back when the call cannot
    // leave.
    void askForMore() EXCLUDES(m_mutex);
    // Lets go of the answers the last read handed on, keeping their buffers
    // as spares.
    void recycleHandedOn() EXCLUDES(m_mutex);
    // Completions of the reads; they run on the stream connection's I/O
    // thread, or at once on the issuing thread when the call fails before it
    // leaves. Take the data over and leave a spare buffer in its place, which
    // the connection reads its next answer into.
    void received(hessiancln::CReceivedData& data) EXCLUDES(m_mutex);
    void failedToReceive(const std::string& error) EXCLUDES(m_mutex);

    // Caller's thread only: answers handed on whole by the last read, kept
    // until the next one.
    std::list<hessiancln::CReceivedData> m_lHandedOn;

    // Taken before any lock of the transport; never held while a call is
    // issued. m_cvReceived wakes the reader when an answer or failure comes.
    mutable CMutex m_mutex;
    CCondVar m_cvReceived;
    boost::shared_ptr<hessiancln::SBTRestoreChannel> m_pChannel GUARDED_BY(m_mutex);
    int m_nReceiveSize GUARDED_BY(m_mutex) = 0;  // bytes each ReceiveMore asks for
    std::int64_t m_nPendingReceives GUARDED_BY(m_mutex) = 0;
    // Calls being issued outside the lock through the channel; close lets
    // the channel go only when none is.
    int m_nIssuing GUARDED_BY(m_mutex) = 0;
    // Data received and not yet handed on, oldest first; of the front entry,
    // the runs before m_nReceivedRun and the first m_nReceivedOffset bytes of
    // that run are already handed on. Completions only append, and list
    // nodes never move, so a handed-on span into the front entry stays valid
    // while the reader works.
    std::list<hessiancln::CReceivedData> m_lReceived GUARDED_BY(m_mutex);
    std::size_t m_nReceivedRun GUARDED_BY(m_mutex) = 0;
    std::size_t m_nReceivedOffset GUARDED_BY(m_mutex) = 0;
    bool m_bReceiveFailed GUARDED_BY(m_mutex) = false;
    std::vector<std::string> m_vSpareBuffers GUARDED_BY(m_mutex);
    std::string m_sReceiveError GUARDED_BY(m_mutex);
};
