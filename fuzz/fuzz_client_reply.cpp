// The client's reply readers: one fuzzed reply body goes through the decoder
// of every result the stubs read (null results, session and channel
// references, set and file records, lists of strings, binary data, faults),
// in the callback form each asynchronous call completes with and through the
// blocking stubs and the client object's generic list calls. A completion
// must never raise: one that does ends the run as a crash.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <string>

#include <boost/make_shared.hpp>

#include "memory_dispatcher.h"
#include "private_api_cln.h"
#include "sbt_access_cln.h"
#include "sbt_backup_channel_cln.h"
#include "sbt_restore_channel_cln.h"

using namespace hessiancln;

namespace {

const char kUrl[] = "http://relay.invalid:4411/sbt/session/1";

// Runs a blocking call, which may raise any standard exception.
template <typename Call>
void blocking(Call call) {
    try {
        call();
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string reply(reinterpret_cast<const char*>(data), size);
    // Every call through it gets the same reply, "Release" of a dropped
    // reference included.
    const boost::shared_ptr<ICallDispatcher> dispatcher =
        boost::make_shared<CMemoryDispatcher>([&reply](const std::string&, const std::string&) { return reply; });

    int outcomes = 0;
    const done_callback_t done = [&] { ++outcomes; };
    const error_callback_t failed = [&](const std::string&) { ++outcomes; };

    __callback_async_PrivateAPIAccess_sbt_connect(dispatcher, [&](boost::shared_ptr<SBTAccess>) { ++outcomes; },
                                                  failed, reply);
    __callback_SBTAccess_sync_keepAlive(done, failed, reply);
    __callback_async_SBTAccess_available_sets([&](std::list<_tag_sbt_set_info>) { ++outcomes; }, failed, reply);
    __callback_async_SBTAccess_allocate_backup_channel(
        dispatcher, [&](boost::shared_ptr<SBTBackupChannel>) { ++outcomes; }, failed, reply);
    __callback_async_SBTAccess_allocate_restore_channel(
        dispatcher, [&](boost::shared_ptr<SBTRestoreChannel>) { ++outcomes; }, failed, reply);
    __callback_async_SBTAccess_delete_files(done, failed, reply);
    __callback_async_SBTAccess_backed_up_files([&](std::list<_tag_sbt_file_info>) { ++outcomes; }, failed, reply);
    __callback_SBTBackupChannel_sync_keepAlive(done, failed, reply);
    __callback_async_SBTBackupChannel_StartBackup(done, failed, reply);
    __callback_async_SBTBackupChannel_SendMoreData(done, failed, reply);
    __callback_async_SBTBackupChannel_CommitBackup(done, failed, reply);
    __callback_async_SBTBackupChannel_CancelBackup(done, failed, reply);
    __callback_SBTRestoreChannel_sync_keepAlive(done, failed, reply);
    __callback_async_SBTRestoreChannel_StartRestore(done, failed, reply);
    __callback_async_SBTRestoreChannel_CancelRestore(done, failed, reply);
    {
        std::string taken = reply;  // the callback may take the bytes over
        __callback_async_SBTRestoreChannel_ReceiveMore(
            [&](CReceivedData& received) {
                // Every run must lie inside the reply it points into.
                std::size_t total = 0;
                for (const CReceivedData::CRun& run : received.runs) {
                    if (run.offset > received.reply.size() || run.length > received.reply.size() - run.offset)
                        __builtin_trap();
                    total += run.length;
                }
                if (total != received.size)
                    __builtin_trap();
                ++outcomes;
            },
            failed, taken);
    }
    // Each callback above reports exactly once.
    if (outcomes != 16)
        __builtin_trap();

    PrivateAPIAccess entry(0, "", "http://relay.invalid:4411/private", false);
    entry.setDispatcher(dispatcher);
    blocking([&] { entry.sbt_connect("http://relay.invalid:4411", "1.0", "user", SecretBytes("password")); });
    SBTAccess access(kUrl, false);
    access.setDispatcher(dispatcher);
    blocking([&] { access.available_sets(); });
    blocking([&] { access.backed_up_files(7); });
    blocking([&] { access.allocate_backup_channel(7); });
    blocking([&] { access.allocate_restore_channel(7); });
    blocking([&] { access.getListOfStrings("names"); });
    blocking([&] { access.getListOfWStrings("names"); });
    SBTRestoreChannel restore(kUrl, false);
    restore.setDispatcher(dispatcher);
    blocking([&] { restore.ReceiveMore(65536); });
    return 0;
}
