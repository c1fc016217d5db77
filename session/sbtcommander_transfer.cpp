// Transfer part of the commander: the pipe-level steps of backups and
// restores around the two transfer streams, the transfer buffer, and close
// with commit, cancel and channel reuse.
#include "session/sbtcommander.h"

#include "process_exception.h"
#include "transfer_limits.h"

#include <climits>
#include <cstring>
#include <exception>
#include <new>
#include <sstream>

namespace {

// A block size the transfer buffer and the 32-bit pipe and remote counts can
// all hold, within the sessions' bound.
void checkBlockSize(std::int64_t blockSize) {
    static_assert(kMaxTransferBlockBytes <= INT_MAX, "blocks travel with 32-bit lengths");
    if (blockSize <= 0 || blockSize > kMaxTransferBlockBytes)
        throw process_exception() << "Invalid transfer block size " << blockSize;
}

}  // namespace

// The block size changes only together with the buffer: a block read into
// the buffer is always one whole block of the size in force, whatever start
// failed after this.
void sbtcommander::prepareTransferBuffer(std::int64_t blockSize) {
    checkBlockSize(blockSize);
    if (static_cast<std::int64_t>(m_currentBuffer.size) != blockSize) {
        m_sBufferError.clear();
        try {
            m_currentBuffer = m_bufferPool.acquire(static_cast<std::size_t>(blockSize));
        } catch (const std::bad_alloc&) {
            throw process_exception() << "Failed to allocate a transfer buffer of " << blockSize << " bytes";
        }
    }
    m_nTransferBlockSize = blockSize;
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
    const std::int64_t expectedSize = static_cast<std::int64_t>(static_cast<std::uint64_t>(maximumSize) << 20);
    try {
        m_pBackupChannel->StartBackup(pieceName, expectedSize);
    } catch (...) {
        // No piece was started: a block written now has nowhere to go.
        sbtresetchannel(1);
        throw;
    }

    m_sBackupName = pieceName;
    m_backup.start(blockSize);
    return true;
}

bool sbtcommander::SbtWriteBuff(const char* block, std::int64_t length) {
    if (!acceptBlock(block, length, length))
        return false;
    sendBlock(block);
    return true;
}

bool sbtcommander::acceptBlock(const char* block, std::int64_t announced, std::int64_t received) {
    if (block == nullptr) {
        refuseBlock(missingBufferError());
        return false;
    }
    if (announced > 0 && received != announced) {
        std::ostringstream message;
        message << "Block of " << received << " bytes does not match the " << announced << " bytes announced";
        refuseBlock(message.str());
        return false;
    }
    return canSendBlock() && checkBlockLength(announced);
}

bool sbtcommander::canSendBlock() {
    if (!m_pBackupChannel) {
        setErrorMsg("No active backup channel");
        return false;
    }
    std::string error;
    if (!m_backup.canSend(error)) {
        setErrorMsg(error);
        return false;
    }
    return true;
}

// Every block has the block size given at start; the library always sends
// that count. A shorter one sent whole would carry the tail of an earlier
// block, and one sent short would leave a piece that restores as less data
// than was written.
bool sbtcommander::checkBlockLength(std::int64_t length) {
    if (length == m_nTransferBlockSize)
        return true;
    std::ostringstream message;
    if (length > m_nTransferBlockSize)
        message << "Block of " << length << " bytes exceeds the transfer buffer of " << m_nTransferBlockSize
                << " bytes";
    else
        message << "Block of " << length << " bytes is shorter than the transfer block size of "
                << m_nTransferBlockSize << " bytes";
    refuseBlock(message.str());
    return false;
}

void sbtcommander::refuseBlock(const std::string& error) {
    setErrorMsg(error);
    m_backup.refuse(error);
}

void sbtcommander::sendBlock(const char* block) {
    // A block already in the transfer buffer is sent from there; any other is
    // first copied into it.
    const std::size_t size = static_cast<std::size_t>(m_nTransferBlockSize);
    if (m_currentBuffer.size != size) {
        try {
            prepareTransferBuffer(m_nTransferBlockSize);
        } catch (const std::exception& e) {
            m_backup.refuse(e.what());
            throw;
        }
    }
    if (block != m_currentBuffer.data)
        std::memcpy(m_currentBuffer.data, block, size);
    // The block leaves from its buffer; the next one goes into another.
    const CTransferBufferPool::CBuffer sending = m_currentBuffer;
    m_currentBuffer = CTransferBufferPool::CBuffer();
    try {
        m_currentBuffer = m_bufferPool.acquire(size);
    } catch (const std::bad_alloc&) {
        std::ostringstream message;
        message << "Failed to allocate a transfer buffer of " << size << " bytes";
        m_sBufferError = message.str();
    }
    m_backup.send(*m_pBackupChannel, sending);
}

std::string sbtcommander::missingBufferError() const {
    return m_sBufferError.empty() ? std::string("No active backup channel") : m_sBufferError;
}

bool sbtcommander::SbtStartRestore(std::string pieceName, std::int64_t blockSize) {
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
    std::string error;
    if (!m_restore.start(m_pRestoreChannel, static_cast<int>(blockSize), error)) {
        setErrorMsg(error);
        return false;
    }
    return true;
}

std::int64_t sbtcommander::sbtreadnextblock(char* buffer) {
    const std::int64_t n = readBlockSpans(m_vReadSpans);
    if (n > 0) {
        for (const CDataSpan& span : m_vReadSpans) {
            std::memcpy(buffer, span.data, span.size);
            buffer += span.size;
        }
    }
    return n;
}

std::int64_t sbtcommander::readBlockSpans(std::vector<CDataSpan>& spans) {
    spans.clear();
    if (m_currentBuffer.data == nullptr)
        return -1;
    trace("sbtcommander::sbtreadnextblock");
    if (!m_pRestoreChannel) {
        setErrorMsg("No active restore channel");
        return -1;
    }
    std::string error;
    const std::int64_t n = m_restore.nextBlock(spans, error);
    if (n < 0) {
        trace("sbtcommander::sbtreadnextblock RETURN -1 ERROR");
        setErrorMsg(error);
    } else if (n == 0) {
        trace("sbtcommander::sbtreadnextblock RETURN 0 EOF");
    } else {
        trace("sbtcommander::sbtreadnextblock RETURN " + std::to_string(n));
    }
    return n;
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
    // A piece that is cancelled (or fails) is not commit-pending, also when
    // the cancel itself fails.
    if (m_backup.active() && cancel)
        m_sBackupName.clear();
    std::string error;
    switch (m_backup.close(*m_pBackupChannel, cancel, error)) {
    case CBackupStream::CloseOutcome::NotActive:
    case CBackupStream::CloseOutcome::Committed:
        return true;
    case CBackupStream::CloseOutcome::Cancelled:
        // A cancelled piece is not commit-pending.
        m_sBackupName.clear();
        return true;
    case CBackupStream::CloseOutcome::SendFailed:
        m_sBackupName.clear();
        setErrorMsg(error);
        return false;
    }
    return false;
}

void sbtcommander::closeRestore() {
    trace("sbtcommander::sbtclose: closing restore channel");
    m_restore.close();
    m_vReadSpans.clear();
    if (!m_bRestoreActive)
        return;
    m_bRestoreActive = false;
    if (!m_bRestoreClosed) {
        m_bRestoreClosed = true;
        m_pRestoreChannel->CancelRestore();
    }
}
