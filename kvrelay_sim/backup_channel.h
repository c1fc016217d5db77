// A backup channel of one set: StartBackup opens a piece, SendMoreData appends
// blocks straight to its file, CommitBackup checks the byte total and CRC-32
// and makes it visible, CancelBackup (or Release) discards it. A piece with a
// failed SendMoreData has a hole, so its commit is refused. One piece at a
// time; its lock serialises calls that arrive on different connections.
#pragma once

#include <memory>

#include "mutex.h"
#include "piece_writer.h"
#include "remote_object.h"
#include "sim_context.h"
#include "thread_annotations.h"

namespace kvrelay {

class CBackupChannel : public CRemoteObject {
public:
    CBackupChannel(CSimContext& context, std::int32_t setId) : m_context(context), m_nSetId(setId) {}
    bool invoke(CRemoteCall& call) override EXCLUDES(m_mtx);
    void release() override EXCLUDES(m_mtx);

private:
    void startBackup(CRemoteCall& call) EXCLUDES(m_mtx);
    void sendMoreData(CRemoteCall& call) EXCLUDES(m_mtx);
    void commitBackup(CRemoteCall& call) EXCLUDES(m_mtx);

    CSimContext& m_context;
    const std::int32_t m_nSetId;
    CMutex m_mtx;
    std::unique_ptr<CPieceWriter> m_pPiece GUARDED_BY(m_mtx);  // the open piece, if any
    std::string m_sPieceFailure GUARDED_BY(m_mtx);             // why a SendMoreData of it failed
};

}  // namespace kvrelay
