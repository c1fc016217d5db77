// Local handle of a restore channel on the KV-Relay: StartRestore, any number
// of ReceiveMore (an empty answer ends the data), then CancelRestore.
// Blocking stubs raise; async_ stubs report every failure after the hand-over
// to their error callback only.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

#include "hessian_client_api_obj.h"
#include "stub_callbacks.h"

namespace hessiancln {

typedef boost::function<void(std::string)> data_callback_t;

class SBTRestoreChannel : public CHessianClientObject {
public:
    // Trace level 0 and no trace file.
    SBTRestoreChannel(const char* url, bool autoRelease);

    void keepAlive();
    void async_keepAlive(const done_callback_t& success, const error_callback_t& error);
    void StartRestore(const std::string& fileName);
    void async_StartRestore(const done_callback_t& success, const error_callback_t& error,
                            const std::string& fileName);
    // The next bytes of the piece, at most byteCount of them; empty at the end.
    std::string ReceiveMore(const int& byteCount);
    void async_ReceiveMore(const data_callback_t& success, const error_callback_t& error, const int& byteCount);
    void CancelRestore();
    void async_CancelRestore(const done_callback_t& success, const error_callback_t& error);
};

// Reply callbacks of the async_ stubs; they run on a dispatcher thread.
void __callback_SBTRestoreChannel_sync_keepAlive(const done_callback_t& success, const error_callback_t& error,
                                                 const std::string& reply);
void __callback_async_SBTRestoreChannel_StartRestore(const done_callback_t& success, const error_callback_t& error,
                                                     const std::string& reply);
void __callback_async_SBTRestoreChannel_ReceiveMore(const data_callback_t& success, const error_callback_t& error,
                                                    const std::string& reply);
void __callback_async_SBTRestoreChannel_CancelRestore(const done_callback_t& success, const error_callback_t& error,
                                                      const std::string& reply);

// The channel as a remote reference (type "com.tarsel.api.private.SBTRestore").
unsigned int size_SBTRestoreChannel(const boost::shared_ptr<SBTRestoreChannel>& channel);
void write_SBTRestoreChannel(const boost::shared_ptr<SBTRestoreChannel>& channel, std::string& out);
void read_SBTRestoreChannel(boost::shared_ptr<SBTRestoreChannel>& channel, const void*& data, unsigned int& len);
// Gives the channel the dispatcher unless it already has one.
void set_dispatch_SBTRestoreChannel(boost::shared_ptr<SBTRestoreChannel>& channel,
                                    const boost::shared_ptr<ICallDispatcher>& dispatcher);

}  // namespace hessiancln
