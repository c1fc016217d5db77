// Transfer part of the commander: backups with asynchronous sends, a byte
// count and a CRC-32 of what the KV-Relay acknowledged; restores with read
// requests in flight and reassembly into whole blocks; close, cancel and
// channel reuse.
#include "sbtcommander.h"

#include "process_exception.h"
#include "tracing.h"

#include <boost/bind/bind.hpp>

#include <zlib.h>

#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

using boost::placeholders::_1;

namespace {

// A block size the transfer buffer and the 32-bit pipe and remote counts can
// all hold.
void checkBlockSize(std::int64_t blockSize) {
    if (blockSize <= 0 || blockSize > INT_MAX)
        throw process_exception() << "Invalid transfer block size " << blockSize;
}

}  // namespace

void sbtcommander::prepareTransferBuffer(std::int64_t blockSize) {
    checkBlockSize(blockSize);
    if (static_cast<std::int64_t>(m_sTransferBlock.size()) == blockSize)
        return;
    try {
        std::string block(static_cast<std::size_t>(blockSize), '\0');
        m_sTransferBlock.swap(block);
    } catch (const std::bad_alloc&) {
        throw process_exception() << "Failed to allocate a transfer buffer of " << blockSize << " bytes";
    }
}

bool sbtcommander::SbtStartBackup(std::string pieceName, std::int64_t blockSize, std::int64_t maximumSize) {
    if (!m_pAccess) {
        setErrorMsg("No connection to the KV-Relay");
        return false;
    }
    prepareTransferBuffer(blockSize);
    sbtresetchannel(2);
    if (!m_pBackupChannel) {
        m_pBackupChannel = m_pAccess->allocate_backup_channel(static_cast<int>(m_nSetId));
        if (!m_pBackupChannel)
            throw process_exception("The KV-Relay allocated no backup channel");
    }
    // The maximum size comes in mebibytes; the KV-Relay takes bytes.
    const long expectedSize = static_cast<long>(static_cast<std::uint64_t>(maximumSize) << 20);
    m_pBackupChannel->StartBackup(pieceName, expectedSize);

    m_sBackupName = pieceName;
    m_nTransferBlockSize = blockSize;
    {
        std::lock_guard<std::mutex> lock(m_mtxSend);
        m_nBytesSent = 0;
        m_nPendingSends = 0;
        m_bSendFailed = false;
        m_sSendError.clear();
        m_crc = static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0));
    }
    m_bBackupActive = true;
    return true;
}

bool sbtcommander::SbtWriteBuff(const char* block, std::int64_t) {
    if (!canSendBlock())
        return false;
    sendBlock(block);
    return true;
}

bool sbtcommander::canSendBlock() {
    if (!m_pBackupChannel) {
        setErrorMsg("No active backup channel");
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mtxSend);
    if (m_bSendFailed) {
        const std::string error = m_sSendError;
        setErrorMsg(error);
        return false;
    }
    return true;
}

void sbtcommander::sendBlock(const char* block) {
    {
        std::lock_guard<std::mutex> lock(m_mtxSend);
        ++m_nPendingSends;
    }
    // Every block has the block size given at start; the library always sends
    // that count. The block's CRC comes from the stub, taken in the same pass
    // as the call's own checksum, and is set before the call can complete, so
    // the completion need not keep a copy of the data.
    try {
        // The call is encoded before async_SendMoreData returns, so the block
        // string is free again at once.
        const std::string* data = &m_sTransferBlock;
        if (block != m_sTransferBlock.data() ||
            static_cast<std::int64_t>(m_sTransferBlock.size()) != m_nTransferBlockSize) {
            m_sSendBlock.assign(block, static_cast<std::size_t>(m_nTransferBlockSize));
            data = &m_sSendBlock;
        }
        auto crc = std::make_shared<std::uint32_t>(0);
        const std::int64_t size = m_nTransferBlockSize;
        m_pBackupChannel->async_SendMoreData([this, crc, size] { data_sent(*crc, size); },
                                             boost::bind(&sbtcommander::failed_to_send, this, _1), *data, *crc);
    } catch (const std::exception& e) {
        // The call never left: count it as a failed send, so close neither
        // waits for it nor commits without it.
        failed_to_send(e.what());
        throw;
    }
}

void sbtcommander::data_sent(std::uint32_t blockCrc, std::int64_t blockSize) {
    std::lock_guard<std::mutex> lock(m_mtxSend);
    m_nBytesSent += blockSize;
    m_crc = static_cast<std::uint32_t>(::crc32_combine(m_crc, blockCrc, static_cast<z_off_t>(blockSize)));
    --m_nPendingSends;
    m_cvSend.notify_all();
}

