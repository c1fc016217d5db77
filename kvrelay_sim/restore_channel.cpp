/*
 * Serves one restore channel as a small state machine. A start looks the piece up in the store and
 * opens it, reads continue from the shared offset, and a cancel or release drops the file and
 * returns to Idle. State, piece, file and offset change together under m_mtx, and a read without a
 * start before it ends in a fault.
 */
#include "restore_channel.h"

#include <cmath>

#include "binary_spans.h"
#include "call_fault.h"
#include "hessian_serialize.h"

namespace kvrelay {

// Rounds to the nearest byte, then raises to 1, then caps: 3 asked at 0.5 is 1.5 and gives 2,
// while 1 asked at 0.1 rounds to 0 and gives 1.
std::int64_t receiveChunkSize(std::int32_t asked, double fraction, std::int64_t limit) {
    if (asked <= 0)
        return 0;
    std::int64_t size = static_cast<std::int64_t>(std::llround(static_cast<double>(asked) * fraction));
    if (size < 1)
        size = 1;
    return size < limit ? size : limit;
}

bool CRestoreChannel::invoke(CRemoteCall& call) {
    const std::string& method = call.method();
    if (method == "keepAlive") {
        call.endArguments();
        hessianser::write_NULL(call.reply());
    } else if (method == "StartRestore") {
        startRestore(call);
        hessianser::write_NULL(call.reply());
    } else if (method == "ReceiveMore") {
        receiveMore(call);
    } else if (method == "CancelRestore") {
        call.endArguments();
        // Locks m_mtx itself, so the lock must not be held here. A later StartRestore can use the
        // channel again.
        release();
        hessianser::write_NULL(call.reply());
    } else {
        return false;
    }
    return true;
}

void CRestoreChannel::release() {
    CMutexLock lock(m_mtx);
    m_state = State::Idle;
    m_fd.reset();
    m_nOffset = 0;
}

void CRestoreChannel::startRestore(CRemoteCall& call) {
    const std::string name = call.readString();
    call.endArguments();
    CMutexLock lock(m_mtx);
    m_fd.reset();
    m_nOffset = 0;
    // Set before the lookup, so a failure in either step below leaves the channel Missing, not
    // reading the piece of an earlier start.
    m_state = State::Missing;
    if (m_context.m_store.find(m_nSetId, name, m_piece)) {
        m_fd = m_context.m_store.open(m_piece);
        if (m_fd.valid())
            m_state = State::Reading;  // a piece deleted meanwhile counts as missing
    }
    if (m_state == State::Missing) {
        call.noteResult("missing");
        if (m_context.m_options.m_bFailRestoreAtStart)
            throw call_fault("ServiceException", "RESTORE_FAIL");
    } else {
        call.noteResult("piece " + std::to_string(m_piece.m_nId));
    }
}

void CRestoreChannel::receiveMore(CRemoteCall& call) {
    const std::int32_t asked = call.readInt32();
    call.endArguments();
    if (asked < 0)
        throw call_fault("ServiceException", "ReceiveMore asked for " + std::to_string(asked) + " bytes");
    CMutexLock lock(m_mtx);
    if (m_state == State::Idle)
        throw call_fault("ServiceException", "No restore in progress on this channel");
    if (m_state == State::Missing)
        throw call_fault("ServiceException", "RESTORE_FAIL");

    // The answer must fit in a frame the client can take.
    const std::int64_t frameRoom = static_cast<std::int64_t>(m_context.m_options.m_nMaxFrameBytes) / 2;
    std::int64_t size = receiveChunkSize(asked, m_context.m_options.m_dReceiveFraction, frameRoom);
    // With 100 bytes stored and the offset at 90, a request for 64 at fraction 1 is cut to 10, and
    // the next one to 0.
    if (size > m_piece.m_nSize - m_nOffset)
        size = m_piece.m_nSize - m_nOffset;
    if (!appendBinaryFromFile(m_fd.get(), m_nOffset, static_cast<std::size_t>(size), call.reply()))
        throw call_fault("ServiceException", "Stored piece " + std::to_string(m_piece.m_nId) + " is damaged");
    // Moves only once the bytes are in the reply, so a failed read leaves the position where it
    // was.
    m_nOffset += size;
    call.noteResult("len=" + std::to_string(size));
}

}  // namespace kvrelay
