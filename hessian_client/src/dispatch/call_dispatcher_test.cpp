/*
 * Checks the URL splitter and the default asynchronous pool of ICallDispatcher with a fake
 * transport whose sends are held back until the test grants permits. A typical test fills the
 * workers with held calls, queues more, then grants permits or starts destruction and compares the
 * completion events that the handlers wrote to a log. Handlers run on worker threads, so the log
 * and the gate each have their own mutex and condition variable. Tests that destroy a dispatcher
 * while it is busy do so on a second thread, because the destructor waits for calls that need
 * permits from the first.
 */
#include "dispatch/call_dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/invoke_exception.h"
#include "thread_count.h"

using namespace hessiancln;

namespace {

// Upper bound for each wait on another thread. A wait ends as soon as its condition holds, so only
// a failing test takes this long.
const auto kPatience = std::chrono::seconds(20);

// A transport whose synchronous send waits for a permit, so that a test
// decides when each executing call may finish. Body "fail" raises.
class GatedDispatcher : public ICallDispatcher {
public:
    GatedDispatcher() : ICallDispatcher(0, "") {}
    // Joins the workers while the gate's mutex and condition variable still exist, since a worker
    // may be waiting on them in sendRequest. Calls already executing need their permits, or the
    // join never ends.
    ~GatedDispatcher() override { stopAsyncProcessing(); }

    std::string sendRequest(const std::string& url, CEncodedCall call) override {
        const std::string body = call.body.flatten();
        std::unique_lock<std::mutex> lock(m_mtx);
        // Counted before the wait for a permit, so waitEntered shows how many calls have reached
        // the transport, not how many have finished.
        ++m_nEntered;
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return m_nPermits > 0; });
        // A permit is used up by one call, whether it succeeds or raises: permit(4) lets exactly
        // four calls through, and permit(1000) in effect leaves the gate open.
        --m_nPermits;
        if (body == "fail") throw invoke_exception("transport down for ") << url;
        // An int is not a std::exception, so this takes the worker's catch-all branch.
        if (body == "odd") throw 42;
        return "reply:" + body;
    }

    void permit(int count) {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_nPermits += count;
        m_cv.notify_all();
    }
    bool waitEntered(int count) {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, kPatience, [&] { return m_nEntered >= count; });
    }

    using ICallDispatcher::isStopping;
    using ICallDispatcher::queuedAsyncCount;

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    int m_nEntered = 0;
    int m_nPermits = 0;
};

// Completion events in the order they happened.
class EventLog {
public:
    void add(const std::string& event) {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_events.push_back(event);
        m_cv.notify_all();
    }
    bool waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, kPatience, [&] { return m_events.size() >= count; });
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(m_mtx);
        // Returns a copy made under the lock, so the caller can examine it while workers go on
        // adding events.
        return m_events;
    }
    // The returned handler keeps a pointer to this log. The log must therefore outlive the
    // dispatcher, which is why tests declare it first.
    ICallDispatcher::reply_handler_t onReply(const std::string& tag) {
        return [this, tag](const std::string& reply) { add(tag + " ok " + reply); };
    }
    ICallDispatcher::error_handler_t onError(const std::string& tag) {
        return [this, tag](const std::string& text) { add(tag + " error " + text); };
    }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<std::string> m_events;
};

int threadCount() {
    return vqktest_support::processThreadCount();
}

// Polls once a millisecond, for conditions that have no condition variable to wait on. The
// condition is tested before the deadline, so one that already holds succeeds without a sleep.
bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

