/*
 * Answers the calls made on a user's session by turning them into lookups in the shared user
 * configuration, piece store and object registry. Branches that take a set id follow one order:
 * read the arguments, require the end marker, check the grant, and only then touch the store or
 * registry. Results go straight into the reply as Hessian values, and a short note goes to the
 * call log.
 */
#include "session_object.h"

#include "backup_channel.h"
#include "call_fault.h"
#include "hessian_serialize.h"
#include "restore_channel.h"

namespace kvrelay {

bool CSessionObject::invoke(CRemoteCall& call) {
    const std::string& method = call.method();
    std::string& out = call.reply();
    // Throws instead of returning a result, so nothing after it in a branch runs for a set the
    // user may not use. For set 7 and user 'ann' the fault reads "Backup set 7 is not available to
    // user 'ann'".
    auto requireSet = [&](std::int32_t setId) {
        if (!m_context.m_users.mayUse(m_sUser, setId))
            throw call_fault("ServiceException",
                             "Backup set " + std::to_string(setId) + " is not available to user '" + m_sUser + "'");
    };

    if (method == "keepAlive") {
        call.endArguments();
        hessianser::write_NULL(out);
    } else if (method == "available_sets") {
        call.endArguments();
        // 'V' opens a Hessian list and the 'z' below closes it. The two must stay paired; a user
        // without sets gets the empty list "Vz".
        out.push_back('V');
        for (const CBackupSet& set : m_context.m_users.setsOf(m_sUser)) {
            hessianser::write_map_start("com.tarsel.api.private.sbt_set_info", out);
            hessianser::write_string("id", out);
            hessianser::write_int32(set.m_nId, out);
            hessianser::write_string("name", out);
            hessianser::write_string(set.m_sName, out);
            hessianser::write_map_end(out);
        }
        out.push_back('z');
    } else if (method == "allocate_backup_channel" || method == "allocate_restore_channel") {
        const std::int32_t setId = call.readInt32();
        call.endArguments();
        requireSet(setId);
        // Both methods take the same argument and the same check; this flag picks the object kind
        // here and the remote type name below, which must agree.
        const bool backup = method == "allocate_backup_channel";
        std::string path;
        // A channel counts for the session's user, and its use keeps the
        // session from going idle.
        if (backup)
            path = m_context.m_registry.add("backup", std::make_shared<CBackupChannel>(m_context, setId), m_sUser,
                                            call.path());
        else
            path = m_context.m_registry.add("restore", std::make_shared<CRestoreChannel>(m_context, setId), m_sUser,
                                            call.path());
        // The client gets a full URL, the base address plus the registry's path, while the log
        // note keeps the path alone.
        hessianser::write_remote(backup ? "com.tarsel.api.private.SBTBackup" : "com.tarsel.api.private.SBTRestore",
                                 call.baseUrl() + path, out);
        call.noteResult(path);
    } else if (method == "delete_files") {
        const std::int32_t setId = call.readInt32();
        const std::vector<std::int32_t> ids = call.readIds();
        call.endArguments();
        requireSet(setId);
        // The number of removed pieces goes only to the call log; the client gets a null.
        call.noteResult("removed " + std::to_string(m_context.m_store.remove(setId, ids)));
        hessianser::write_NULL(out);
    } else if (method == "backed_up_files") {
        const std::int32_t setId = call.readInt32();
        call.endArguments();
        requireSet(setId);
        // The pieces are fetched before the list is opened, and the same vector supplies both the
        // entries and the count in the log note.
        const std::vector<CPieceInfo> pieces = m_context.m_store.list(setId);
        out.push_back('V');
        for (const CPieceInfo& piece : pieces) {
            hessianser::write_map_start("com.tarsel.api.private.file_info", out);
            hessianser::write_string("write_time", out);
            hessianser::write_int32(piece.m_nWriteTime, out);
            hessianser::write_string("create_time", out);
            hessianser::write_int32(piece.m_nCreateTime, out);
            hessianser::write_string("id", out);
            hessianser::write_int32(piece.m_nId, out);
            hessianser::write_string("name", out);
            hessianser::write_string(piece.m_sName, out);
            hessianser::write_map_end(out);
        }
        out.push_back('z');
        call.noteResult(std::to_string(pieces.size()) + " files");
    } else {
        return false;
    }
    return true;
}

}  // namespace kvrelay
