// Entry object of the KV-Relay's private API: logs a user on with
// "sbt_connect" and returns the session object, bound to the entry object's
// transport. Writes its trace lines with the entry object's trace settings.
// The password goes from the caller's SecretBytes into one call buffer, which
// is wiped once the transport has written it; no other copy is made.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

#include "hessian_client_api_obj.h"
#include "sbt_access_cln.h"
#include "secret_bytes.h"
#include "stub_callbacks.h"

namespace hessiancln {

typedef boost::function<void(boost::shared_ptr<SBTAccess>)> access_callback_t;

class PrivateAPIAccess : public CHessianClientObject {
public:
    PrivateAPIAccess(std::uint64_t traceLevel, const char* traceFile, const char* url, bool autoRelease);

    // A refusal is a fault whose message becomes the invoke_exception's text.
    boost::shared_ptr<SBTAccess> sbt_connect(const std::string& connectAddress, const std::string& clientVersion,
                                             const std::string& userName, const SecretBytes& password);
    void async_sbt_connect(const access_callback_t& success, const error_callback_t& error,
                           const std::string& connectAddress, const std::string& clientVersion,
                           const std::string& userName, const SecretBytes& password);
};

// Reply callback of async_sbt_connect; binds the session to dispatcher.
void __callback_async_PrivateAPIAccess_sbt_connect(const boost::shared_ptr<ICallDispatcher>& dispatcher,
                                                   const access_callback_t& success, const error_callback_t& error,
                                                   const std::string& reply);

// Gives the entry object the dispatcher unless it already has one.
void set_dispatch_PrivateAPIAccess(boost::shared_ptr<PrivateAPIAccess>& access,
                                   const boost::shared_ptr<ICallDispatcher>& dispatcher);

}  // namespace hessiancln