void sbtcommander::failed_to_send(const std::string& error) {
    {
        std::lock_guard<std::mutex> lock(m_mtxSend);
        --m_nPendingSends;
        m_bSendFailed = true;
        m_sSendError = error;
        m_cvSend.notify_all();
    }
    traceFailure("ASYNC data transfer error: '" + error + "'");
}

bool sbtcommander::SbtStartRestore(std::string pieceName, std::int64_t blockSize) {
    m_nTransferBlockSize = blockSize;
    if (!m_pAccess) {
        setErrorMsg("No connection to the KV-Relay");
        return false;
    }
    sbtresetchannel(1);
    prepareTransferBuffer(blockSize);
    if (!m_pRestoreChannel) {
        m_pRestoreChannel = m_pAccess->allocate_restore_channel(static_cast<int>(m_nSetId));
        if (!m_pRestoreChannel)
            throw process_exception("The KV-Relay allocated no restore channel");
    }
    m_pRestoreChannel->StartRestore(pieceName);

    m_bRestoreClosed = false;
    m_bRestoreActive = true;
    std::unique_lock<std::recursive_mutex> lock(m_mtxReceive);
    m_nPendingReceives = 0;
    m_nReceiveSize = static_cast<int>(blockSize);
    m_bReceiveFailed = false;
    m_sReceiveError.clear();
    m_lReceived.clear();
    m_nReceivedOffset = 0;
    for (std::int64_t i = 0; i < kReadAhead && !m_bReceiveFailed; ++i)
        async_ask_for_more();
    m_cvReceive.wait(lock, [this] { return !m_lReceived.empty() || m_bReceiveFailed || m_nPendingReceives <= 0; });
    if (m_bReceiveFailed) {
        const std::string error = m_sReceiveError;
        lock.unlock();
        setErrorMsg(error);
        return false;
    }
    return true;
}

bool sbtcommander::roomToReadAhead() const {
    // Five requests stay in flight, but only while few answers wait here: a
    // reader slower than the KV-Relay then holds at most kMaxQueuedAnswers
    // answers instead of the rest of the piece.
    return m_nPendingReceives < kReadAhead &&
           static_cast<std::int64_t>(m_lReceived.size()) < kMaxQueuedAnswers;
}

void sbtcommander::async_ask_for_more() {
    try {
        // The answer is moved, not copied, from the completion into the queue.
        m_pRestoreChannel->async_ReceiveMore([this](std::string data) { data_received(std::move(data)); },
                                             boost::bind(&sbtcommander::failed_to_receive, this, _1),
                                             m_nReceiveSize);
    } catch (const std::exception& e) {
        m_bReceiveFailed = true;
        m_sReceiveError = e.what();
        m_cvReceive.notify_all();
        return;
    }
    ++m_nPendingReceives;
}

void sbtcommander::data_received(std::string&& data) {
    std::lock_guard<std::recursive_mutex> lock(m_mtxReceive);
    --m_nPendingReceives;
    // Empty data ends the piece: nothing is queued and no request follows.
    // Data arriving after a failure (or a close) is dropped.
    if (!data.empty() && !m_bReceiveFailed) {
        m_lReceived.push_back(std::move(data));
        if (roomToReadAhead())
            async_ask_for_more();
    }
    m_cvReceive.notify_all();
}

void sbtcommander::failed_to_receive(const std::string& error) {
    std::lock_guard<std::recursive_mutex> lock(m_mtxReceive);
    --m_nPendingReceives;
    m_bReceiveFailed = true;
    m_sReceiveError = error;
    m_cvReceive.notify_all();
}

std::int64_t sbtcommander::sbtreadnextblock(char* buffer) {
    const char* data = nullptr;
    const std::int64_t n = nextBlock(buffer, data);
    if (n > 0 && data != buffer)
        std::memcpy(buffer, data, static_cast<std::size_t>(n));
    return n;
}

std::int64_t sbtcommander::readNextBlock(const char*& data) {
    return nextBlock(transferBuffer(), data);
}

