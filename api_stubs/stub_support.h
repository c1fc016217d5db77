// The fixed pattern every remote stub follows: the request is sized, reserved
// and written in one buffer, and the reply is decoded after its start, with a
// fault raised as invoke_exception carrying the fault message alone. Internal
// to the stubs; reads only within the reply it is given.
#pragma once

#include <boost/function.hpp>

#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <string>

#include "dispatch/invoke_exception.h"
#include "dispatch/reply_reader.h"
#include "hessian_client_api_obj.h"
#include "hessian_serialize.h"
#include "sbt_records.h"
#include "secret_bytes.h"
#include "stub_callbacks.h"

namespace hessiancln {
namespace stub_detail {

// Marks a byte string argument that travels as binary data, not as text.
struct Binary {
    const std::string& data;
};

inline unsigned int argSize(const int&) { return hessianser::size_int32(); }
inline unsigned int argSize(const std::int64_t&) { return hessianser::size_int64(); }
inline unsigned int argSize(const std::string& text) { return hessianser::size_string(text); }
inline unsigned int argSize(const Binary& binary) { return hessianser::size_binary(binary.data); }
inline unsigned int argSize(const std::list<int>& ids) { return size_list_of_ids(ids); }
inline unsigned int argSize(const SecretBytes& secret) { return hessianser::size_string_view(secret.view()); }

inline void writeArg(const int& value, std::string& out) { hessianser::write_int32(value, out); }
inline void writeArg(const std::int64_t& value, std::string& out) { hessianser::write_int64(value, out); }
inline void writeArg(const std::string& text, std::string& out) { hessianser::write_string(text, out); }
inline void writeArg(const Binary& binary, std::string& out) { hessianser::write_binary(binary.data, out); }
inline void writeArg(const std::list<int>& ids, std::string& out) { write_list_of_ids(ids, out); }
// Copied into the call buffer straight from the secret's own bytes.
inline void writeArg(const SecretBytes& secret, std::string& out) {
    hessianser::write_string_view(secret.view(), out);
}

// The whole call into request: start with the method name, the arguments in
// order, end. The buffer is reserved once from the size functions, so it is
// never moved (which would leave a copy behind).
template <typename... Args>
void writeCall(std::string& request, const std::string& method, const Args&... args) {
    request.reserve(hessianser::size_remote_call_start(method) + (argSize(args) + ... + 0u) +
                    hessianser::size_remote_call_end());
    hessianser::write_remote_call_start(method, request);
    (writeArg(args, request), ...);
    hessianser::write_remote_call_end(request);
}

template <typename... Args>
std::string buildCall(const std::string& method, const Args&... args) {
    std::string request;
    writeCall(request, method, args...);
    return request;
}

// Deletes the buffer of a call that carried a secret, wiping its bytes first.
inline void deleteWiped(std::string* request) {
    OPENSSL_cleanse(request->data(), request->size());
    delete request;
}

// A call that carries a secret (the log-on's password), in one buffer that is
// wiped when its last holder lets it go, also when encoding fails half-way.
template <typename... Args>
std::shared_ptr<const std::string> buildSecretCall(const std::string& method, const Args&... args) {
    std::shared_ptr<std::string> request(new std::string, &deleteWiped);
    writeCall(*request, method, args...);
    return request;
}

// The call as a transport takes it: the body borrows the buffer's bytes
// (no copy), and the call holds the buffer until the transport is done.
inline CEncodedCall borrowingCall(std::shared_ptr<const std::string> request) {
    hessianser::CGatheredBytes body;
    body.borrow(request->data(), request->size());
    return CEncodedCall(std::move(body), std::move(request));
}

// A cursor over a whole reply body.
struct ReplyCursor {
    explicit ReplyCursor(const std::string& reply)
        : data(reply.data()), len(static_cast<unsigned int>(reply.size())) {}
    const void* data;
    unsigned int len;
};

// Reply of a method without a result: start (or fault), optional null, end.
inline void decodeNoResult(const std::string& reply) {
    ReplyCursor c(reply);
    openReply(c.data, c.len, FaultWording::MessageOnly);
    skipOptionalNull(c.data, c.len);
    hessianser::read_reply_end(c.data, c.len);
}

// Reply with a result read by reader(result, data, len).
template <typename T, typename Reader>
T decodeResult(const std::string& reply, Reader reader) {
    ReplyCursor c(reply);
    openReply(c.data, c.len, FaultWording::MessageOnly);
    T result{};
    reader(result, c.data, c.len);
    hessianser::read_reply_end(c.data, c.len);
    return result;
}

// Blocking call of a method without a result.
inline void callWithoutResult(CHessianClientObject& object, const std::string& request) {
    std::string reply;
    object.invokeCall(request, reply);
    decodeNoResult(reply);
}

// "keepAlive" reports every failure, whatever its kind, as invoke_exception.
inline void callKeepAlive(CHessianClientObject& object) {
    try {
        callWithoutResult(object, buildCall("keepAlive"));
    } catch (const std::exception& e) {
        throw invoke_exception(e.what());
    }
}

// Completion of a callback-form call without a result: anything that fails,
// the success callback included, goes to the error callback.
inline void completeWithoutResult(const done_callback_t& success, const error_callback_t& error,
                                  const std::string& reply) {
    try {
        decodeNoResult(reply);
        success();
    } catch (const std::exception& e) {
        error(e.what());
    }
}

// Completion of a callback-form call with a result made by decode().
template <typename T, typename Decode>
void completeWithResult(const boost::function<void(T)>& success, const error_callback_t& error, Decode decode) {
    try {
        success(decode());
    } catch (const std::exception& e) {
        error(e.what());
    }
}

}  // namespace stub_detail
}  // namespace hessiancln
