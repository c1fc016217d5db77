// Shared by the stream transport's tests: a recorder of asynchronous
// completions and a gate that holds a test server's thread. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <boost/function.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace stream_testing {

struct CCompletion {
    int call;
    bool ok;
    std::string text;
    std::thread::id thread;
};

// Records reply and error callbacks in the order they run.
class CCompletions {
public:
    boost::function<void(const std::string&)> reply(int call) {
        return [this, call](const std::string& data) { add(call, true, data); };
    }
    boost::function<void(const std::string&)> error(int call) {
        return [this, call](const std::string& text) { add(call, false, text); };
    }
    void add(int call, bool ok, const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_events.push_back({call, ok, text, std::this_thread::get_id()});
        m_cv.notify_all();
    }
    // Waits until at least n completions are in (a minute at most, only
    // reached when the code under test is broken).
    std::vector<CCompletion> waitFor(std::size_t n) {
        std::unique_lock<std::mutex> lock(m_mtx);
        const bool reached = m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_events.size() >= n; });
        EXPECT_TRUE(reached) << "only " << m_events.size() << " of " << n << " completions";
        return m_events;
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_events.size();
    }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<CCompletion> m_events;
};

// A one-way gate: threads wait until it is opened.
class CGate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_bOpen = true;
        m_cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m_mtx);
        m_cv.wait(lock, [this] { return m_bOpen; });
    }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    bool m_bOpen = false;
};

// Polls a condition for up to a minute; for states reached by other threads.
template <typename Predicate>
bool eventually(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace stream_testing
