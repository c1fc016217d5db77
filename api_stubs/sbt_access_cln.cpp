/*
 * Turns each session operation into an encoded call, sends it through the object's dispatcher and
 * decodes the reply. Each operation has a blocking stub and an async one; where there is a result,
 * both decode the reply with the same helper, so they accept the same replies. The async stubs
 * bind a free callback that holds copies of what it needs and not the session itself. Channels
 * come back as remote references and get the session's dispatcher while the reply is being
 * decoded. The last functions handle the session itself as such a reference.
 */
#include "sbt_access_cln.h"

#include <boost/bind/bind.hpp>

#include "remote_reference.h"
#include "stub_support.h"

namespace hessiancln {

using boost::placeholders::_1;
using namespace stub_detail;

namespace {

// Used for sizing and writing only; reading a reference accepts any type name.
const char kWireType[] = "com.tarsel.api.private.SBTAccess";

std::list<_tag_sbt_set_info> decodeSets(const std::string& reply) {
    return decodeResult<std::list<_tag_sbt_set_info>>(reply, read_sbt_set_info_list);
}

std::list<_tag_sbt_file_info> decodeFiles(const std::string& reply) {
    return decodeResult<std::list<_tag_sbt_file_info>>(reply, read_sbt_file_info_list);
}

}  // namespace

// readReference creates received objects with exactly these two arguments, so this signature has
// to stay for decodeReference<SBTAccess> to compile.
SBTAccess::SBTAccess(const char* url, bool autoRelease) : CHessianClientObject(url, autoRelease, 0, "") {}

void SBTAccess::keepAlive() { callKeepAlive(*this); }

void SBTAccess::async_keepAlive(const done_callback_t& success, const error_callback_t& error) {
    // This callback's name breaks the pattern of the others, but it is the reply callback of the
    // async stub; the blocking keepAlive does not use it.
    asyncInvokeCall(buildCall("keepAlive"), boost::bind(&__callback_SBTAccess_sync_keepAlive, success, error, _1),
                    error);
}

std::list<_tag_sbt_set_info> SBTAccess::available_sets() {
    std::string reply;
    invokeCall(buildCall("available_sets"), reply);
    return decodeSets(reply);
}

void SBTAccess::async_available_sets(const set_list_callback_t& success, const error_callback_t& error) {
    asyncInvokeCall(buildCall("available_sets"),
                    boost::bind(&__callback_async_SBTAccess_available_sets, success, error, _1), error);
}

boost::shared_ptr<SBTBackupChannel> SBTAccess::allocate_backup_channel(const int& setId) {
    std::string reply;
    invokeCall(buildCall("allocate_backup_channel", setId), reply);
    // Binding happens before the end of the reply is checked, so a channel from a reply with a
    // broken tail can still be released through this dispatcher. A null reference skips the
    // binding.
    return decodeReference<SBTBackupChannel>(reply, getDispatcher());
}

void SBTAccess::async_allocate_backup_channel(const backup_channel_callback_t& success, const error_callback_t& error,
                                              const int& setId) {
    // The dispatcher is fetched now and copied into the callback, so the channel gets the one the
    // session had when the call was made, even if the session object is dropped before the reply
    // comes.
    asyncInvokeCall(buildCall("allocate_backup_channel", setId),
                    boost::bind(&__callback_async_SBTAccess_allocate_backup_channel, getDispatcher(), success, error,
                                _1),
                    error);
}

boost::shared_ptr<SBTRestoreChannel> SBTAccess::allocate_restore_channel(const int& setId) {
    std::string reply;
    invokeCall(buildCall("allocate_restore_channel", setId), reply);
    // Works as for the backup channel; only the method name and the channel type differ.
    return decodeReference<SBTRestoreChannel>(reply, getDispatcher());
}

void SBTAccess::async_allocate_restore_channel(const restore_channel_callback_t& success,
                                               const error_callback_t& error, const int& setId) {
    asyncInvokeCall(buildCall("allocate_restore_channel", setId),
                    boost::bind(&__callback_async_SBTAccess_allocate_restore_channel, getDispatcher(), success, error,
                                _1),
                    error);
}

void SBTAccess::delete_files(const int& setId, const std::list<int>& fileIds) {
    // The set comes first, then the file list. An empty list is not filtered out here: the call is
    // built all the same.
    callWithoutResult(*this, buildCall("delete_files", setId, fileIds));
}

void SBTAccess::async_delete_files(const done_callback_t& success, const error_callback_t& error, const int& setId,
                                   const std::list<int>& fileIds) {
    // Neither the set nor the file list is bound into the callback; they serve only to build the
    // call.
    asyncInvokeCall(buildCall("delete_files", setId, fileIds),
                    boost::bind(&__callback_async_SBTAccess_delete_files, success, error, _1), error);
}

std::list<_tag_sbt_file_info> SBTAccess::backed_up_files(const int& setId) {
    std::string reply;
    invokeCall(buildCall("backed_up_files", setId), reply);
    return decodeFiles(reply);
}

void SBTAccess::async_backed_up_files(const file_list_callback_t& success, const error_callback_t& error,
                                      const int& setId) {
    asyncInvokeCall(buildCall("backed_up_files", setId),
                    boost::bind(&__callback_async_SBTAccess_backed_up_files, success, error, _1), error);
}

void __callback_SBTAccess_sync_keepAlive(const done_callback_t& success, const error_callback_t& error,
                                         const std::string& reply) {
    // There is no result to decode, but the reply is still passed on, since it may hold a fault
    // that has to reach the error callback.
    completeWithoutResult(success, error, reply);
}

void __callback_async_SBTAccess_available_sets(const set_list_callback_t& success, const error_callback_t& error,
                                               const std::string& reply) {
    // The decoding is handed over as a function instead of being done first, so that an exception
    // from it arises inside completeWithResult, which has the error callback at hand. The lambda
    // captures by reference and so must not outlive this function.
    completeWithResult(success, error, [&] { return decodeSets(reply); });
}

void __callback_async_SBTAccess_allocate_backup_channel(const boost::shared_ptr<ICallDispatcher>& dispatcher,
                                                        const backup_channel_callback_t& success,
                                                        const error_callback_t& error, const std::string& reply) {
    // A null reference decodes without an exception to an empty pointer, so the success callback
    // has to be ready for one.
    completeWithResult(success, error, [&] { return decodeReference<SBTBackupChannel>(reply, dispatcher); });
}

void __callback_async_SBTAccess_allocate_restore_channel(const boost::shared_ptr<ICallDispatcher>& dispatcher,
                                                         const restore_channel_callback_t& success,
                                                         const error_callback_t& error, const std::string& reply) {
    completeWithResult(success, error, [&] { return decodeReference<SBTRestoreChannel>(reply, dispatcher); });
}

void __callback_async_SBTAccess_delete_files(const done_callback_t& success, const error_callback_t& error,
                                             const std::string& reply) {
    completeWithoutResult(success, error, reply);
}

void __callback_async_SBTAccess_backed_up_files(const file_list_callback_t& success, const error_callback_t& error,
                                                const std::string& reply) {
    completeWithResult(success, error, [&] { return decodeFiles(reply); });
}

// Has to choose as write_SBTAccess does: both take the null form for an empty pointer and
// otherwise the same type and URL, so the size fits what is written.
unsigned int size_SBTAccess(const boost::shared_ptr<SBTAccess>& access) { return sizeReference(access, kWireType); }

void write_SBTAccess(const boost::shared_ptr<SBTAccess>& access, std::string& out) {
    writeReference(access, kWireType, out);
}

// The session read here has no dispatcher yet and releases itself when dropped;
// set_dispatch_SBTAccess has to follow before it is used for calls. A null reference empties the
// pointer, whatever it held before.
void read_SBTAccess(boost::shared_ptr<SBTAccess>& access, const void*& data, unsigned int& len) {
    readReference(access, data, len);
}

void set_dispatch_SBTAccess(boost::shared_ptr<SBTAccess>& access,
                            const boost::shared_ptr<ICallDispatcher>& dispatcher) {
    // An empty pointer, as read from a null reference, is left as it is, so callers need not test
    // for it first.
    bindReference(access, dispatcher);
}

}  // namespace hessiancln
