// A restore channel of one set: StartRestore opens a committed piece (a
// missing one is accepted and then answers "RESTORE_FAIL"), ReceiveMore reads
// the next bytes straight from the file into the reply, CancelRestore ends
// it. Its lock serialises calls from different connections; answers on one
// connection leave in the order the calls came.
#pragma once

#include "mutex.h"
#include "piece_store.h"
#include "remote_object.h"
#include "sim_context.h"
#include "thread_annotations.h"
#include "unique_fd.h"

namespace kvrelay {

class CRestoreChannel : public CRemoteObject {
public:
    CRestoreChannel(CSimContext& context, std::int32_t setId) : m_context(context), m_nSetId(setId) {}
    bool invoke(CRemoteCall& call) override EXCLUDES(m_mtx);
    void release() override EXCLUDES(m_mtx);

private:
    enum class State { Idle, Reading, Missing };

    void startRestore(CRemoteCall& call) EXCLUDES(m_mtx);
    void receiveMore(CRemoteCall& call) EXCLUDES(m_mtx);

    CSimContext& m_context;
    const std::int32_t m_nSetId;
    CMutex m_mtx;
    State m_state GUARDED_BY(m_mtx) = State::Idle;
    CPieceInfo m_piece GUARDED_BY(m_mtx);
    CUniqueFd m_fd GUARDED_BY(m_mtx);
    std::int64_t m_nOffset GUARDED_BY(m_mtx) = 0;
};

// Bytes a ReceiveMore of `asked` bytes answers with: the asked count times
// the fraction (at least 1 for a positive request), no more than `limit`.
std::int64_t receiveChunkSize(std::int32_t asked, double fraction, std::int64_t limit);

}  // namespace kvrelay
