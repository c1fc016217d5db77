// A logged-on user's session: lists the user's backup sets and their stored
// pieces, deletes pieces and hands out backup and restore channels. Every set
// id is checked against the user's grants.
#pragma once

#include <string>

#include "remote_object.h"
#include "sim_context.h"

namespace kvrelay {

class CSessionObject : public CRemoteObject {
public:
    CSessionObject(CSimContext& context, const std::string& user) : m_context(context), m_sUser(user) {}
    bool invoke(CRemoteCall& call) override;

private:
    CSimContext& m_context;
    const std::string m_sUser;
};

}  // namespace kvrelay
