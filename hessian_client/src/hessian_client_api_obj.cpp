/*
 * Builds Hessian calls, sends them through a dispatcher and decodes the replies. The dispatcher is
 * either given at construction or created at the first call, from the process-wide connection
 * method and the object's own trace and TLS settings. A reply passes through openReply first,
 * which turns a fault into an exception, then the result is read and then the reply end. With
 * automatic release on, the destructor hands dispatcher and TLS settings to a CAutoReleaser, whose
 * own destructor sends the Release call.
 */
#include "hessian_client_api_obj.h"

#include <boost/bind/bind.hpp>

#include <exception>
#include <utility>

#include "dispatch/invoke_exception.h"
#include "dispatch/reply_reader.h"
#include "hessian_serialize.h"
#include "http/http_dispatcher.h"
#include "stream/stream_dispatcher.h"

namespace hessiancln {

HESSIAN_CONNECTION_METHOD CHessianClientObject::m_nConnectionMethod = HESSIAN_CONNECTION_HTTP;

// Takes effect for dispatchers created afterwards; an object that already has one keeps using it.
void HessianSetClientConnectionMethod(HESSIAN_CONNECTION_METHOD method) {
    CHessianClientObject::m_nConnectionMethod = method;
}

CAutoReleaser::CAutoReleaser(const std::string& url) : m_sURL(url) {}

CAutoReleaser::~CAutoReleaser() {
    // A release that fails (no transport, fault) must not escape a destructor;
    // it is not repeated.
    try {
        // Automatic release must be off here: with it on, this temporary object would get a
        // releaser of its own, whose destructor would make another such object, without end.
        CHessianClientObject object(m_pDispatcher, m_sURL.c_str(), false, 0, "");
        // Has to precede Release, which creates a dispatcher from these settings when none was
        // handed over.
        object.setTlsSettings(m_tlsSettings);
        object.Release();
    } catch (const std::exception&) {
    }
}

void CAutoReleaser::setDispatcher(const boost::shared_ptr<ICallDispatcher>& dispatcher) { m_pDispatcher = dispatcher; }

CHessianClientObject::CHessianClientObject(const boost::shared_ptr<ICallDispatcher>& dispatcher, const char* url,
                                           bool autoRelease, std::uint64_t traceLevel, const char* traceFile)
    : m_sURL(url != nullptr ? url : ""),
      m_nTraceLevel(traceLevel),
      m_sTraceFile(traceFile != nullptr ? traceFile : ""),
      m_pDispatcher(dispatcher) {
    if (autoRelease) m_pAutoReleaser.reset(new CAutoReleaser(m_sURL));
}

CHessianClientObject::CHessianClientObject(const char* url, bool autoRelease, std::uint64_t traceLevel,
                                           const char* traceFile)
    : CHessianClientObject(boost::shared_ptr<ICallDispatcher>(), url, autoRelease, traceLevel, traceFile) {}

CHessianClientObject::~CHessianClientObject() {
    if (m_pAutoReleaser) {
        // The releaser knows only the URL from construction. Dispatcher and settings are handed
        // over last, so that Release goes out over the transport the object really used, and
        // before the object drops its own reference.
        m_pAutoReleaser->setDispatcher(m_pDispatcher);
        m_pAutoReleaser->setTlsSettings(m_tlsSettings);
        m_pAutoReleaser.reset();
    }
    m_pDispatcher.reset();
}

void CHessianClientObject::ensureDispatcher() {
    if (!m_pDispatcher) m_pDispatcher = CreateCallDispatcher();
}

void CHessianClientObject::invokeCall(CEncodedCall request, std::string& reply) {
    ensureDispatcher();
    // Blocks until the reply is there. If the transport raises, the exception passes to the caller
    // and reply keeps its old content.
    reply = m_pDispatcher->sendRequest(m_sURL, std::move(request));
}

// The reply body is passed on undecoded, so replyCallback has to look for a fault itself.
void CHessianClientObject::asyncInvokeCall(CEncodedCall request, const reply_callback_t& replyCallback,
                                           const string_callback_t& errorCallback) {
    ensureDispatcher();
    m_pDispatcher->asyncSendRequest(m_sURL, std::move(request), replyCallback, errorCallback);
}

void CHessianClientObject::Release() {
    // The flag is set only after the whole reply has been read. A Release that raised can thus be
    // called again, while one that succeeded is not sent twice.
    if (m_bReleased) return;
    static const std::string kMethod = "Release";
    std::string request;
    request.reserve(hessianser::size_remote_call_start(kMethod) + hessianser::size_remote_call_end());
    hessianser::write_remote_call_start(kMethod, request);
    hessianser::write_remote_call_end(request);

    std::string reply;
    invokeCall(std::move(request), reply);
    const void* data = reply.data();
    unsigned int len = static_cast<unsigned int>(reply.size());
    openReply(data, len, FaultWording::CodeAndMessage);
    skipOptionalNull(data, len);
    hessianser::read_reply_end(data, len);
    m_bReleased = true;
}

boost::shared_ptr<ICallDispatcher> CHessianClientObject::CreateCallDispatcher() {
    switch (m_nConnectionMethod) {
        case HESSIAN_CONNECTION_STREAM_KEEP:
            return boost::shared_ptr<ICallDispatcher>(
                new CRawStreamDispacher(true, m_nTraceLevel, m_sTraceFile.c_str(), m_tlsSettings));
        case HESSIAN_CONNECTION_STREAM_PER_CALL:
            return boost::shared_ptr<ICallDispatcher>(
                new CRawStreamDispacher(false, m_nTraceLevel, m_sTraceFile.c_str(), m_tlsSettings));
        // Keeps the function from ever returning an empty pointer, which invokeCall would then
        // dereference.
        default:  // HTTP, also for any unknown value
            return boost::shared_ptr<ICallDispatcher>(
                new CHttpCallDispatcher(m_nTraceLevel, m_sTraceFile.c_str(), m_tlsSettings));
    }
}

namespace {

// Calls a method without arguments and reads its result as a list. The reader decodes one element,
// so narrow and wide strings share the same steps. A null method name is sent as an empty one.
template <typename Text, typename Reader>
std::list<Text> callForList(CHessianClientObject& object, const char* method, Reader reader) {
    std::string request;
    hessianser::write_remote_call_start(method != nullptr ? method : "", request);
    hessianser::write_remote_call_end(request);
    std::string reply;
    object.invokeCall(request, reply);
    const void* data = reply.data();
    unsigned int len = static_cast<unsigned int>(reply.size());
    openReply(data, len, FaultWording::MessageOnly);
    std::list<Text> values;
    hessianser::read_list(values, data, len, reader);
    hessianser::read_reply_end(data, len);
    return values;
}

}  // namespace

std::list<std::string> CHessianClientObject::getListOfStrings(const char* method) {
    return callForList<std::string>(*this, method, hessianser::read_string);
}

std::list<std::wstring> CHessianClientObject::getListOfWStrings(const char* method) {
    return callForList<std::wstring>(*this, method, hessianser::read_wstring);
}

void callWStringReplyHandler(const CHessianClientObject::wstring_callback_t& handler, const std::string& text) {
    handler(hessianser::utf8_to_unicode(text));
}

CHessianClientObject::string_callback_t CHessianClientObject::fromWStringErrorHandler(
    const wstring_callback_t& handler) {
    // The bind object holds its own copy of handler, so the returned callback stays usable after
    // the caller's handler is gone. The UTF-8 error text is converted only when the callback runs.
    return boost::bind(&callWStringReplyHandler, handler, boost::placeholders::_1);
}

}  // namespace hessiancln
