// Remote objects by the path of their URL. Thread-safe; objects are shared so
// a call in progress keeps its object alive after a concurrent "Release".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "mutex.h"
#include "remote_object.h"
#include "thread_annotations.h"

namespace kvrelay {

class CObjectRegistry {
public:
    explicit CObjectRegistry(std::size_t maxObjects = 100000) : m_nMaxObjects(maxObjects) {}

    // Registers the object at a new path "/sbt/<kind>/<n>" and returns the
    // path. Throws call_fault when the registry is full.
    std::string add(const std::string& kind, std::shared_ptr<CRemoteObject> object) EXCLUDES(m_mtx);
    // Registers the object at a fixed path (the entry object).
    void addAt(const std::string& path, std::shared_ptr<CRemoteObject> object) EXCLUDES(m_mtx);
    std::shared_ptr<CRemoteObject> find(const std::string& path) const EXCLUDES(m_mtx);
    // Removes and returns the object; empty when there was none.
    std::shared_ptr<CRemoteObject> remove(const std::string& path) EXCLUDES(m_mtx);
    std::size_t size() const EXCLUDES(m_mtx);

private:
    const std::size_t m_nMaxObjects;
    mutable CMutex m_mtx;
    std::map<std::string, std::shared_ptr<CRemoteObject>> m_mObjects GUARDED_BY(m_mtx);
    std::uint64_t m_nNext GUARDED_BY(m_mtx) = 1;
};

}  // namespace kvrelay
