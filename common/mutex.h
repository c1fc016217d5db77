// A mutex, its scoped lock and a condition variable that Clang's
// thread-safety analysis understands (the standard library's are not
// annotated). Thin wrappers over std::mutex and std::condition_variable; they
// never add behaviour of their own.
#pragma once

#include "thread_annotations.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

class CAPABILITY("mutex") CMutex {
public:
    CMutex() = default;
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }

private:
    friend class CCondVar;
    std::mutex m_mutex;
};

// Holds a CMutex from construction to destruction; unlock and lock let a
// caller step out of the lock around a call that must not run under it.
class SCOPED_CAPABILITY CMutexLock {
public:
    explicit CMutexLock(CMutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~CMutexLock() RELEASE() {
        if (m_bLocked)
            m_mutex.unlock();
    }
    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;

    void unlock() RELEASE() {
        m_mutex.unlock();
        m_bLocked = false;
    }
    void lock() ACQUIRE() {
        m_mutex.lock();
        m_bLocked = true;
    }

private:
    CMutex& m_mutex;
    bool m_bLocked = true;
};

// Waits are written as loops around wait(), so the analysis sees the guarded
// condition read under the lock.
class CCondVar {
public:
    CCondVar() = default;
    CCondVar(const CCondVar&) = delete;
    CCondVar& operator=(const CCondVar&) = delete;

    // Releases the mutex while waiting and holds it again on return; may
    // return without a notification.
    void wait(CMutex& mutex) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.m_mutex, std::adopt_lock);
        m_cv.wait(lock);
        lock.release();
    }
    // The same with an upper bound; false when the time ran out.
    template <typename Rep, typename Period>
    bool waitFor(CMutex& mutex, const std::chrono::duration<Rep, Period>& time) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.m_mutex, std::adopt_lock);
        const bool notified = m_cv.wait_for(lock, time) == std::cv_status::no_timeout;
        lock.release();
        return notified;
    }
    void notifyAll() { m_cv.notify_all(); }
    void notifyOne() { m_cv.notify_one(); }

private:
    std::condition_variable m_cv;
};
