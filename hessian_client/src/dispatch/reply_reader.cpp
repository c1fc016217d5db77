/*
 * Moves the caller's cursor, data and len together, past the parts of a reply that surround its
 * result, and leaves by an exception when a fault is found.
 */
#include "dispatch/reply_reader.h"

#include <string>

#include "dispatch/invoke_exception.h"
#include "hessian_serialize.h"

namespace hessiancln {

void openReply(const void*& data, unsigned int& len, FaultWording wording) {
    if (!hessianser::isFault(data, len)) hessianser::read_reply_start(data, len);
    if (!hessianser::isFault(data, len)) return;
    std::string code;
    std::string message;
    hessianser::read_fault(code, message, data, len);
    if (wording == FaultWording::CodeAndMessage) throw invoke_exception() << "Fault: " << code << " (" << message << ")";
    throw invoke_exception(message);
}

void skipOptionalNull(const void*& data, unsigned int& len) {
    // A single remaining byte is left unread, whatever it is, for the reply end.
    if (len > 1 && *static_cast<const unsigned char*>(data) == 'N') hessianser::read_NULL(data, len);
}

}  // namespace hessiancln
