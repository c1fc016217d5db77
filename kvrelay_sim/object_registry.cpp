#include "object_registry.h"

#include "call_fault.h"

namespace kvrelay {

std::string CObjectRegistry::add(const std::string& kind, std::shared_ptr<CRemoteObject> object) {
    CMutexLock lock(m_mtx);
    if (m_mObjects.size() >= m_nMaxObjects)
        throw call_fault("ServiceException", "Too many remote objects; release some first");
    std::string path = "/sbt/" + kind + "/" + std::to_string(m_nNext++);
    m_mObjects[path] = Entry{std::move(object), std::chrono::steady_clock::now()};
    return path;
}

void CObjectRegistry::addAt(const std::string& path, std::shared_ptr<CRemoteObject> object) {
    CMutexLock lock(m_mtx);
    m_mObjects[path] = Entry{std::move(object), std::chrono::steady_clock::now()};
}

std::shared_ptr<CRemoteObject> CObjectRegistry::find(const std::string& path) {
    CMutexLock lock(m_mtx);
    auto it = m_mObjects.find(path);
    if (it == m_mObjects.end())
        return nullptr;
    it->second.lastUse = std::chrono::steady_clock::now();
    return it->second.object;
}

std::shared_ptr<CRemoteObject> CObjectRegistry::remove(const std::string& path) {
    CMutexLock lock(m_mtx);
    auto it = m_mObjects.find(path);
    if (it == m_mObjects.end())
        return nullptr;
    std::shared_ptr<CRemoteObject> object = std::move(it->second.object);
    m_mObjects.erase(it);
    return object;
}

std::vector<std::pair<std::string, std::shared_ptr<CRemoteObject>>> CObjectRegistry::removeUnusedSince(
    std::chrono::steady_clock::time_point before) {
    std::vector<std::pair<std::string, std::shared_ptr<CRemoteObject>>> removed;
    CMutexLock lock(m_mtx);
    for (auto it = m_mObjects.begin(); it != m_mObjects.end();) {
        if (it->second.lastUse < before && it->second.object->removedByRelease()) {
            removed.emplace_back(it->first, std::move(it->second.object));
            it = m_mObjects.erase(it);
        } else {
            ++it;
        }
    }
    return removed;
}

std::size_t CObjectRegistry::size() const {
    CMutexLock lock(m_mtx);
    return m_mObjects.size();
}

}  // namespace kvrelay
