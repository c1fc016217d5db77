/*
 * Keeps the remote objects under their URL paths and limits how many may exist, in total and per
 * user. Objects enter with a user and a parent, each lookup renews the time of last use, and a
 * sweep releases those left idle. One mutex guards the map and the per-user counts, which must
 * change together; fixed objects are neither counted nor swept.
 */
#include "object_registry.h"

#include "call_fault.h"

namespace kvrelay {

// The clock is passed in, so idle time can be measured against any time source. A per-user maximum
// of 0 means no bound per user.
CObjectRegistry::CObjectRegistry(std::size_t maxObjects, std::size_t maxPerUser,
                                 std::function<Clock::time_point()> now)
    : m_nMaxObjects(maxObjects), m_nMaxPerUser(maxPerUser), m_now(std::move(now)) {}

std::string CObjectRegistry::add(const std::string& kind, std::shared_ptr<CRemoteObject> object,
                                 const std::string& user, const std::string& parent) {
    const Clock::time_point now = m_now();
    CMutexLock lock(m_mtx);
    if (m_mObjects.size() >= m_nMaxObjects)
        throw call_fault("ServiceException", "Too many remote objects; release some first");
    // A new user starts at 0, which never reaches a bound above 0, so a refusal leaves no empty
    // count behind.
    std::size_t& count = m_mUserCounts[user];
    if (m_nMaxPerUser > 0 && count >= m_nMaxPerUser)
        throw call_fault("ServiceException", "Too many remote objects for user '" + user + "' (at most " +
                                                 std::to_string(m_nMaxPerUser) + "); release some first");
    // Numbers are not reused, so the path of a released object cannot come to mean another one.
    std::string path = "/sbt/" + kind + "/" + std::to_string(m_nNext++);
    CEntry& entry = m_mObjects[path];
    entry.m_pObject = std::move(object);
    entry.m_sUser = user;
    entry.m_sParent = parent;
    entry.m_lastUse = now;
    ++count;
    return path;
}

// Neither limit applies here, and an object already at the path is replaced.
void CObjectRegistry::addAt(const std::string& path, std::shared_ptr<CRemoteObject> object) {
    CMutexLock lock(m_mtx);
    auto it = m_mObjects.find(path);
    if (it != m_mObjects.end())
        eraseLocked(it);
    CEntry& entry = m_mObjects[path];
    entry.m_pObject = std::move(object);
    entry.m_bFixed = true;
}

std::shared_ptr<CRemoteObject> CObjectRegistry::find(const std::string& path) {
    const Clock::time_point now = m_now();
    CMutexLock lock(m_mtx);
    auto it = m_mObjects.find(path);
    if (it == m_mObjects.end())
        return nullptr;
    it->second.m_lastUse = now;
    // Use of a channel keeps its session alive too; a parent already removed is skipped.
    if (!it->second.m_sParent.empty()) {
        auto parent = m_mObjects.find(it->second.m_sParent);
        if (parent != m_mObjects.end())
            parent->second.m_lastUse = now;
    }
    return it->second.m_pObject;
}

std::shared_ptr<CRemoteObject> CObjectRegistry::remove(const std::string& path) {
    CMutexLock lock(m_mtx);
    auto it = m_mObjects.find(path);
    if (it == m_mObjects.end())
        return nullptr;
    // Moved out first, so the caller receives the object and does the releasing.
    std::shared_ptr<CRemoteObject> object = std::move(it->second.m_pObject);
    eraseLocked(it);
    return object;
}

std::vector<std::string> CObjectRegistry::releaseIdle(Clock::duration idle) {
    std::vector<std::string> paths;
    std::vector<std::shared_ptr<CRemoteObject>> released;
    {
        const Clock::time_point now = m_now();
        CMutexLock lock(m_mtx);
        for (auto it = m_mObjects.begin(); it != m_mObjects.end();) {
            // Taken before the erase, which invalidates the current iterator.
            const auto next = std::next(it);
            // An object unused for exactly the idle time already goes.
            if (!it->second.m_bFixed && now - it->second.m_lastUse >= idle) {
                paths.push_back(it->first);
                released.push_back(std::move(it->second.m_pObject));
                eraseLocked(it);
            }
            it = next;
        }
    }
    // A release may close files; no lock is held meanwhile, and a call still
    // in progress keeps its object until it ends.
    for (const std::shared_ptr<CRemoteObject>& object : released)
        object->release();
    return paths;
}

// The caller must hold the mutex. A count that drops to 0 is removed, so the map lists only users
// with live objects.
void CObjectRegistry::eraseLocked(std::map<std::string, CEntry>::iterator it) {
    if (!it->second.m_bFixed) {
        auto count = m_mUserCounts.find(it->second.m_sUser);
        if (count != m_mUserCounts.end() && --count->second == 0)
            m_mUserCounts.erase(count);
    }
    m_mObjects.erase(it);
}

std::size_t CObjectRegistry::size() const {
    CMutexLock lock(m_mtx);
    return m_mObjects.size();
}

std::size_t CObjectRegistry::countOf(const std::string& user) const {
    CMutexLock lock(m_mtx);
    const auto it = m_mUserCounts.find(user);
    return it == m_mUserCounts.end() ? 0 : it->second;
}

}  // namespace kvrelay