// The path starts at the first slash after the scheme, so a later slash in the query stays in it.
// The port is read up to the first character that is not a digit: "12ab" gives 12. The host keeps
// its letter case.
TEST(ParseURL, SplitsSchemeHostPortAndPath) {
    struct Case {
        const char* url;
        bool ssl;
        const char* host;
        unsigned int port;
        const char* path;
    } cases[] = {
        {"https://relay.example/private", true, "relay.example", 443, "/private"},
        {"HTTPS://Relay/private", true, "Relay", 443, "/private"},
        {"http://10.0.0.5", false, "10.0.0.5", 80, "/"},
        {"HtTp://h/", false, "h", 80, "/"},
        {"http://host:8080/a/b?x=1&y=/2", false, "host", 8080, "/a/b?x=1&y=/2"},
        {"https://relay:4411/private", true, "relay", 4411, "/private"},
        {"https://relay:4411", true, "relay", 4411, "/"},
        {"http://h:65535/p", false, "h", 65535, "/p"},
        {"http://h:12ab/p", false, "h", 12, "/p"},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so the check fails if parseURL does not
        // write it.
        bool ssl = !c.ssl;
        std::string host, path;
        unsigned int port = 0;
        ICallDispatcher::parseURL(c.url, ssl, host, path, port);
        EXPECT_EQ(ssl, c.ssl) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
    }
}

// A port without leading digits reads as 0 and is refused like 0 itself. For "[::1]:4411" the
// first colon is the one inside the brackets, so the number is read from ":1]:4411" and also comes
// out as 0.
TEST(ParseURL, RefusesOtherSchemesAndBadPorts) {
    struct Case {
        const char* url;
        std::string error;
    } cases[] = {
        {"ftp://h/p", "Invalid URL (does not start with http/https): 'ftp://h/p'"},
        {"relay:4411/private", "Invalid URL (does not start with http/https): 'relay:4411/private'"},
        {"", "Invalid URL (does not start with http/https): ''"},
        {"http:/h", "Invalid URL (does not start with http/https): 'http:/h'"},
        {"http://h:abc/p", "Invalid port component in host 'h:abc'"},
        {"http://h:0/p", "Invalid port component in host 'h:0'"},
        {"http://h:/p", "Invalid port component in host 'h:'"},
        {"https://[::1]:4411/p", "Invalid port component in host '[::1]:4411'"},
        {"http://h:70000/p", "Invalid port component in host 'h:70000'"},
        {"http://h:-80/p", "Invalid port component in host 'h:-80'"},
    };
    for (const Case& c : cases) {
        bool ssl;
        std::string host, path;
        unsigned int port;
        try {
            ICallDispatcher::parseURL(c.url, ssl, host, path, port);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted " << c.url;
        } catch (const invoke_exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(CallDispatcher, SynchronousUseStartsNoThread) {
    const int before = threadCount();
    int withPool = 0;
    {
        GatedDispatcher dispatcher;
        // Must come before the synchronous sends: they wait for a permit on this very thread, and
        // nobody else would grant one.
        dispatcher.permit(1000);
        EXPECT_EQ(dispatcher.sendRequest("http://h/o", "a"), "reply:a");
        EXPECT_EQ(dispatcher.sendRequest("http://h/o", "b"), "reply:b");
        EXPECT_EQ(threadCount(), before);

        EventLog log;
        dispatcher.asyncSendRequest("http://h/o", "c", log.onReply("c"), log.onError("c"));
        ASSERT_TRUE(log.waitFor(1));
        EXPECT_EQ(log.events()[0], "c ok reply:c");
        withPool = threadCount();
        // A sanitizer may start a helper thread of its own with the first one.
        EXPECT_GE(withPool, before + ICallDispatcher::kWorkerCount);
    }
    // Compared with the count taken while the pool ran, not with the first one, since a helper
    // thread may stay. With 1 thread before and one helper, the pool makes 6 and destruction must
    // leave 2.
    EXPECT_EQ(threadCount(), withPool - ICallDispatcher::kWorkerCount);
}

TEST(CallDispatcher, SeventeenthCallWaitsForRoom) {
    EventLog log;
    GatedDispatcher dispatcher;
    for (int i = 0; i < 4; ++i) dispatcher.asyncSendRequest("http://h/o", "x", log.onReply("run"), log.onError("run"));
    // All four workers must hold a call before more are queued. A call still waiting for its
    // worker would otherwise count towards the 16 below.
    ASSERT_TRUE(dispatcher.waitEntered(4));
    // The sixteenth call finds 15 queued, which is not more than kMaxQueuedBeforeWait, so it is
    // accepted without waiting. The next one would find 16 and block, hence the separate producer
    // thread.
    for (int i = 0; i < 16; ++i) dispatcher.asyncSendRequest("http://h/o", "q", log.onReply("q"), log.onError("q"));
    EXPECT_EQ(dispatcher.queuedAsyncCount(), 16);

    std::mutex mtx;
    bool returned = false;
    std::thread producer([&] {
        dispatcher.asyncSendRequest("http://h/o", "late", log.onReply("late"), log.onError("late"));
        std::lock_guard<std::mutex> lock(mtx);
        returned = true;
    });
    // Nothing can take a call from the full queue, so the producer must still
    // be waiting however long this takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard<std::mutex> lock(mtx);
        EXPECT_FALSE(returned);
    }
    EXPECT_EQ(dispatcher.queuedAsyncCount(), 16);

    dispatcher.permit(1);  // one call finishes, a worker takes the next, room appears
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mtx);
        return returned;
    }));
    producer.join();
    dispatcher.permit(1000);
    // 4 calls that were executing, 16 queued and the late one make 21 completions.
    ASSERT_TRUE(log.waitFor(21));
    const std::vector<std::string> events = log.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "late ok reply:late"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "q ok reply:q"), 16);
}

