// The entry object at "/private": logs users on and hands out session
// objects. Stateless beyond the shared context; "Release" leaves it in place.
#pragma once

#include "remote_object.h"
#include "sim_context.h"

namespace kvrelay {

class CEntryObject : public CRemoteObject {
public:
    explicit CEntryObject(CSimContext& context) : m_context(context) {}
    bool invoke(CRemoteCall& call) override;
    bool removedByRelease() const override { return false; }

private:
    CSimContext& m_context;
};

}  // namespace kvrelay
