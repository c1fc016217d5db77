/*
 * Turns asynchronous ReceiveMore answers into whole blocks for a reader that waits. askForMore
 * issues a read, its completion queues the data and asks again, and nextBlock cuts spans from the
 * front of the queue. Queue, counters and failure state are shared under one mutex, with one
 * condition variable for every wait. A failure sticks until the next start, and close waits for
 * outstanding reads before it drops the channel.
 */
#include "session/restore_stream.h"

#include <exception>
#include <utility>

bool CRestoreStream::start(const boost::shared_ptr<hessiancln::SBTRestoreChannel>& channel, int blockSize,
                           std::string& error) {
    recycleHandedOn();
    {
        CMutexLock lock(m_mutex);
        m_pChannel = channel;
        m_nReceiveSize = blockSize;
        m_nPendingReceives = 0;
        m_bReceiveFailed = false;
        m_sReceiveError.clear();
        m_lReceived.clear();
        m_nReceivedRun = 0;
        m_nReceivedOffset = 0;
    }
    // Answers that complete inside the call ask for more themselves, so the queue may be full
    // before this loop ends; the remaining calls then find no room and return.
    for (std::int64_t i = 0; i < kReadAhead; ++i)
        askForMore();
    CMutexLock lock(m_mutex);
    while (waitingForAnswers())
        m_cvReceived.wait(m_mutex);
    if (!m_bReceiveFailed)
        return true;
    error = m_sReceiveError;
    return false;
}

bool CRestoreStream::roomToReadAhead() const {
    // The queue limit holds back new requests, not answers under way: with 7 queued and 4 pending
    // one more read may leave, so up to 12 answers can end up waiting.
    return m_pChannel && !m_bReceiveFailed && m_nPendingReceives < kReadAhead &&
           static_cast<std::int64_t>(m_lReceived.size()) < kMaxQueuedAnswers;
}

bool CRestoreStream::waitingForAnswers() const {
    // The end of the data shows as nothing pending. Empty answers queue nothing and ask for
    // nothing, so after five of them the count has gone from 5 to 0 and the reader stops waiting.
    return m_lReceived.empty() && !m_bReceiveFailed && m_nPendingReceives > 0;
}

void CRestoreStream::askForMore() {
    hessiancln::SBTRestoreChannel* channel = nullptr;
    int size = 0;
    {
        CMutexLock lock(m_mutex);
        if (!roomToReadAhead())
            return;
        ++m_nPendingReceives;
        // Counted apart from the pending reads because the completion may run before
        // async_ReceiveMore returns. Pending can then be 0 while the raw channel pointer is still
        // in use, and close must not let the channel go.
        ++m_nIssuing;
        channel = m_pChannel.get();
        size = m_nReceiveSize;
    }
    std::string failure;
    bool left = true;
    try {
        // The answer is moved, not copied, from the completion into the queue.
        channel->async_ReceiveMore([this](hessiancln::CReceivedData& data) { received(data); },
                                   [this](const std::string& error) { failedToReceive(error); }, size);
    } catch (const std::exception& e) {
        left = false;
        failure = e.what();
    }
    CMutexLock lock(m_mutex);
    --m_nIssuing;
    if (!left) {
        --m_nPendingReceives;
        m_bReceiveFailed = true;
        m_sReceiveError = failure;
    }
    // Needed after a successful call too: close may be waiting for m_nIssuing to reach 0.
    m_cvReceived.notifyAll();
}

void CRestoreStream::received(hessiancln::CReceivedData& data) {
    bool more = false;
    {
        CMutexLock lock(m_mutex);
        --m_nPendingReceives;
        // Empty data ends the piece: nothing is queued and no request follows.
        // Data arriving after a failure or a close is dropped.
        if (data.size != 0 && !m_bReceiveFailed) {
            m_lReceived.push_back(std::move(data));
            more = true;
            if (!m_vSpareBuffers.empty()) {
                data.reply.swap(m_vSpareBuffers.back());
                m_vSpareBuffers.pop_back();
            }
        }
        m_cvReceived.notifyAll();
    }
    // Asked after the lock is released, since askForMore takes it. With answers completing inside
    // the call this recurses, and the queue limit bounds the depth.
    if (more)
        askForMore();
}

