// Local handle of one remote object on the KV-Relay, and the base of every
// remote stub: URL, trace settings, the dispatcher shared by all objects of a
// session, the blocking and callback call primitives, "Release" and the
// generic list calls. Never releases a remote object twice from copies of one
// handle.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <list>
#include <string>

#include "dispatch/call_dispatcher.h"
#include "tls/tls_settings.h"

namespace hessiancln {

// Any int is a valid value: unknown ones select HTTP.
enum HESSIAN_CONNECTION_METHOD : int {
    HESSIAN_CONNECTION_HTTP = 0,            // one HTTP(S) POST per call (any value but 1 and 2)
    HESSIAN_CONNECTION_STREAM_KEEP = 1,     // framed stream, one kept connection per target
    HESSIAN_CONNECTION_STREAM_PER_CALL = 2  // framed stream, a new connection per call
};

// Sends "Release" for a URL when the last copy of a handle goes away. Shared
// by all copies of one handle; holds the dispatcher handed over by the copy
// destroyed last.
class CAutoReleaser {
public:
    explicit CAutoReleaser(const std::string& url);
    // Releases the remote object; every standard exception is swallowed.
    ~CAutoReleaser();
    CAutoReleaser(const CAutoReleaser&) = delete;
    CAutoReleaser& operator=(const CAutoReleaser&) = delete;

    void setDispatcher(const boost::shared_ptr<ICallDispatcher>& dispatcher);
    // For the dispatcher made when none was handed over.
    void setTlsSettings(const CTlsSettings& tls) { m_tlsSettings = tls; }

private:
    std::string m_sURL;
    boost::shared_ptr<ICallDispatcher> m_pDispatcher;
    CTlsSettings m_tlsSettings;
};

class CHessianClientObject {
public:
    typedef boost::function<void(const std::string&)> string_callback_t;
    // Gets a reply body, which it may take over (see ICallDispatcher).
    typedef ICallDispatcher::reply_handler_t reply_callback_t;
    typedef boost::function<void(const std::wstring&)> wstring_callback_t;

    CHessianClientObject(const boost::shared_ptr<ICallDispatcher>& dispatcher, const char* url, bool autoRelease,
                         std::uint64_t traceLevel, const char* traceFile);
    CHessianClientObject(const char* url, bool autoRelease, std::uint64_t traceLevel, const char* traceFile);
    // Hands the dispatcher to the auto releaser, if any, before dropping both.
    ~CHessianClientObject();
    CHessianClientObject(const CHessianClientObject&) = default;
    CHessianClientObject& operator=(const CHessianClientObject&) = default;

    void setDispatcher(const boost::shared_ptr<ICallDispatcher>& dispatcher) { m_pDispatcher = dispatcher; }
    boost::shared_ptr<ICallDispatcher> getDispatcher() const { return m_pDispatcher; }
    const char* getURL() const { return m_sURL.c_str(); }
    // How a dispatcher this object makes for itself (CreateCallDispatcher)
    // checks the KV-Relay's certificate; the default verifies it against the
    // system trust store. Copies of the handle keep them.
    void setTlsSettings(const CTlsSettings& tls) { m_tlsSettings = tls; }
    const CTlsSettings& tlsSettings() const { return m_tlsSettings; }

    // Blocking call; creates the dispatcher on first use. The dispatcher's
    // exceptions pass through unchanged. The first call of an object without a
    // dispatcher must not race with another call of the same object. The call
    // is taken over, as by asyncInvokeCall.
    void invokeCall(CEncodedCall request, std::string& reply);
    // Hands the call to the dispatcher, which later calls exactly one of the
    // callbacks on one of its threads. The call is taken over.
    void asyncInvokeCall(CEncodedCall request, const reply_callback_t& replyCallback,
                         const string_callback_t& errorCallback);

    // Calls the remote "Release" once; a failed call leaves the object
    // unreleased so that a later Release tries again.
    void Release();

    // A new dispatcher of the kind m_nConnectionMethod selects, with this
    // object's trace and TLS settings.
    boost::shared_ptr<ICallDispatcher> CreateCallDispatcher();

    // Calls a method without arguments whose result is a list of strings.
    std::list<std::string> getListOfStrings(const char* method);
    std::list<std::wstring> getListOfWStrings(const char* method);

    // Adapts a wide-text error callback to the narrow one the calls take.
    static string_callback_t fromWStringErrorHandler(const wstring_callback_t& handler);

    // The transport kind of dispatchers created from now on; set once, before
    // the first call, without a lock.
    static HESSIAN_CONNECTION_METHOD m_nConnectionMethod;

protected:
    std::uint64_t traceLevel() const { return m_nTraceLevel; }
    const std::string& traceFile() const { return m_sTraceFile; }

private:
    void ensureDispatcher();

    std::string m_sURL;
    bool m_bReleased = false;
    std::uint64_t m_nTraceLevel;
    std::string m_sTraceFile;
    boost::shared_ptr<CAutoReleaser> m_pAutoReleaser;  // shared by copies of this handle
    boost::shared_ptr<ICallDispatcher> m_pDispatcher;  // shared by all objects of a session
    CTlsSettings m_tlsSettings;
};

// Converts text from UTF-8 and passes it to handler.
void callWStringReplyHandler(const CHessianClientObject::wstring_callback_t& handler, const std::string& text);

void HessianSetClientConnectionMethod(HESSIAN_CONNECTION_METHOD method);

}  // namespace hessiancln
