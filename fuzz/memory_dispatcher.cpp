#include "memory_dispatcher.h"

#include <exception>

void CMemoryDispatcher::asyncSendRequest(const std::string& url, hessiancln::CEncodedCall call,
                                         reply_handler_t replyHandler, error_handler_t errorHandler) {
    // As every transport: the reply handler or the error handler, and both,
    // in that order, when the reply handler raises.
    std::string reply;
    try {
        reply = m_answer(url, call.body.flatten());
    } catch (const std::exception& e) {
        errorHandler(e.what());
        return;
    }
    try {
        replyHandler(reply);
    } catch (const std::exception& e) {
        errorHandler(e.what());
    }
}
