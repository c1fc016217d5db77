// A transport for fuzzing what lies above it: every call, blocking or not, is
// answered at once on the caller's thread by a function of the call, as a
// connection would answer it later on its own thread. Nothing leaves the
// process. Fuzz code only.
#pragma once

#include <functional>
#include <string>

#include "dispatch/call_dispatcher.h"

class CMemoryDispatcher : public hessiancln::ICallDispatcher {
public:
    // Gets the URL and the call's body, returns the reply body.
    using Answer = std::function<std::string(const std::string& url, const std::string& body)>;

    explicit CMemoryDispatcher(Answer answer) : ICallDispatcher(0, ""), m_answer(std::move(answer)) {}
    ~CMemoryDispatcher() override { stopAsyncProcessing(); }

    std::string sendRequest(const std::string& url, hessiancln::CEncodedCall call) override {
        return m_answer(url, call.body.flatten());
    }
    void asyncSendRequest(const std::string& url, hessiancln::CEncodedCall call, reply_handler_t replyHandler,
                          error_handler_t errorHandler) override;

private:
    Answer m_answer;
};
