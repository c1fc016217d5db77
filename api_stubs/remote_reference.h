// Remote object references as results and arguments of the stubs: null or
// 'r' with type and URL. A received reference becomes a new auto-releasing
// local object without a dispatcher, until it is bound to the caller's.
// Internal to the stubs.
#pragma once

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

#include "dispatch/call_dispatcher.h"
#include "hessian_serialize.h"
#include "stub_support.h"

namespace hessiancln {
namespace stub_detail {

template <typename T>
unsigned int sizeReference(const boost::shared_ptr<T>& object, const char* type) {
    return object ? hessianser::size_remote(type, object->getURL()) : hessianser::size_NULL();
}

template <typename T>
void writeReference(const boost::shared_ptr<T>& object, const char* type, std::string& out) {
    if (object)
        hessianser::write_remote(type, object->getURL(), out);
    else
        hessianser::write_NULL(out);
}

// The received type name is not checked: the URL alone says where the object
// lives.
template <typename T>
void readReference(boost::shared_ptr<T>& object, const void*& data, unsigned int& len) {
    if (len > 0 && *static_cast<const unsigned char*>(data) == 'N') {
        hessianser::read_NULL(data, len);
        object.reset();
        return;
    }
    std::string type;
    std::string url;
    hessianser::read_remote(type, url, data, len);
    object = boost::make_shared<T>(url.c_str(), true);
}

template <typename T>
void bindReference(boost::shared_ptr<T>& object, const boost::shared_ptr<ICallDispatcher>& dispatcher) {
    if (object && !object->getDispatcher()) object->setDispatcher(dispatcher);
}

// Reads a reference result and binds it at once, so that a reply that turns
// out malformed after the reference still releases it through the session's
// transport.
template <typename T>
boost::shared_ptr<T> readBoundReference(const void*& data, unsigned int& len,
                                        const boost::shared_ptr<ICallDispatcher>& dispatcher) {
    boost::shared_ptr<T> object;
    readReference(object, data, len);
    bindReference(object, dispatcher);
    return object;
}

// A whole reply whose result is a reference, bound to dispatcher.
template <typename T>
boost::shared_ptr<T> decodeReference(const std::string& reply, const boost::shared_ptr<ICallDispatcher>& dispatcher) {
    ReplyCursor c(reply);
    openReply(c.data, c.len, FaultWording::MessageOnly);
    boost::shared_ptr<T> object = readBoundReference<T>(c.data, c.len, dispatcher);
    hessianser::read_reply_end(c.data, c.len);
    return object;
}

}  // namespace stub_detail
}  // namespace hessiancln
