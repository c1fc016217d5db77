// A backup channel of one set: StartBackup opens a piece, SendMoreData appends
// blocks straight to its file, CommitBackup checks the byte total and CRC-32
// and makes it visible, CancelBackup (or Release) discards it. A piece with a
// failed SendMoreData has a hole, so its commit is refused. One piece at a
// time; its lock serialises calls that arrive on different connections.
#pragma once

#include <memory>
#include <mutex>

#include "piece_writer.h"
#include "remote_object.h"
#include "sim_context.h"

namespace kvrelay {

class CBackupChannel : public CRemoteObject {
public:
    CBackupChannel(CSimContext& context, std::int32_t setId) : m_context(context), m_nSetId(setId) {}
    bool invoke(CRemoteCall& call) override;
    void release() override;

private:
    void startBackup(CRemoteCall& call);
    void sendMoreData(CRemoteCall& call);
    void commitBackup(CRemoteCall& call);

    CSimContext& m_context;
    const std::int32_t m_nSetId;
    std::mutex m_mtx;                        // guards the two members below
    std::unique_ptr<CPieceWriter> m_pPiece;  // the open piece, if any
    std::string m_sPieceFailure;             // why a SendMoreData of it failed
};

}  // namespace kvrelay
