/*
 * Answers the logon call: it reads the arguments in their wire order, turns a refusal into a
 * thrown call_fault, and otherwise registers a session object whose URL becomes the reply.
 */
#include "entry_object.h"

#include "call_fault.h"
#include "hessian_serialize.h"
#include "session_object.h"

namespace kvrelay {

bool CEntryObject::invoke(CRemoteCall& call) {
    // Tested before any argument is read, so a call that is not handled here keeps its arguments
    // unread.
    if (call.method() != "sbt_connect")
        return false;
    call.readString();  // connect address: informational only
    call.readString();  // client version
    const std::string user = call.readString();
    const std::string password = call.readSecret();
    call.endArguments();

    if (m_context.m_options.m_bRefuseLogon)
        throw call_fault("ServiceException", "Logon refused: the server refuses every logon");
    const std::string refusal = m_context.m_users.logonRefusal(user, password);
    if (!refusal.empty())
        throw call_fault("ServiceException", refusal);

    const std::string path =
        m_context.m_registry.add("session", std::make_shared<CSessionObject>(m_context, user), user);
    hessianser::write_remote("com.tarsel.api.private.SBTAccess", call.baseUrl() + path, call.reply());
    call.noteResult(path);
    return true;
}

}  // namespace kvrelay
