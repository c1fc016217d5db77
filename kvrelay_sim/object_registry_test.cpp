#include "object_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "call_fault.h"

namespace kvrelay {
namespace {

struct CDummy : CRemoteObject {
    bool invoke(CRemoteCall&) override { return false; }
};

TEST(ObjectRegistry, PathsAreFreshAndRemovedObjectsAreGone) {
    CObjectRegistry registry;
    auto a = std::make_shared<CDummy>();
    const std::string pa = registry.add("session", a);
    const std::string pb = registry.add("session", std::make_shared<CDummy>());
    EXPECT_EQ(pa.rfind("/sbt/session/", 0), 0u);
    EXPECT_NE(pa, pb);
    EXPECT_EQ(registry.find(pa), a);
    EXPECT_EQ(registry.remove(pa), a);
    EXPECT_EQ(registry.find(pa), nullptr);
    EXPECT_EQ(registry.remove(pa), nullptr);
    // A path is never handed out again.
    EXPECT_NE(registry.add("session", std::make_shared<CDummy>()), pa);
    registry.addAt("/private", a);
    EXPECT_EQ(registry.find("/private"), a);
    EXPECT_EQ(registry.find("/private/"), nullptr);
}

TEST(ObjectRegistry, IsBoundedAndRefusesWhenFull) {
    CObjectRegistry registry(3);
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i)
        paths.push_back(registry.add("backup", std::make_shared<CDummy>()));
    EXPECT_THROW(registry.add("backup", std::make_shared<CDummy>()), call_fault);
    registry.remove(paths[0]);
    EXPECT_NO_THROW(registry.add("backup", std::make_shared<CDummy>()));
    EXPECT_EQ(registry.size(), 3u);
}

TEST(ObjectRegistry, OnlyObjectsUnusedSinceTheTimeAreRemovedAndTheEntryObjectStays) {
    struct CEntry : CDummy {
        bool removedByRelease() const override { return false; }
    };
    CObjectRegistry registry;
    registry.addAt("/private", std::make_shared<CEntry>());
    const std::string idle = registry.add("restore", std::make_shared<CDummy>());
    const std::string busy = registry.add("session", std::make_shared<CDummy>());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto mark = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(registry.find(busy), nullptr);  // a use after the mark
    const auto removed = registry.removeUnusedSince(mark);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].first, idle);
    EXPECT_NE(removed[0].second, nullptr);
    EXPECT_EQ(registry.find(idle), nullptr);
    EXPECT_NE(registry.find(busy), nullptr);
    EXPECT_TRUE(registry.removeUnusedSince(std::chrono::steady_clock::now() + std::chrono::seconds(1)).size() == 1u)
        << "the session goes too, the entry object never";
    EXPECT_NE(registry.find("/private"), nullptr);
}

}  // namespace
}  // namespace kvrelay
