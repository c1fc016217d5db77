/*
 * Encodes each channel method as one request, sends it through the base class and decodes the
 * reply. Blocking methods decode before returning and raise on failure; the async_ forms bind the
 * caller's two callbacks to a __callback_ function, which decodes the reply when it arrives and
 * turns exceptions into error text. ReceiveMore is decoded in two ways: the blocking form copies
 * the data into a string, the async form keeps the reply and notes where the payload lies. The
 * last functions pass the channel itself as a remote reference.
 */
#include "sbt_restore_channel_cln.h"

#include <boost/bind/bind.hpp>

#include "binary_chunks.h"
#include "remote_reference.h"
#include "stub_support.h"

namespace hessiancln {

using boost::placeholders::_1;
using namespace stub_detail;

namespace {

// Used for sizing and writing only. The read function does not hand it on, so a reference with
// another type name is still accepted.
const char kWireType[] = "com.tarsel.api.private.SBTRestore";

std::string decodeData(const std::string& reply) { return decodeResult<std::string>(reply, hessianser::read_binary); }

// The payload runs of the reply's binary value; raises for a fault or a
// reply that is not one binary value.
std::vector<CReceivedData::CRun> dataRuns(const std::string& reply, std::size_t& size) {
    // The cursor points into reply, so reply must stay unchanged until the walk is over and the
    // offsets are taken.
    ReplyCursor c(reply);
    openReply(c.data, c.len, FaultWording::MessageOnly);
    std::vector<CReceivedData::CRun> runs;
    size = 0;
    hessianser::CBinarySpan span;
    for (hessianser::CBinaryChunkWalker walker(c.data, c.len); walker.next(span);) {
        // An empty chunk adds no run, so an empty binary value gives no runs and size 0, which is
        // how the end of the data appears.
        if (span.m_nLength == 0)
            continue;
        // For the reply 'r' 1 0 'B' 0 3 "abc" 'z' the payload starts after six bytes, giving the
        // run {6, 3}.
        runs.push_back(CReceivedData::CRun{static_cast<std::size_t>(span.m_pData - reply.data()), span.m_nLength});
        size += span.m_nLength;
    }
    // Checked before the runs are returned, so a reply cut off just after its data raises instead
    // of passing for a complete answer.
    hessianser::read_reply_end(c.data, c.len);
    return runs;
}

}  // namespace

SBTRestoreChannel::SBTRestoreChannel(const char* url, bool autoRelease)
    : CHessianClientObject(url, autoRelease, 0, "") {}

// A failure leaves here as invoke_exception whatever its type was, unlike in the other blocking
// calls. The async form needs no such conversion, since its error callback gets only the text.
void SBTRestoreChannel::keepAlive() { callKeepAlive(*this); }

void SBTRestoreChannel::async_keepAlive(const done_callback_t& success, const error_callback_t& error) {
    // The error callback goes in twice: the bound copy reports a reply that cannot be decoded, the
    // last argument serves failures of the call itself. Binding copies both callbacks, so the
    // caller's own objects need not outlive this function.
    asyncInvokeCall(buildCall("keepAlive"),
                    boost::bind(&__callback_SBTRestoreChannel_sync_keepAlive, success, error, _1), error);
}

void SBTRestoreChannel::StartRestore(const std::string& fileName) {
    callWithoutResult(*this, buildCall("StartRestore", fileName));
}

void SBTRestoreChannel::async_StartRestore(const done_callback_t& success, const error_callback_t& error,
                                           const std::string& fileName) {
    asyncInvokeCall(buildCall("StartRestore", fileName),
                    boost::bind(&__callback_async_SBTRestoreChannel_StartRestore, success, error, _1), error);
}

std::string SBTRestoreChannel::ReceiveMore(const int& byteCount) {
    std::string reply;
    invokeCall(buildCall("ReceiveMore", byteCount), reply);
    return decodeData(reply);
}

std::string CReceivedData::bytes() const {
    std::string data;
    data.reserve(size);
    // Runs are kept in wire order, so chunks "x" and "y" join to "xy".
    for (const CRun& run : runs)
        data.append(at(run), run.length);
    return data;
}

void SBTRestoreChannel::async_ReceiveMore(const received_data_callback_t& success, const error_callback_t& error,
                                          const int& byteCount) {
    // The bound function takes the reply as a non-const reference, unlike the other reply
    // callbacks, so its swaps reach the buffer of whoever delivers the reply.
    asyncInvokeCall(buildCall("ReceiveMore", byteCount),
                    boost::bind(&__callback_async_SBTRestoreChannel_ReceiveMore, success, error, _1), error);
}

void SBTRestoreChannel::CancelRestore() { callWithoutResult(*this, buildCall("CancelRestore")); }

void SBTRestoreChannel::async_CancelRestore(const done_callback_t& success, const error_callback_t& error) {
    asyncInvokeCall(buildCall("CancelRestore"),
                    boost::bind(&__callback_async_SBTRestoreChannel_CancelRestore, success, error, _1), error);
}

void __callback_SBTRestoreChannel_sync_keepAlive(const done_callback_t& success, const error_callback_t& error,
                                                 const std::string& reply) {
    completeWithoutResult(success, error, reply);
}

void __callback_async_SBTRestoreChannel_StartRestore(const done_callback_t& success, const error_callback_t& error,
                                                     const std::string& reply) {
    completeWithoutResult(success, error, reply);
}

void __callback_async_SBTRestoreChannel_ReceiveMore(const received_data_callback_t& success,
                                                    const error_callback_t& error, std::string& reply) {
    try {
        CReceivedData data;
        // Decoding comes before the swap: if it raises, reply is still untouched and only the
        // error callback runs.
        data.runs = dataRuns(reply, data.size);
        data.reply.swap(reply);
        // An exception from the success callback is caught below as well, so both callbacks can
        // run for one answer; the swap back is then skipped.
        success(data);
        // What the callback left in the data (the answer it did not take,
        // or a spare buffer in its place) takes the connection's next answer.
        reply.swap(data.reply);
    } catch (const std::exception& e) {
        error(e.what());
    }
}

void __callback_async_SBTRestoreChannel_CancelRestore(const done_callback_t& success, const error_callback_t& error,
                                                      const std::string& reply) {
    completeWithoutResult(success, error, reply);
}

unsigned int size_SBTRestoreChannel(const boost::shared_ptr<SBTRestoreChannel>& channel) {
    return sizeReference(channel, kWireType);
}

void write_SBTRestoreChannel(const boost::shared_ptr<SBTRestoreChannel>& channel, std::string& out) {
    writeReference(channel, kWireType, out);
}

// Replaces whatever channel held, with null for a null reference. A channel read this way has no
// dispatcher yet and needs set_dispatch_SBTRestoreChannel before it can make calls.
void read_SBTRestoreChannel(boost::shared_ptr<SBTRestoreChannel>& channel, const void*& data, unsigned int& len) {
    readReference(channel, data, len);
}

void set_dispatch_SBTRestoreChannel(boost::shared_ptr<SBTRestoreChannel>& channel,
                                    const boost::shared_ptr<ICallDispatcher>& dispatcher) {
    bindReference(channel, dispatcher);
}

}  // namespace hessiancln
