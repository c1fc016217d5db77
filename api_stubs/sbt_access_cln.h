// Local handle of a logged-on KV-Relay session: lists the backup sets and
// their stored files, deletes files and hands out backup and restore channels
// bound to the session's transport. Blocking stubs raise; async_ stubs report
// every failure after the hand-over to their error callback only.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <list>
#include <string>

#include "hessian_client_api_obj.h"
#include "sbt_backup_channel_cln.h"
#include "sbt_records.h"
#include "sbt_restore_channel_cln.h"
#include "stub_callbacks.h"

namespace hessiancln {

typedef boost::function<void(std::list<_tag_sbt_set_info>)> set_list_callback_t;
typedef boost::function<void(std::list<_tag_sbt_file_info>)> file_list_callback_t;
typedef boost::function<void(boost::shared_ptr<SBTBackupChannel>)> backup_channel_callback_t;
typedef boost::function<void(boost::shared_ptr<SBTRestoreChannel>)> restore_channel_callback_t;

class SBTAccess : public CHessianClientObject {
public:
    // Trace level 0 and no trace file.
    SBTAccess(const char* url, bool autoRelease);

    void keepAlive();
    void async_keepAlive(const done_callback_t& success, const error_callback_t& error);
    std::list<_tag_sbt_set_info> available_sets();
    void async_available_sets(const set_list_callback_t& success, const error_callback_t& error);
    // The channel is bound to this object's dispatcher; a null answer gives an
    // empty pointer.
    boost::shared_ptr<SBTBackupChannel> allocate_backup_channel(const int& setId);
    void async_allocate_backup_channel(const backup_channel_callback_t& success, const error_callback_t& error,
                                       const int& setId);
    boost::shared_ptr<SBTRestoreChannel> allocate_restore_channel(const int& setId);
    void async_allocate_restore_channel(const restore_channel_callback_t& success, const error_callback_t& error,
                                        const int& setId);
    void delete_files(const int& setId, const std::list<int>& fileIds);
    void async_delete_files(const done_callback_t& success, const error_callback_t& error, const int& setId,
                            const std::list<int>& fileIds);
    std::list<_tag_sbt_file_info> backed_up_files(const int& setId);
    void async_backed_up_files(const file_list_callback_t& success, const error_callback_t& error, const int& setId);
};

// Reply callbacks of the async_ stubs; they run on a dispatcher thread. Those
// with a reference result bind it to the dispatcher given first.
void __callback_SBTAccess_sync_keepAlive(const done_callback_t& success, const error_callback_t& error,
                                         const std::string& reply);
void __callback_async_SBTAccess_available_sets(const set_list_callback_t& success, const error_callback_t& error,
                                               const std::string& reply);
void __callback_async_SBTAccess_allocate_backup_channel(const boost::shared_ptr<ICallDispatcher>& dispatcher,
                                                        const backup_channel_callback_t& success,
                                                        const error_callback_t& error, const std::string& reply);
void __callback_async_SBTAccess_allocate_restore_channel(const boost::shared_ptr<ICallDispatcher>& dispatcher,
                                                         const restore_channel_callback_t& success,
                                                         const error_callback_t& error, const std::string& reply);
void __callback_async_SBTAccess_delete_files(const done_callback_t& success, const error_callback_t& error,
                                             const std::string& reply);
void __callback_async_SBTAccess_backed_up_files(const file_list_callback_t& success, const error_callback_t& error,
                                                const std::string& reply);

// The session as a remote reference (type "com.tarsel.api.private.SBTAccess").
unsigned int size_SBTAccess(const boost::shared_ptr<SBTAccess>& access);
void write_SBTAccess(const boost::shared_ptr<SBTAccess>& access, std::string& out);
void read_SBTAccess(boost::shared_ptr<SBTAccess>& access, const void*& data, unsigned int& len);
// Gives the session the dispatcher unless it already has one.
void set_dispatch_SBTAccess(boost::shared_ptr<SBTAccess>& access,
                            const boost::shared_ptr<ICallDispatcher>& dispatcher);

}  // namespace hessiancln