std::int64_t sbtcommander::nextBlock(char* assembly, const char*& data) {
    if (m_sTransferBlock.empty())
        return -1;
    trace("sbtcommander::sbtreadnextblock");
    if (!m_pRestoreChannel) {
        setErrorMsg("No active restore channel");
        return -1;
    }
    std::int64_t remaining = m_nTransferBlockSize;
    char* position = assembly;
    data = assembly;
    std::unique_lock<std::recursive_mutex> lock(m_mtxReceive);
    while (remaining != 0) {
        if (roomToReadAhead() && !m_bReceiveFailed)
            async_ask_for_more();
        m_cvReceive.wait(lock,
                         [this] { return !m_lReceived.empty() || m_bReceiveFailed || m_nPendingReceives <= 0; });
        // A failure counts even when data is still queued.
        if (m_bReceiveFailed) {
            const std::string error = m_sReceiveError;
            lock.unlock();
            trace("sbtcommander::sbtreadnextblock RETURN -1 ERROR");
            setErrorMsg(error);
            return -1;
        }
        if (m_lReceived.empty()) {
            lock.unlock();
            trace("sbtcommander::sbtreadnextblock RETURN 0 EOF");
            return 0;
        }
        std::string& front = m_lReceived.front();
        if (remaining == m_nTransferBlockSize && m_nReceivedOffset == 0 &&
            static_cast<std::int64_t>(front.size()) == remaining) {
            // The usual case: the KV-Relay answered the whole block at once.
            m_sWholeBlock.swap(front);
            m_lReceived.pop_front();
            data = m_sWholeBlock.data();
            break;
        }
        // Copy from the oldest entry; what does not fit stays queued for the
        // next read.
        const std::size_t available = front.size() - m_nReceivedOffset;
        const std::size_t take =
            available <= static_cast<std::uint64_t>(remaining) ? available : static_cast<std::size_t>(remaining);
        std::memcpy(position, front.data() + m_nReceivedOffset, take);
        position += take;
        remaining -= static_cast<std::int64_t>(take);
        if (take == available) {
            m_lReceived.pop_front();
            m_nReceivedOffset = 0;
        } else {
            m_nReceivedOffset += take;
        }
    }
    lock.unlock();
    trace("sbtcommander::sbtreadnextblock RETURN " + std::to_string(m_nTransferBlockSize));
    return m_nTransferBlockSize;
}

bool sbtcommander::sbtclose(bool cancel) {
    try {
        trace("sbtcommander::sbtclose");
        bool closed = true;
        if (m_pBackupChannel)
            closed = closeBackup(cancel);
        if (m_pRestoreChannel)
            closeRestore();
        return closed;
    } catch (const std::exception& e) {
        trace("sbtcommander::sbtclose: catch exception");
        setErrorMsg(std::string("Failed to cancel active transfers:") + e.what());
        return false;
    }
}

bool sbtcommander::closeBackup(bool cancel) {
    trace("sbtcommander::sbtclose: Closing Backup Channel");
    bool sendFailed = false;
    std::string sendError;
    std::int64_t bytesSent = 0;
    std::uint32_t crc = 0;
    {
        std::unique_lock<std::mutex> lock(m_mtxSend);
        m_cvSend.wait(lock, [this] { return m_nPendingSends <= 0; });
        sendFailed = m_bSendFailed;
        sendError = m_sSendError;
        bytesSent = m_nBytesSent;
        crc = m_crc;
    }
    if (!m_bBackupActive)
        return true;
    trace("sbtcommander::sbtclose: Closing Backup Active");
    m_bBackupActive = false;
    if (cancel) {
        trace("sbtcommander::sbtclose: Cancel");
        // A cancelled piece is not commit-pending.
        m_sBackupName.clear();
        m_pBackupChannel->CancelBackup();
        return true;
    }
    if (sendFailed) {
        // A block the KV-Relay never acknowledged is missing from the piece:
        // it must not be committed, whatever the acknowledged count says.
        trace("sbtcommander::sbtclose: send failed, Cancel");
        m_sBackupName.clear();
        try {
            m_pBackupChannel->CancelBackup();
        } catch (const std::exception& e) {
            traceFailure(std::string("sbtcommander::sbtclose: CancelBackup failed: ") + e.what());
        }
        setErrorMsg(sendError);
        return false;
    }
    trace("sbtcommander::sbtclose: commit");
    m_pBackupChannel->CommitBackup(static_cast<long>(bytesSent), static_cast<int>(crc));
    trace("sbtcommander::sbtclose: commit done");
    return true;
}

void sbtcommander::closeRestore() {
    trace("sbtcommander::sbtclose: closing restore channel");
    {
        std::unique_lock<std::recursive_mutex> lock(m_mtxReceive);
        m_bReceiveFailed = true;
        m_sReceiveError = "Receive channel closed";
        m_cvReceive.wait(lock, [this] { return m_nPendingReceives <= 0; });
        m_lReceived.clear();
        m_nReceivedOffset = 0;
    }
    std::string().swap(m_sWholeBlock);
    if (!m_bRestoreActive)
        return;
    m_bRestoreActive = false;
    if (!m_bRestoreClosed) {
        m_bRestoreClosed = true;
        m_pRestoreChannel->CancelRestore();
    }
}
