/*
 * Serves the backup calls of one channel, which holds at most one unfinished piece: StartBackup
 * creates its writer, SendMoreData appends blocks, and CommitBackup checks the totals before
 * storing it. CancelBackup and release() drop it. m_mtx guards the writer and the text of its
 * first failure. Once a block fails, the piece refuses further blocks and its commit, until a new
 * StartBackup clears that text.
 */
#include "backup_channel.h"

#include <cstdio>

#include "call_fault.h"
#include "hessian_serialize.h"

namespace kvrelay {

// An unknown method returns false with no reply written. A handler that throws skips the null
// reply, which therefore stands only for success.
bool CBackupChannel::invoke(CRemoteCall& call) {
    const std::string& method = call.method();
    if (method == "keepAlive") {
        call.endArguments();
    } else if (method == "StartBackup") {
        startBackup(call);
    } else if (method == "SendMoreData") {
        sendMoreData(call);
    } else if (method == "CommitBackup") {
        commitBackup(call);
    } else if (method == "CancelBackup") {
        call.endArguments();
        CMutexLock lock(m_mtx);
        m_pPiece.reset();  // discards the file
    } else {
        return false;
    }
    hessianser::write_NULL(call.reply());
    return true;
}

void CBackupChannel::release() {
    CMutexLock lock(m_mtx);
    m_pPiece.reset();  // an uncommitted piece is discarded
}

void CBackupChannel::startBackup(CRemoteCall& call) {
    const std::string name = call.readString();
    call.readInt64();  // expected size: the database's upper bound, not a promise
    call.endArguments();
    CMutexLock lock(m_mtx);
    if (m_pPiece)
        throw call_fault("ServiceException", "A backup is already in progress on this channel: '" +
                                                 m_pPiece->name() + "'");
    try {
        // Cancelling leaves the old text in place, so without this a new piece would inherit the
        // failure of an earlier one.
        m_sPieceFailure.clear();
        m_pPiece = m_context.m_store.create(m_nSetId, name);
    } catch (const std::runtime_error& e) {
        throw call_fault("ServiceException", e.what());
    }
    call.noteResult("piece " + std::to_string(m_pPiece->id()));
}

void CBackupChannel::sendMoreData(CRemoteCall& call) {
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    const std::vector<struct iovec>& spans = call.readBinary(crc, size);
    call.endArguments();
    // Counted in the context and before the checks below, so calls that are then refused also use
    // up a number.
    const std::int64_t number = ++m_context.m_nSendDataCalls;
    CMutexLock lock(m_mtx);
    if (!m_pPiece)
        throw call_fault("ServiceException", "No backup in progress on this channel");
    std::string failure;
    // Checked first, so with the fault set on call 3, call 4 for the same piece repeats the text
    // naming call 3 and appends nothing.
    if (!m_sPieceFailure.empty()) {
        // The same text as the first failure, whichever of them a client keeps.
        failure = m_sPieceFailure;
    } else if (number == m_context.m_options.m_nFaultSendData) {
        failure = "Injected fault on SendMoreData call " + std::to_string(number);
    } else {
        try {
            m_pPiece->append(spans.data(), static_cast<int>(spans.size()), crc, size);
            return;
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
    }
    // Later blocks must not close the hole: the piece can no longer commit.
    if (m_sPieceFailure.empty())
        m_sPieceFailure = failure;
    throw call_fault("ServiceException", failure);
}

void CBackupChannel::commitBackup(CRemoteCall& call) {
    const std::int64_t total = call.readInt64();
    // The checksum travels as a signed integer; the cast restores its bits, so -1 becomes
    // FFFFFFFF.
    const std::uint32_t crc = static_cast<std::uint32_t>(call.readInt32());
    call.endArguments();
    CMutexLock lock(m_mtx);
    if (!m_pPiece)
        throw call_fault("ServiceException", "No backup in progress on this channel");
    // Moved into a local, so the channel is free for a new StartBackup however this call ends, and
    // each refusal below destroys the writer on leaving.
    std::unique_ptr<CPieceWriter> piece = std::move(m_pPiece);
    if (!m_sPieceFailure.empty())
        throw call_fault("ServiceException", "CommitBackup refused: a block of this piece was not stored (" +
                                                 m_sPieceFailure + "); the piece is discarded");
    // Catches blocks that never arrived, which leave no failure text behind: a total of 300
    // against 200 bytes received is refused.
    if (total != piece->bytes())
        throw call_fault("ServiceException", "CommitBackup refused: byte total " + std::to_string(total) +
                                                 " differs from the " + std::to_string(piece->bytes()) +
                                                 " bytes received; the piece is discarded");
    if (crc != piece->crc()) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "CommitBackup refused: checksum %08X differs from %08X of the data received; "
                      "the piece is discarded",
                      crc, piece->crc());
        throw call_fault("ServiceException", text);
    }
    // A store error becomes a fault for the client; the piece has already left the channel, so the
    // commit can't be repeated.
    try {
        const CPieceInfo info = m_context.m_store.commit(*piece);
        call.noteResult("piece " + std::to_string(info.m_nId));
    } catch (const std::runtime_error& e) {
        throw call_fault("ServiceException", std::string("CommitBackup failed: ") + e.what());
    }
}

}  // namespace kvrelay