TEST(CallDispatcher, DestructionFinishesExecutingCallsThenFailsQueuedOnesInOrder) {
    EventLog log;
    auto dispatcher = std::make_unique<GatedDispatcher>();
    // Needed because dispatcher is reset on another thread while this thread and the handlers
    // still use the object. It stays valid until the workers are joined, which cannot happen
    // before the permits are granted.
    GatedDispatcher* raw = dispatcher.get();
    // The first executing call chains another call from its reply handler,
    // which by then meets a stopping dispatcher.
    bool chainedReturned = false;
    raw->asyncSendRequest(
        "http://h/o", "run0",
        [&](const std::string& reply) {
            log.add("run0 ok " + reply);
            raw->asyncSendRequest("http://h/o", "chained", log.onReply("chained"), log.onError("chained"));
            chainedReturned = true;
        },
        log.onError("run0"));
    for (int i = 1; i < 4; ++i) {
        const std::string tag = "run" + std::to_string(i);
        raw->asyncSendRequest("http://h/o", i == 3 ? "fail" : tag, log.onReply(tag), log.onError(tag));
    }
    // With every worker held at the gate, the ten calls that follow are sure to stay in the queue.
    ASSERT_TRUE(raw->waitEntered(4));
    for (int i = 0; i < 10; ++i) {
        const std::string tag = "queued" + std::to_string(i);
        raw->asyncSendRequest("http://h/o", tag, log.onReply(tag), log.onError(tag));
    }

    std::thread destroyer([&] { dispatcher.reset(); });
    // Permits may be granted only once stopping is set. Earlier, a freed worker could take a
    // queued call, and the chained call could be queued instead of refused.
    ASSERT_TRUE(waitUntil([&] { return raw->isStopping(); }));
    raw->permit(4);
    destroyer.join();

    const std::vector<std::string> events = log.events();
    // Five events come from the workers (four calls and the chained one) and ten from the queued
    // calls.
    ASSERT_EQ(events.size(), 15u);
    std::vector<std::string> firstFive(events.begin(), events.begin() + 5);
    // The four workers finish in no fixed order, so their events are compared sorted. The queued
    // calls fail only after all workers are joined, one by one on the destroying thread, so their
    // order can be checked by index.
    std::sort(firstFive.begin(), firstFive.end());
    EXPECT_EQ(firstFive, (std::vector<std::string>{"chained error Call dispatcher stopped", "run0 ok reply:run0",
                                                   "run1 ok reply:run1", "run2 ok reply:run2",
                                                   "run3 error transport down for http://h/o"}));
    // Written by a worker without a lock. Reading it here is sound because the destructor joined
    // that worker before the destroyer thread ended.
    EXPECT_TRUE(chainedReturned);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(events[5 + i], "queued" + std::to_string(i) + " error Call dispatcher destroyed");
}

