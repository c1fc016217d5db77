/*
 * Turns each backup channel method into an encoded Hessian call and hands it to the client
 * object's transport. Blocking stubs send the call and raise on failure. The async_ stubs bind the
 * caller's two callbacks into a reply callback, which ends in completeWithoutResult because no
 * method here returns a value. The pointer form of async_SendMoreData differs: it gathers the call
 * around the caller's block without copying it, and takes both checksums before sending. The last
 * functions treat the channel itself as a remote reference, which needs a dispatcher after it is
 * read.
 */
#include "sbt_backup_channel_cln.h"

#include <boost/bind/bind.hpp>

#include <utility>

#include "binary_call_checksums.h"
#include "gathered_bytes.h"
#include "hessian_serialize.h"
#include "remote_reference.h"
#include "stub_support.h"

namespace hessiancln {

using boost::placeholders::_1;
using namespace stub_detail;

namespace {
// Shared by the size and write functions so that their lengths agree. Reading does not use it.
const char kWireType[] = "com.tarsel.api.private.SBTBackup";
}

SBTBackupChannel::SBTBackupChannel(const char* url, bool autoRelease) : CHessianClientObject(url, autoRelease, 0, "") {}

// Uses its own helper because here every failure, a transport one included, must reach the caller
// as invoke_exception. The other blocking stubs pass a transport failure through as it is.
void SBTBackupChannel::keepAlive() { callKeepAlive(*this); }

void SBTBackupChannel::async_keepAlive(const done_callback_t& success, const error_callback_t& error) {
    // The bind stores copies of both callbacks, so they outlive the caller's references. The error
    // callback is passed twice: the bound one handles a fault or a bad reply, the last argument
    // serves a call that gets no reply.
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
    // The Binary wrapper selects the 'B' encoding. A bare std::string, such as the file name in
    // StartBackup, is sent as a string.
    callWithoutResult(*this, buildCall("SendMoreData", Binary{block}));
}

void SBTBackupChannel::async_SendMoreData(const block_sent_callback_t& success, const error_callback_t& error,
                                          const char* block, std::size_t size, std::shared_ptr<const void> owner) {
    static const std::string kMethod = "SendMoreData";
    std::string start;
    hessianser::write_remote_call_start(kMethod, start);
    // From here the call is a series of pieces: the start text it takes over, the block where it
    // lies, and the end.
    hessianser::CGatheredBytes call(std::move(start));
    hessianser::write_binary_gathered(block, size, call);
    std::string end;
    hessianser::write_remote_call_end(end);
    call.append(end);
    // Must come after the end is appended, as sums.call covers the whole call, and before the call
    // is moved away below. sums.data covers the block's bytes alone.
    const CBinaryCallChecksums sums = checksumGatheredCall(call);
    // Fixes the block's CRC now and leaves a callback without arguments, so the reply path is the
    // same as for the other methods.
    const done_callback_t done = boost::bind(success, sums.data);
    // The owner travels with the call, since the gathered pieces still point into the block.
    asyncInvokeCall(CEncodedCall(std::move(call), sums.call, std::move(owner)),
                    boost::bind(&__callback_async_SBTBackupChannel_SendMoreData, done, error, _1), error);
}

void SBTBackupChannel::async_SendMoreData(const block_sent_callback_t& success, const error_callback_t& error,
                                          const std::string& block) {
    // The copy is both the data and its owner. It is passed on by copying the pointer, not moving
    // it: the order in which arguments are set up is unspecified, so a move could empty it before
    // data() is read.
    auto copy = std::make_shared<const std::string>(block);
    async_SendMoreData(success, error, copy->data(), copy->size(), copy);
}

void SBTBackupChannel::CommitBackup(const std::int64_t& totalBytes, const int& checksum) {
    // The parameter types decide the wire form: the 64-bit total goes out as 'L' with eight bytes,
    // the int checksum as 'I' with four. Changing a type here changes the protocol.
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

// The channel read here has no dispatcher yet; set_dispatch_SBTBackupChannel has to follow before
// it can make calls.
void read_SBTBackupChannel(boost::shared_ptr<SBTBackupChannel>& channel, const void*& data, unsigned int& len) {
    readReference(channel, data, len);
}

// An empty pointer is accepted, so a null reference can be passed straight on after reading.
void set_dispatch_SBTBackupChannel(boost::shared_ptr<SBTBackupChannel>& channel,
                                   const boost::shared_ptr<ICallDispatcher>& dispatcher) {
    bindReference(channel, dispatcher);
}

}  // namespace hessiancln
