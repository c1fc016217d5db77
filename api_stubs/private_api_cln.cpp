/*
 * Encodes the log-on call, sends it through the entry object's dispatcher and decodes the reply
 * into a session bound to that same dispatcher. The blocking stub does this in one go and raises
 * on failure. The async one leaves the decoding to a free reply callback, which carries its own
 * copies of the dispatcher and of both callbacks. Both get the encoded call from one helper, so
 * the argument order is set in one place.
 */
#include "private_api_cln.h"

#include <boost/bind/bind.hpp>

#include <algorithm>

#include "remote_reference.h"
#include "stub_support.h"
#include "tracing.h"

namespace hessiancln {

using boost::placeholders::_1;
using namespace stub_detail;

namespace {

// The length and at most the first 32 bytes of a call or reply body.
void traceBody(const std::string& traceFile, const char* label, const std::string& body) {
    // The cap keeps a short body from being read past its end: a 10-byte body is shown whole, a
    // 200-byte one as 200 and its first 32 bytes.
    file_trace(traceFile, true) << label << body.size() << " '"
                                << trace::binary(body.data(), std::min<std::size_t>(body.size(), 32)) << "'"
                                << trace::flush;
}

// The call's buffer holds the password: it is wiped when dropped.
std::shared_ptr<const std::string> connectCall(const std::string& connectAddress, const std::string& clientVersion,
                                               const std::string& userName, const SecretBytes& password) {
    return buildSecretCall("sbt_connect", connectAddress, clientVersion, userName, password);
}

}  // namespace

PrivateAPIAccess::PrivateAPIAccess(std::uint64_t traceLevel, const char* traceFile, const char* url, bool autoRelease)
    : CHessianClientObject(url, autoRelease, traceLevel, traceFile) {}

boost::shared_ptr<SBTAccess> PrivateAPIAccess::sbt_connect(const std::string& connectAddress,
                                                           const std::string& clientVersion,
                                                           const std::string& userName, const SecretBytes& password) {
    if (TRACE_ENTRY_EXIT(traceLevel()))
        file_trace(traceFile(), true) << "PrivateAPIAccess::sbt_connect: ENTER" << trace::flush;
    std::shared_ptr<const std::string> request = connectCall(connectAddress, clientVersion, userName, password);
    // Has to come before the call is sent: request is moved away there and must not be
    // dereferenced afterwards.
    if (TRACE_PARAM_VALUES(traceLevel())) traceBody(traceFile(), "sbt_connect request: ", *request);
    std::string reply;
    // The transport holds the last reference once this one is dropped.
    invokeCall(borrowingCall(std::move(request)), reply);
    if (TRACE_PARAM_VALUES(traceLevel())) traceBody(traceFile(), "sbt_connect response: ", reply);
    boost::shared_ptr<SBTAccess> access = decodeReference<SBTAccess>(reply, getDispatcher());
    // Reached only on success: a failed call or an undecodable reply leaves by exception, so the
    // trace then has ENTER without LEAVE.
    if (TRACE_ENTRY_EXIT(traceLevel()))
        file_trace(traceFile(), true) << "PrivateAPIAccess::sbt_connect: LEAVE" << trace::flush;
    return access;
}

void PrivateAPIAccess::async_sbt_connect(const access_callback_t& success, const error_callback_t& error,
                                         const std::string& connectAddress, const std::string& clientVersion,
                                         const std::string& userName, const SecretBytes& password) {
    if (TRACE_ENTRY_EXIT(traceLevel()))
        file_trace(traceFile(), true) << "PrivateAPIAccess::async_sbt_connect: ENTER" << trace::flush;
    // The error callback goes in twice: bound into the reply callback for replies that give no
    // session, and to asyncInvokeCall itself for failures outside that callback. boost::bind
    // copies its arguments, so the reply callback does not need this object.
    asyncInvokeCall(borrowingCall(connectCall(connectAddress, clientVersion, userName, password)),
                    boost::bind(&__callback_async_PrivateAPIAccess_sbt_connect, getDispatcher(), success, error, _1),
                    error);
    // Says only that the call was handed over, not that the log-on succeeded.
    if (TRACE_ENTRY_EXIT(traceLevel()))
        file_trace(traceFile(), true) << "PrivateAPIAccess::async_sbt_connect: LEAVE" << trace::flush;
}

void __callback_async_PrivateAPIAccess_sbt_connect(const boost::shared_ptr<ICallDispatcher>& dispatcher,
                                                   const access_callback_t& success, const error_callback_t& error,
                                                   const std::string& reply) {
    completeWithResult(success, error, [&] { return decodeReference<SBTAccess>(reply, dispatcher); });
}

void set_dispatch_PrivateAPIAccess(boost::shared_ptr<PrivateAPIAccess>& access,
                                   const boost::shared_ptr<ICallDispatcher>& dispatcher) {
    // An empty pointer is left alone as well.
    bindReference(access, dispatcher);
}

}  // namespace hessiancln