TEST(CallDispatcher, StoppedErrorRunsOnTheCallersThreadBeforeReturning) {
    EventLog log;
    auto dispatcher = std::make_unique<GatedDispatcher>();
    GatedDispatcher* raw = dispatcher.get();
    std::thread::id handlerThread;
    std::thread::id workerThread;
    bool handledBeforeReturn = false;
    raw->asyncSendRequest(
        "http://h/o", "x",
        [&](const std::string&) {
            workerThread = std::this_thread::get_id();
            bool handled = false;
            // The error handler refers to a local variable of the enclosing handler. That works
            // only because a stopping dispatcher calls it before asyncSendRequest returns, which
            // is what this test shows.
            raw->asyncSendRequest("http://h/o", "y", log.onReply("y"), [&](const std::string& text) {
                handlerThread = std::this_thread::get_id();
                handled = text == "Call dispatcher stopped";
            });
            handledBeforeReturn = handled;
        },
        log.onError("x"));
    ASSERT_TRUE(raw->waitEntered(1));
    std::thread destroyer([&] { dispatcher.reset(); });
    ASSERT_TRUE(waitUntil([&] { return raw->isStopping(); }));
    raw->permit(1);
    destroyer.join();
    EXPECT_TRUE(handledBeforeReturn);
    EXPECT_EQ(handlerThread, workerThread);
    // Neither the reply handler of "y" nor the error handler of "x" may have run.
    EXPECT_TRUE(log.events().empty());
}

TEST(CallDispatcher, FailuresReachTheErrorHandler) {
    // Outlives the inner block, so the final comparison takes place after the workers are joined
    // and no event can still arrive.
    EventLog log;
    {
        GatedDispatcher dispatcher;
        dispatcher.permit(1000);
        // A reply handler that raises gets its own error handler called, and
        // the worker goes on with the next call.
        dispatcher.asyncSendRequest(
            "http://h/o", "a", [&](const std::string& reply) {
                log.add("a ok " + reply);
                throw std::runtime_error("handler broke");
            },
            log.onError("a"));
        // One call gives two events here: the reply handler logs and then raises, which brings in
        // the error handler. Waiting after each call keeps the event order fixed although four
        // workers share the queue.
        ASSERT_TRUE(log.waitFor(2));
        dispatcher.asyncSendRequest("http://h/o", "fail", log.onReply("b"), log.onError("b"));
        ASSERT_TRUE(log.waitFor(3));
        dispatcher.asyncSendRequest("http://h/o", "odd", log.onReply("c"), log.onError("c"));
        ASSERT_TRUE(log.waitFor(4));
        dispatcher.asyncSendRequest("http://h/o", "d", log.onReply("d"), log.onError("d"));
        ASSERT_TRUE(log.waitFor(5));
    }
    EXPECT_EQ(log.events(), (std::vector<std::string>{"a ok reply:a", "a error handler broke",
                                                      "b error transport down for http://h/o",
                                                      "c error Call failed with an exception of unknown type",
                                                      "d ok reply:d"}));
}

TEST(CallDispatcher, ErrorHandlerThatRaisesDoesNotStopTheWorkers) {
    EventLog log;
    GatedDispatcher dispatcher;
    dispatcher.permit(1000);
    // An exception that left a worker's thread function would end the whole program. Eight raising
    // handlers followed by a normal call show that the workers swallow them and go on.
    for (int i = 0; i < 8; ++i)
        dispatcher.asyncSendRequest("http://h/o", "fail", log.onReply("never"), [&](const std::string& text) {
            log.add(text);
            throw std::runtime_error("error handler broke");
        });
    dispatcher.asyncSendRequest("http://h/o", "last", log.onReply("last"), log.onError("last"));
    // Eight error texts and the last call's completion, in any order.
    ASSERT_TRUE(log.waitFor(9));
}

TEST(CallDispatcher, CloseConnectionDoesNothingByDefault) {
    GatedDispatcher dispatcher;
    dispatcher.closeConnection();
    dispatcher.permit(1);
    EXPECT_EQ(dispatcher.sendRequest("http://h/o", "a"), "reply:a");
}
