#include "object_registry.h"

#include "call_fault.h"

namespace kvrelay {

std::string CObjectRegistry::add(const std::string& kind, std::shared_ptr<CRemoteObject> object) {
    CMutexLock lock(m_mtx);
    if (m_mObjects.size() >= m_nMaxObjects)
        throw call_fault("ServiceException", "Too many remote objects; release some first");
    std::string path = "/sbt/" + kind + "/" + std::to_string(m_nNext++);
    m_mObjects[path] = std::move(object);
    return path;
}

void CObjectRegistry::addAt(const std::string& path, std::shared_ptr<CRemoteObject> object) {
    CMutexLock lock(m_mtx);
    m_mObjects[path] = std::move(object);
}

std::shared_ptr<CRemoteObject> CObjectRegistry::find(const std::string& path) const {
    CMutexLock lock(m_mtx);
    auto it = m_mObjects.find(path);
    return it == m_mObjects.end() ? nullptr : it->second;
}

std::shared_ptr<CRemoteObject> CObjectRegistry::remove(const std::string& path) {
    CMutexLock lock(m_mtx);
    auto it = m_mObjects.find(path);
    if (it == m_mObjects.end())
        return nullptr;
    std::shared_ptr<CRemoteObject> object = std::move(it->second);
    m_mObjects.erase(it);
    return object;
}

std::size_t CObjectRegistry::size() const {
    CMutexLock lock(m_mtx);
    return m_mObjects.size();
}

}  // namespace kvrelay
