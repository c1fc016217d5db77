/*
 * Turns a URL and a call body into a Hessian reply: the URL gives the path, the body gives the
 * method, the registry gives the object, and the object's invoke appends its result. Whatever is
 * thrown on the way cuts the output back to where it began and becomes a fault reply. The call is
 * then logged in one line, and an injected fault that concerns the connection is handed to the
 * caller.
 */
#include "call_processor.h"

#include "call_fault.h"
#include "call_log.h"
#include "entry_object.h"
#include "hessian_serialize.h"
#include "utf8_repair.h"

#include <chrono>
#include <csignal>
#include <thread>

namespace kvrelay {

bool splitUrl(const std::string& url, std::string& base, std::string& path) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos || scheme == 0)
        return false;
    const std::size_t slash = url.find('/', scheme + 3);
    if (slash == std::string::npos) {
        base = url;
        path = "/";
    } else {
        base = url.substr(0, slash);
        path = url.substr(slash);
    }
    return true;
}

CCallProcessor::CCallProcessor(CSimContext& context) : m_context(context) {
    m_context.m_registry.addAt("/private", std::make_shared<CEntryObject>(context));
}

EFaultAction CCallProcessor::process(const std::string& rawUrl, const void* body, unsigned int len,
                                     std::string& out, const CBinaryPreview* preview) {
    // The caller's buffer may already hold data, so a fault cuts back to this length instead of
    // clearing it.
    const std::size_t replyStart = out.size();
    // The URL and the method name come back in references and faults, which
    // are Hessian strings: whatever bytes the peer sent, they go on as UTF-8.
    const std::string url = hessianser::utf8_repaired(rawUrl);
    // Placeholders for the log line, in case the call fails before the path or the method is
    // known.
    std::string base, path, method = "?";
    std::string description = "?()";
    std::string outcome;
    EFaultAction injected = EFaultAction::none;
    std::string injectedNote;
    try {
        if (!splitUrl(url, base, path))
            throw call_fault("ProtocolException", "Malformed object URL '" + url + "'");
        hessianser::read_remote_call_start(method, body, len);
        method = hessianser::utf8_repaired(method);
        description = method + "(?)";
        // Runs before the object is looked up, so calls to unknown objects are counted as well. A
        // thrown fault is answered by the handler below.
        injected = inject(path, method, injectedNote);
        std::shared_ptr<CRemoteObject> object = m_context.m_registry.find(path);
        if (!object)
            throw call_fault("NoSuchObjectException", "No object at '" + path + "' (unknown or released)");

        // Written ahead of the call because the object appends its result straight behind it; a
        // later fault discards both.
        hessianser::write_reply_start(out);
        CRemoteCall call(base, path, method, body, len, out, preview);
        try {
            if (method == "Release") {
                call.endArguments();
                // The object is released only if it allows removal and the registry did remove it.
                // The entry object, which stays registered, still answers null.
                if (object->removedByRelease() && m_context.m_registry.remove(path))
                    object->release();
                hessianser::write_NULL(out);
            } else if (!object->invoke(call)) {
                throw call_fault("NoSuchMethodException",
                                 "The object at '" + path + "' has no method '" + method + "'");
            }
        } catch (...) {
            // Taken here because the call object is gone once the outer handlers run, and the log
            // line should show its arguments.
            description = call.describe();
            throw;
        }
        description = call.describe();
        hessianser::write_reply_end(out);
        outcome = "ok";
        if (!call.resultNote().empty())
            outcome += " " + call.resultNote();
    } catch (const call_fault& fault) {
        out.resize(replyStart);
        hessianser::write_reply_start(out);
        hessianser::write_fault(fault.code(), hessianser::utf8_repaired(fault.what()), out);
        hessianser::write_reply_end(out);
        outcome = "fault " + quoteForLog(fault.what());
    } catch (const std::exception& e) {
        // Arguments of the wrong kind or a damaged call body.
        out.resize(replyStart);
        hessianser::write_reply_start(out);
        hessianser::write_fault("ProtocolException", hessianser::utf8_repaired(e.what()), out);
        hessianser::write_reply_end(out);
        outcome = "fault " + quoteForLog(e.what());
    }
    // An empty path means that the URL could not be split, so the URL itself is logged, quoted.
    if (m_context.m_log.enabled())
        m_context.m_log.write(path.empty() ? quoteForLog(url) + " " + description + " -> " + outcome + injectedNote
                                           : path + " " + description + " -> " + outcome + injectedNote);
    // The other actions have been carried out by now; just these two are left for the transport.
    return injected == EFaultAction::close || injected == EFaultAction::crc ? injected : EFaultAction::none;
}

EFaultAction CCallProcessor::inject(const std::string& path, const std::string& method, std::string& note) {
    std::int64_t number = 0;
    const EFaultAction action = m_context.m_faults.onCall(method, number);
    if (action == EFaultAction::none)
        return action;
    const std::string at = method + " call " + std::to_string(number);
    // Set before the switch, so the caller's log line carries the note even when the fault case
    // throws.
    note = std::string(" (injected ") + faultActionName(action) + " at " + at + ")";
    switch (action) {
    case EFaultAction::fault:
        throw call_fault("ServiceException", "Injected fault on " + at);
    case EFaultAction::stop:
    case EFaultAction::kill:
    case EFaultAction::hold:
        // The line goes out first, so a test sees the call arrive: a killed
        // server writes nothing more.
        if (m_context.m_log.enabled())
            m_context.m_log.write(path + " " + method + " ->" + note);
        // A hold delays just this thread. SIGSTOP halts the whole process until it is continued,
        // and then the call goes on; SIGKILL does not return.
        if (action == EFaultAction::hold)
            std::this_thread::sleep_for(std::chrono::seconds(kHoldSeconds));
        else
            std::raise(action == EFaultAction::kill ? SIGKILL : SIGSTOP);
        // The note has already been logged above, so the final line leaves it out.
        note.clear();  // then the call is served as usual
        break;
    default:
        break;
    }
    return action;
}

}  // namespace kvrelay
