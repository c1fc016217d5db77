// Base of the stand-in's remote objects (entry object, sessions, channels).
// An object serves the methods of its kind; it never writes the reply start,
// end or faults, which the call processor does for every object alike.
#pragma once

#include "remote_call.h"

namespace kvrelay {

class CRemoteObject {
public:
    virtual ~CRemoteObject() = default;
    // Performs the call and appends its result to call.reply(). Returns false
    // for a method this kind does not have (nothing read then). Throws
    // call_fault or hessianser::serialize_exception.
    virtual bool invoke(CRemoteCall& call) = 0;
    // Called once when "Release" removes the object; drops what it holds.
    virtual void release() {}
    // The entry object stays reachable after "Release".
    virtual bool removedByRelease() const { return true; }
};

}  // namespace kvrelay
