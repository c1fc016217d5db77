#include "sbt_restore_channel_cln.h"

#include <boost/bind/bind.hpp>

#include "remote_reference.h"
#include "stub_support.h"

namespace hessiancln {

using boost::placeholders::_1;
using namespace stub_detail;

namespace {

const char kWireType[] = "com.tarsel.api.private.SBTRestore";

std::string decodeData(const std::string& reply) { return decodeResult<std::string>(reply, hessianser::read_binary); }

}  // namespace

SBTRestoreChannel::SBTRestoreChannel(const char* url, bool autoRelease)
    : CHessianClientObject(url, autoRelease, 0, "") {}

void SBTRestoreChannel::keepAlive() { callKeepAlive(*this); }

void SBTRestoreChannel::async_keepAlive(const done_callback_t& success, const error_callback_t& error) {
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

void SBTRestoreChannel::async_ReceiveMore(const data_callback_t& success, const error_callback_t& error,
                                          const int& byteCount) {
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

void __callback_async_SBTRestoreChannel_ReceiveMore(const data_callback_t& success, const error_callback_t& error,
                                                    const std::string& reply) {
    completeWithResult(success, error, [&] { return decodeData(reply); });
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

void read_SBTRestoreChannel(boost::shared_ptr<SBTRestoreChannel>& channel, const void*& data, unsigned int& len) {
    readReference(channel, data, len);
}

void set_dispatch_SBTRestoreChannel(boost::shared_ptr<SBTRestoreChannel>& channel,
                                    const boost::shared_ptr<ICallDispatcher>& dispatcher) {
    bindReference(channel, dispatcher);
}

}  // namespace hessiancln
