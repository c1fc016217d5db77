// Local handle of a restore channel on the KV-Relay: StartRestore, any number
// of ReceiveMore (an empty answer ends the data), then CancelRestore.
// Blocking stubs raise; async_ stubs report every failure after the hand-over
// to their error callback only.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "hessian_client_api_obj.h"
#include "stub_callbacks.h"

namespace hessiancln {

// The bytes of one ReceiveMore answer where the answer holds them: the reply
// itself and the payload runs of its binary value, as offsets into it (so
// moving the reply keeps them right). Empty data ends the piece.
struct CReceivedData {
    struct CRun {
        std::size_t offset;
        std::size_t length;
    };
    std::string reply;
    std::vector<CRun> runs;
    std::size_t size = 0;  // bytes of data: the runs' lengths together

    const char* at(const CRun& run) const { return reply.data() + run.offset; }
    // The data in one string (a copy).
    std::string bytes() const;
};

// Success callback of async_ReceiveMore; it may take the data over (move it)
// and leave a spare buffer in data.reply, which the connection then reads a
// later answer into instead of allocating one.
typedef boost::function<void(CReceivedData& data)> received_data_callback_t;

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
    // The answer's data is handed on in place, without a copy.
    void async_ReceiveMore(const received_data_callback_t& success, const error_callback_t& error,
                           const int& byteCount);
    void CancelRestore();
    void async_CancelRestore(const done_callback_t& success, const error_callback_t& error);
};

// Reply callbacks of the async_ stubs; they run on a dispatcher thread.
void __callback_SBTRestoreChannel_sync_keepAlive(const done_callback_t& success, const error_callback_t& error,
                                                 const std::string& reply);
void __callback_async_SBTRestoreChannel_StartRestore(const done_callback_t& success, const error_callback_t& error,
                                                     const std::string& reply);
// Takes the reply's bytes over once they have been found good.
void __callback_async_SBTRestoreChannel_ReceiveMore(const received_data_callback_t& success,
                                                    const error_callback_t& error, std::string& reply);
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
