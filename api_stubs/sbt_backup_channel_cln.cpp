#include "sbt_backup_channel_cln.h"

#include <boost/bind/bind.hpp>

#include <utility>

#include "binary_call_checksums.h"
#include "remote_reference.h"
#include "stub_support.h"

namespace hessiancln {

using boost::placeholders::_1;
using namespace stub_detail;

namespace {
const char kWireType[] = "com.tarsel.api.private.SBTBackup";
}

SBTBackupChannel::SBTBackupChannel(const char* url, bool autoRelease) : CHessianClientObject(url, autoRelease, 0, "") {}

void SBTBackupChannel::keepAlive() { callKeepAlive(*this); }

void SBTBackupChannel::async_keepAlive(const done_callback_t& success, const error_callback_t& error) {
    asyncInvokeCall(buildCall("keepAlive"), boost::bind(&__callback_SBTBackupChannel_sync_keepAlive, success, error, _1),
                    error);
}

void SBTBackupChannel::StartBackup(const std::string& fileName, const std::int64_t& expectedSize) {
    callWithoutResult(*this, buildCall("StartBackup", fileName, expectedSize));
}

void SBTBackupChannel::async_StartBackup(const done_callback_t& success, const error_callback_t& error,
                                         const std::string& fileName, const std::int64_t& expectedSize) {
    asyncInvokeCall(buildCall("StartBackup", fileName, expectedSize),
                    boost::bind(&__callback_async_SBTBackupChannel_StartBackup, success, error, _1), error);
}

void SBTBackupChannel::SendMoreData(const std::string& block) {
    callWithoutResult(*this, buildCall("SendMoreData", Binary{block}));
}

void SBTBackupChannel::async_SendMoreData(const done_callback_t& success, const error_callback_t& error,
                                          const std::string& block) {
    asyncInvokeCall(buildCall("SendMoreData", Binary{block}),
                    boost::bind(&__callback_async_SBTBackupChannel_SendMoreData, success, error, _1), error);
}

void SBTBackupChannel::async_SendMoreData(const done_callback_t& success, const error_callback_t& error,
                                          const std::string& block, std::uint32_t& blockCrc) {
    static const std::string kMethod = "SendMoreData";
    std::string call = buildCall(kMethod, Binary{block});
    const CBinaryCallChecksums sums = checksumBinaryCall(call, hessianser::size_remote_call_start(kMethod));
    blockCrc = sums.data;
    asyncInvokeCall(std::move(call), sums.call,
                    boost::bind(&__callback_async_SBTBackupChannel_SendMoreData, success, error, _1), error);
}

void SBTBackupChannel::CommitBackup(const std::int64_t& totalBytes, const int& checksum) {
    callWithoutResult(*this, buildCall("CommitBackup", totalBytes, checksum));
}

void SBTBackupChannel::async_CommitBackup(const done_callback_t& success, const error_callback_t& error,
                                          const std::int64_t& totalBytes, const int& checksum) {
    asyncInvokeCall(buildCall("CommitBackup", totalBytes, checksum),
                    boost::bind(&__callback_async_SBTBackupChannel_CommitBackup, success, error, _1), error);
}

void SBTBackupChannel::CancelBackup() { callWithoutResult(*this, buildCall("CancelBackup")); }

void SBTBackupChannel::async_CancelBackup(const done_callback_t& success, const error_callback_t& error) {
    asyncInvokeCall(buildCall("CancelBackup"),
                    boost::bind(&__callback_async_SBTBackupChannel_CancelBackup, success, error, _1), error);
}

void __callback_SBTBackupChannel_sync_keepAlive(const done_callback_t& success, const error_callback_t& error,
                                                const std::string& reply) {
    completeWithoutResult(success, error, reply);
}

void __callback_async_SBTBackupChannel_StartBackup(const done_callback_t& success, const error_callback_t& error,
                                                   const std::string& reply) {
    completeWithoutResult(success, error, reply);
}

void __callback_async_SBTBackupChannel_SendMoreData(const done_callback_t& success, const error_callback_t& error,
                                                    const std::string& reply) {
    completeWithoutResult(success, error, reply);
}

void __callback_async_SBTBackupChannel_CommitBackup(const done_callback_t& success, const error_callback_t& error,
                                                    const std::string& reply) {
    completeWithoutResult(success, error, reply);
}

void __callback_async_SBTBackupChannel_CancelBackup(const done_callback_t& success, const error_callback_t& error,
                                                    const std::string& reply) {
    completeWithoutResult(success, error, reply);
}

unsigned int size_SBTBackupChannel(const boost::shared_ptr<SBTBackupChannel>& channel) {
    return sizeReference(channel, kWireType);
}

void write_SBTBackupChannel(const boost::shared_ptr<SBTBackupChannel>& channel, std::string& out) {
    writeReference(channel, kWireType, out);
}

void read_SBTBackupChannel(boost::shared_ptr<SBTBackupChannel>& channel, const void*& data, unsigned int& len) {
    readReference(channel, data, len);
}

void set_dispatch_SBTBackupChannel(boost::shared_ptr<SBTBackupChannel>& channel,
                                   const boost::shared_ptr<ICallDispatcher>& dispatcher) {
    bindReference(channel, dispatcher);
}

}  // namespace hessiancln