void CRestoreStream::failedToReceive(const std::string& error) {
    CMutexLock lock(m_mutex);
    --m_nPendingReceives;
    m_bReceiveFailed = true;
    m_sReceiveError = error;
    m_cvReceived.notifyAll();
}

std::int64_t CRestoreStream::nextBlock(std::vector<CDataSpan>& spans, std::string& error) {
    spans.clear();
    recycleHandedOn();
    std::size_t remaining = 0;
    {
        CMutexLock lock(m_mutex);
        remaining = static_cast<std::size_t>(m_nReceiveSize);
    }
    const std::int64_t blockSize = static_cast<std::int64_t>(remaining);
    while (remaining != 0) {
        // Completions stop asking once the queue is full, so the reader has to restart the
        // requests as it makes room.
        askForMore();
        CMutexLock lock(m_mutex);
        while (waitingForAnswers())
            m_cvReceived.wait(m_mutex);
        // A failure counts even when data is still queued.
        if (m_bReceiveFailed) {
            error = m_sReceiveError;
            spans.clear();
            return -1;
        }
        // Spans already gathered for a partial block are dropped: in a 240-byte piece with
        // 100-byte blocks, the third read collects 40 bytes, meets the end and answers 0.
        if (m_lReceived.empty()) {
            spans.clear();
            return 0;
        }
        // Take from the oldest answer's next run; what does not fit stays
        // queued for the next read.
        const hessiancln::CReceivedData& front = m_lReceived.front();
        const hessiancln::CReceivedData::CRun& run = front.runs[m_nReceivedRun];
        const std::size_t available = run.length - m_nReceivedOffset;
        // With 100-byte blocks and answers of one 70-byte run, a read takes 70, then 30 of the
        // next answer, and leaves the offset at 30; the next read begins with the remaining 40.
        const std::size_t take = available <= remaining ? available : remaining;
        spans.push_back(CDataSpan{front.at(run) + m_nReceivedOffset, take});
        remaining -= take;
        if (take < available) {
            m_nReceivedOffset += take;
        } else if (++m_nReceivedRun < front.runs.size()) {
            m_nReceivedOffset = 0;
        } else {
            // Moving the list node keeps the answer, and the spans, in place.
            m_lHandedOn.splice(m_lHandedOn.end(), m_lReceived, m_lReceived.begin());
            m_nReceivedRun = 0;
            m_nReceivedOffset = 0;
        }
    }
    return blockSize;
}

void CRestoreStream::close() {
    boost::shared_ptr<hessiancln::SBTRestoreChannel> channel;  // let go outside the lock
    {
        CMutexLock lock(m_mutex);
        // Set before waiting, so completions drop their data and issue no further read; the
        // pending count can then only fall.
        m_bReceiveFailed = true;
        m_sReceiveError = "Receive channel closed";
        while (m_nPendingReceives > 0 || m_nIssuing > 0)
            m_cvReceived.wait(m_mutex);
        m_lReceived.clear();
        m_nReceivedRun = 0;
        m_nReceivedOffset = 0;
        m_vSpareBuffers.clear();  // an idle session holds no answer buffers
        channel.swap(m_pChannel);
    }
    m_lHandedOn.clear();
}

void CRestoreStream::recycleHandedOn() {
    if (m_lHandedOn.empty())
        return;
    {
        CMutexLock lock(m_mutex);
        // A block made of a hundred 1-byte answers hands on a hundred buffers, of which at most
        // five are kept; the rest are freed with the list.
        for (hessiancln::CReceivedData& answer : m_lHandedOn)
            if (m_vSpareBuffers.size() < kMaxSpareBuffers)
                m_vSpareBuffers.push_back(std::move(answer.reply));
    }
    m_lHandedOn.clear();
}

std::int64_t CRestoreStream::queuedAnswers() const {
    CMutexLock lock(m_mutex);
    return static_cast<std::int64_t>(m_lReceived.size());
}

std::int64_t CRestoreStream::pendingReads() const {
    CMutexLock lock(m_mutex);
    return m_nPendingReceives;
}

std::size_t CRestoreStream::spareBuffers() const {
    CMutexLock lock(m_mutex);
    return m_vSpareBuffers.size();
}
