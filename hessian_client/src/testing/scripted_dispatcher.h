// A dispatcher for tests of client objects and stubs: it records every call
// and answers from a script of replies and failures, asynchronous calls at
// once on the caller's thread. Test code only.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "call_dispatcher.h"

namespace hessiancln_test {

class CScriptedDispatcher : public hessiancln::ICallDispatcher {
public:
    struct Call {
        std::string url;
        std::string body;
        bool async;
        bool hasBodyCrc;
        std::uint32_t bodyCrc;  // as given with the call, when hasBodyCrc
    };

    CScriptedDispatcher() : ICallDispatcher(0, "") {}
    ~CScriptedDispatcher() override { stopAsyncProcessing(); }

    // The next call is answered with this reply body.
    void addReply(const std::string& reply) { push({reply, false}); }
    // The next call fails with std::runtime_error carrying this text.
    void addFailure(const std::string& text) { push({text, true}); }

    std::string sendRequest(const std::string& url, const std::string& body) override {
        const Answer answer = take(url, body, false);
        if (answer.failure) throw std::runtime_error(answer.text);
        return answer.text;
    }

    void asyncSendRequest(const std::string& url, const std::string& body, reply_handler_t replyHandler,
                          error_handler_t errorHandler) override {
        answer(take(url, body, true), replyHandler, errorHandler);
    }

    void asyncSendRequestWithBodyCrc(const std::string& url, std::string body, std::uint32_t bodyCrc,
                                     reply_handler_t replyHandler, error_handler_t errorHandler) override {
        answer(take(url, body, true, &bodyCrc), replyHandler, errorHandler);
    }

    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_calls;
    }

private:
    struct Answer {
        std::string text;
        bool failure;
    };

    void push(const Answer& answer) {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_script.push_back(answer);
    }

    static void answer(const Answer& answer, const reply_handler_t& replyHandler, const error_handler_t& errorHandler) {
        if (answer.failure)
            errorHandler(answer.text);
        else
            replyHandler(answer.text);
    }

    Answer take(const std::string& url, const std::string& body, bool async, const std::uint32_t* bodyCrc = nullptr) {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_calls.push_back({url, body, async, bodyCrc != nullptr, bodyCrc ? *bodyCrc : 0});
        if (m_script.empty()) return {"no scripted answer", true};
        const Answer answer = m_script.front();
        m_script.pop_front();
        return answer;
    }

    mutable std::mutex m_mtx;  // guards both members below
    std::deque<Answer> m_script;
    std::vector<Call> m_calls;
};

}  // namespace hessiancln_test
