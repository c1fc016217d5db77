// A dispatcher for tests of client objects, stubs and the session core: it
// records every call and answers from a script of replies, failures and
// calls that cannot leave. Asynchronous calls are answered at once on the
// caller's thread, or, while held, when the test releases them (from any
// thread), the way a connection answers later on its own thread. Test code
// only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dispatch/call_dispatcher.h"

namespace hessiancln_test {

class CScriptedDispatcher : public hessiancln::ICallDispatcher {
public:
    struct Call {
        std::string url;
        std::string body;
        bool async;
        std::optional<std::uint32_t> bodyCrc;  // as given with the call
    };

    CScriptedDispatcher() : ICallDispatcher(0, "") {}
    ~CScriptedDispatcher() override { stopAsyncProcessing(); }

    // The next call is answered with this reply body.
    void addReply(const std::string& reply) { push({reply, Kind::Reply}); }
    // The next call fails with std::runtime_error carrying this text.
    void addFailure(const std::string& text) { push({text, Kind::Failure}); }
    // The next call cannot leave: asyncSendRequest (or sendRequest) raises
    // std::runtime_error with this text and no handler is called.
    void addRaise(const std::string& text) { push({text, Kind::Raise}); }

    // While held, asynchronous calls wait for releaseHeld or failHeld.
    void holdAsyncAnswers(bool hold) {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_bHold = hold;
    }
    std::size_t heldCount() const {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_held.size();
    }
    // Waits until at least count calls are held; false after a few seconds.
    bool waitForHeld(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_held.size() >= count; });
    }
    // Answers the oldest held calls, at most count of them, on this thread.
    void releaseHeld(std::size_t count = SIZE_MAX) {
        for (std::size_t i = 0; i < count; ++i) {
            Held held;
            {
                std::lock_guard<std::mutex> lock(m_mtx);
                if (m_held.empty()) return;
                held = std::move(m_held.front());
                m_held.pop_front();
            }
            answer(held.answer, held.replyHandler, held.errorHandler);
        }
    }
    // Fails every held call with the text, oldest first, as a connection
    // that breaks with calls outstanding.
    void failHeld(const std::string& text) {
        std::deque<Held> held;
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            held.swap(m_held);
        }
        for (Held& call : held) call.errorHandler(text);
    }

    std::string sendRequest(const std::string& url, hessiancln::CEncodedCall call) override {
        const Answer answer = take({url, call.body.flatten(), false, std::nullopt});
        if (answer.kind != Kind::Reply) throw std::runtime_error(answer.text);
        return answer.text;
    }

    void asyncSendRequest(const std::string& url, hessiancln::CEncodedCall call, reply_handler_t replyHandler,
                          error_handler_t errorHandler) override {
        const Answer answer = take({url, call.body.flatten(), true, call.crc});
        if (answer.kind == Kind::Raise) throw std::runtime_error(answer.text);
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            if (m_bHold) {
                m_held.push_back({answer, replyHandler, errorHandler});
                m_cv.notify_all();
                return;
            }
        }
        this->answer(answer, replyHandler, errorHandler);
    }

    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_calls;
    }
    // Per answered asynchronous reply, oldest first, the capacity of what its
    // handler left in the reply buffer: a connection reads its next answer
    // into that buffer.
    std::vector<std::size_t> capacitiesLeftInReplies() const {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_leftInReplies;
    }

private:
    enum class Kind { Reply, Failure, Raise };
    struct Answer {
        std::string text;
        Kind kind;
    };
    struct Held {
        Answer answer;
        reply_handler_t replyHandler;
        error_handler_t errorHandler;
    };

    void push(const Answer& answer) {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_script.push_back(answer);
    }

    void answer(const Answer& answer, const reply_handler_t& replyHandler, const error_handler_t& errorHandler) {
        if (answer.kind == Kind::Reply) {
            std::string reply = answer.text;
            replyHandler(reply);
            std::lock_guard<std::mutex> lock(m_mtx);
            m_leftInReplies.push_back(reply.capacity());
        }
        else
            errorHandler(answer.text);
    }

    Answer take(Call call) {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_calls.push_back(std::move(call));
        if (m_script.empty()) return {"no scripted answer", Kind::Failure};
        const Answer answer = m_script.front();
        m_script.pop_front();
        return answer;
    }

    mutable std::mutex m_mtx;  // guards every member below
    std::condition_variable m_cv;
    std::deque<Answer> m_script;
    std::vector<Call> m_calls;
    bool m_bHold = false;
    std::deque<Held> m_held;
    std::vector<std::size_t> m_leftInReplies;
};

}  // namespace hessiancln_test
