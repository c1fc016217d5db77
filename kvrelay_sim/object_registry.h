// Remote objects by the path of their URL. Thread-safe; objects are shared so
// a call in progress keeps its object alive after a concurrent "Release".
// Bounds what clients that vanish without "Release" can leave behind: objects
// go after an idle time, and each user may hold only so many at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mutex.h"
#include "remote_object.h"
#include "thread_annotations.h"

namespace kvrelay {

class CObjectRegistry {
public:
    using Clock = std::chrono::steady_clock;

    // maxPerUser 0: no bound per user. `now` tells the time (tests pass
    // their own clock).
    explicit CObjectRegistry(std::size_t maxObjects = 100000, std::size_t maxPerUser = 0,
                             std::function<Clock::time_point()> now = &Clock::now);

    // Registers the object at a new path "/sbt/<kind>/<n>" for the user and
    // returns the path. A call on the object counts as use of `parent` too
    // (the session a channel came from), so a session stays while its
    // channels work. Throws call_fault when the registry is full or the user
    // holds maxPerUser objects.
    std::string add(const std::string& kind, std::shared_ptr<CRemoteObject> object, const std::string& user,
                    const std::string& parent = std::string()) EXCLUDES(m_mtx);
    // Registers the object at a fixed path (the entry object); it belongs to
    // no user and is never released for being idle.
    void addAt(const std::string& path, std::shared_ptr<CRemoteObject> object) EXCLUDES(m_mtx);
    // The object, noted as used now (with its parent); null when there is none.
    std::shared_ptr<CRemoteObject> find(const std::string& path) EXCLUDES(m_mtx);
    // Removes and returns the object; empty when there was none.
    std::shared_ptr<CRemoteObject> remove(const std::string& path) EXCLUDES(m_mtx);
    // Removes every object unused for at least `idle` and calls its release()
    // (outside the registry's lock). Returns their paths.
    std::vector<std::string> releaseIdle(Clock::duration idle) EXCLUDES(m_mtx);
    std::size_t size() const EXCLUDES(m_mtx);
    std::size_t countOf(const std::string& user) const EXCLUDES(m_mtx);

private:
    struct CEntry {
        std::shared_ptr<CRemoteObject> m_pObject;
        std::string m_sUser;    // empty for fixed objects
        std::string m_sParent;  // empty when none
        Clock::time_point m_lastUse;
        bool m_bFixed = false;
    };

    void eraseLocked(std::map<std::string, CEntry>::iterator it) REQUIRES(m_mtx);

    const std::size_t m_nMaxObjects;
    const std::size_t m_nMaxPerUser;
    const std::function<Clock::time_point()> m_now;
    mutable CMutex m_mtx;
    std::map<std::string, CEntry> m_mObjects GUARDED_BY(m_mtx);
    std::map<std::string, std::size_t> m_mUserCounts GUARDED_BY(m_mtx);
    std::uint64_t m_nNext GUARDED_BY(m_mtx) = 1;
};

}  // namespace kvrelay
