// Remote objects by the path of their URL. Thread-safe; objects are shared so
// a call in progress keeps its object alive after a concurrent "Release".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "remote_object.h"

namespace kvrelay {

class CObjectRegistry {
public:
    explicit CObjectRegistry(std::size_t maxObjects = 100000) : m_nMaxObjects(maxObjects) {}

    // Registers the object at a new path "/sbt/<kind>/<n>" and returns the
    // path. Throws call_fault when the registry is full.
    std::string add(const std::string& kind, std::shared_ptr<CRemoteObject> object);
    // Registers the object at a fixed path (the entry object).
    void addAt(const std::string& path, std::shared_ptr<CRemoteObject> object);
    std::shared_ptr<CRemoteObject> find(const std::string& path) const;
    // Removes and returns the object; empty when there was none.
    std::shared_ptr<CRemoteObject> remove(const std::string& path);
    std::size_t size() const;

private:
    std::size_t m_nMaxObjects;
    mutable std::mutex m_mtx;  // guards the two members below
    std::map<std::string, std::shared_ptr<CRemoteObject>> m_mObjects;
    std::uint64_t m_nNext = 1;
};

}  // namespace kvrelay
