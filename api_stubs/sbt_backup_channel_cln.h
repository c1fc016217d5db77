// Local handle of a backup channel on the KV-Relay: one stored piece after
// another, each StartBackup, any number of SendMoreData, then CommitBackup or
// CancelBackup. Blocking stubs raise; async_ stubs report every failure after
// the hand-over to their error callback only.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "hessian_client_api_obj.h"
#include "stub_callbacks.h"

namespace hessiancln {

// Success callback of async_SendMoreData: gets the CRC-32 (zlib's) of the
// block, taken in the pass that checksums the call for the transport.
typedef boost::function<void(std::uint32_t blockCrc)> block_sent_callback_t;

class SBTBackupChannel : public CHessianClientObject {
public:
    // Trace level 0 and no trace file.
    SBTBackupChannel(const char* url, bool autoRelease);

    void keepAlive();
    void async_keepAlive(const done_callback_t& success, const error_callback_t& error);
    void StartBackup(const std::string& fileName, const std::int64_t& expectedSize);
    void async_StartBackup(const done_callback_t& success, const error_callback_t& error, const std::string& fileName,
                           const std::int64_t& expectedSize);
    // The block travels as binary data.
    void SendMoreData(const std::string& block);
    // The call carries its own CRC-32 to the transport, and the success
    // callback gets the block's. The block's bytes are sent from where they
    // lie, without a copy: owner keeps them in place until the call has been
    // written, and the caller must not change them while owner is held
    // elsewhere.
    void async_SendMoreData(const block_sent_callback_t& success, const error_callback_t& error, const char* block,
                            std::size_t size, std::shared_ptr<const void> owner);
    // The same for a block the call keeps a copy of.
    void async_SendMoreData(const block_sent_callback_t& success, const error_callback_t& error,
                            const std::string& block);
    void CommitBackup(const std::int64_t& totalBytes, const int& checksum);
    void async_CommitBackup(const done_callback_t& success, const error_callback_t& error,
                            const std::int64_t& totalBytes,
                            const int& checksum);
    void CancelBackup();
    void async_CancelBackup(const done_callback_t& success, const error_callback_t& error);
};

// Reply callbacks of the async_ stubs; they run on a dispatcher thread.
void __callback_SBTBackupChannel_sync_keepAlive(const done_callback_t& success, const error_callback_t& error,
                                                const std::string& reply);
void __callback_async_SBTBackupChannel_StartBackup(const done_callback_t& success, const error_callback_t& error,
                                                   const std::string& reply);
void __callback_async_SBTBackupChannel_SendMoreData(const done_callback_t& success, const error_callback_t& error,
                                                    const std::string& reply);
void __callback_async_SBTBackupChannel_CommitBackup(const done_callback_t& success, const error_callback_t& error,
                                                    const std::string& reply);
void __callback_async_SBTBackupChannel_CancelBackup(const done_callback_t& success, const error_callback_t& error,
                                                    const std::string& reply);

// The channel as a remote reference (type "com.tarsel.api.private.SBTBackup").
unsigned int size_SBTBackupChannel(const boost::shared_ptr<SBTBackupChannel>& channel);
void write_SBTBackupChannel(const boost::shared_ptr<SBTBackupChannel>& channel, std::string& out);
void read_SBTBackupChannel(boost::shared_ptr<SBTBackupChannel>& channel, const void*& data, unsigned int& len);
// Gives the channel the dispatcher unless it already has one.
void set_dispatch_SBTBackupChannel(boost::shared_ptr<SBTBackupChannel>& channel,
                                   const boost::shared_ptr<ICallDispatcher>& dispatcher);

}  // namespace hessiancln
