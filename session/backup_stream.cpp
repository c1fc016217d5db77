#include "session/backup_stream.h"

#include "crc32.h"

#include <exception>

void CBackupStream::start(std::int64_t blockSize) {
    m_nBlockSize = blockSize;
    {
        CMutexLock lock(m_mutex);
        m_nBytesSent = 0;
        m_nPendingSends = 0;
        m_bSendFailed = false;
        m_sSendError.clear();
        m_crc = 0;
    }
    m_bActive = true;
}

bool CBackupStream::canSend(std::string& error) const {
    CMutexLock lock(m_mutex);
    if (!m_bSendFailed)
        return true;
    error = m_sSendError;
    return false;
}

void CBackupStream::refuse(const std::string& error) {
    if (!m_bActive)
        return;
    CMutexLock lock(m_mutex);
    markFailed(error);
}

void CBackupStream::markFailed(const std::string& error) {
    if (m_bSendFailed)
        return;
    m_bSendFailed = true;
    m_sSendError = error;
}

void CBackupStream::send(hessiancln::SBTBackupChannel& channel, const CTransferBufferPool::CBuffer& block) {
    {
        CMutexLock lock(m_mutex);
        while (m_nPendingSends >= kMaxPendingSends)
            m_cvSent.wait(m_mutex);
        ++m_nPendingSends;
    }
    const std::int64_t size = m_nBlockSize;
    try {
        // The block's CRC-32 comes with the answer, taken in the pass that
        // checksums the call for the transport, so the completion keeps no
        // copy of the data.
        channel.async_SendMoreData([this, size](std::uint32_t blockCrc) { sent(blockCrc, size); },
                                   [this](const std::string& error) { failedToSend(error); }, block.data,
                                   block.size, block.holder);
    } catch (const std::exception& e) {
        // The call never left: counted as a failed send, so close neither
        // waits for it nor commits without it.
        failedToSend(e.what());
        throw;
    }
}

void CBackupStream::sent(std::uint32_t blockCrc, std::int64_t blockSize) {
    CMutexLock lock(m_mutex);
    m_nBytesSent += blockSize;
    m_crc = CCrc32::combine(m_crc, blockCrc, static_cast<std::uint64_t>(blockSize));
    --m_nPendingSends;
    m_cvSent.notifyAll();
}

void CBackupStream::failedToSend(const std::string& error) {
    {
        CMutexLock lock(m_mutex);
        --m_nPendingSends;
        markFailed(error);
        m_cvSent.notifyAll();
    }
    m_trace.failure("ASYNC data transfer error: '" + error + "'");
}

CBackupStream::CloseOutcome CBackupStream::close(hessiancln::SBTBackupChannel& channel, bool cancel,
                                                 std::string& error) {
    bool sendFailed = false;
    std::int64_t bytesSent = 0;
    std::uint32_t crc = 0;
    {
        CMutexLock lock(m_mutex);
        while (m_nPendingSends > 0)
            m_cvSent.wait(m_mutex);
        sendFailed = m_bSendFailed;
        error = m_sSendError;
        bytesSent = m_nBytesSent;
        crc = m_crc;
    }
    if (!m_bActive)
        return CloseOutcome::NotActive;
    m_trace.line("sbtcommander::sbtclose: Closing Backup Active");
    m_bActive = false;
    if (cancel) {
        m_trace.line("sbtcommander::sbtclose: Cancel");
        channel.CancelBackup();
        return CloseOutcome::Cancelled;
    }
    if (sendFailed) {
        // A block that was refused, or that the KV-Relay never acknowledged,
        // is missing from the piece: it must not be committed, whatever the
        // acknowledged count says. The first failure is what the caller
        // reports; a failed cancel only adds a trace line.
        m_trace.line("sbtcommander::sbtclose: send failed, Cancel");
        try {
            channel.CancelBackup();
        } catch (const std::exception& e) {
            m_trace.failure(std::string("sbtcommander::sbtclose: CancelBackup failed: ") + e.what());
        }
        return CloseOutcome::SendFailed;
    }
    m_trace.line("sbtcommander::sbtclose: commit");
    channel.CommitBackup(bytesSent, static_cast<int>(crc));
    m_trace.line("sbtcommander::sbtclose: commit done");
    return CloseOutcome::Committed;
}

std::int64_t CBackupStream::bytesSent() const {
    CMutexLock lock(m_mutex);
    return m_nBytesSent;
}

std::uint32_t CBackupStream::crc() const {
    CMutexLock lock(m_mutex);
    return m_crc;
}
