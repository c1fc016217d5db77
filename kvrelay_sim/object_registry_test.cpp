/*
 * Checks that the registry hands out fresh paths, keeps to its total and per-user bounds, and
 * releases idle objects on time. The dummy object counts its release() calls, so a test can tell
 * which objects a sweep really released. Time-dependent tests use a fixture whose clock moves only
 * through advance(), so they need no sleeping and idle times are exact.
 */
#include "object_registry.h"

#include <gtest/gtest.h>

#include "call_fault.h"

namespace kvrelay {
namespace {

struct CDummy : CRemoteObject {
    bool invoke(CRemoteCall&) override { return false; }
    void release() override { ++m_nReleased; }
    int m_nReleased = 0;
};

using Clock = CObjectRegistry::Clock;

// A registry on a clock the test moves by hand.
class RegistryOnTestClock : public ::testing::Test {
protected:
    void advance(std::chrono::seconds by) { m_now += by; }

    // Must stay declared ahead of m_registry: members are initialised in this order, and the
    // registry's clock reads this field through the captured this.
    Clock::time_point m_now = Clock::time_point() + std::chrono::hours(1);
    CObjectRegistry m_registry{100, 3, [this] { return m_now; }};
};

TEST(ObjectRegistry, PathsAreFreshAndRemovedObjectsAreGone) {
    CObjectRegistry registry;
    auto a = std::make_shared<CDummy>();
    const std::string pa = registry.add("session", a, "alice");
    const std::string pb = registry.add("session", std::make_shared<CDummy>(), "alice");
    EXPECT_EQ(pa.rfind("/sbt/session/", 0), 0u);
    EXPECT_NE(pa, pb);
    EXPECT_EQ(registry.find(pa), a);
    EXPECT_EQ(registry.remove(pa), a);
    EXPECT_EQ(registry.find(pa), nullptr);
    EXPECT_EQ(registry.remove(pa), nullptr);
    // A path is never handed out again.
    EXPECT_NE(registry.add("session", std::make_shared<CDummy>(), "alice"), pa);
    // Registers the object removed above once more. The lookups that follow show that a path
    // matches only as a whole, so a trailing slash finds nothing.
    registry.addAt("/private", a);
    EXPECT_EQ(registry.find("/private"), a);
    EXPECT_EQ(registry.find("/private/"), nullptr);
}

TEST(ObjectRegistry, IsBoundedAndRefusesWhenFull) {
    CObjectRegistry registry(3);
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i)
        paths.push_back(registry.add("backup", std::make_shared<CDummy>(), "user" + std::to_string(i)));
    // This user holds nothing yet and the per-user bound is left at 0, so the refusal can only
    // come from the total of 3.
    EXPECT_THROW(registry.add("backup", std::make_shared<CDummy>(), "other"), call_fault);
    registry.remove(paths[0]);
    EXPECT_NO_THROW(registry.add("backup", std::make_shared<CDummy>(), "other"));
    EXPECT_EQ(registry.size(), 3u);
}

TEST_F(RegistryOnTestClock, EachUserHoldsAtMostTheBoundAndAReleaseFreesASlot) {
    std::vector<std::string> alice;
    for (int i = 0; i < 3; ++i)
        alice.push_back(m_registry.add("session", std::make_shared<CDummy>(), "alice"));
    // Caught by hand rather than with EXPECT_THROW because the fault's code and exact text are
    // compared. The different kind shows that sessions and restores share one bound.
    try {
        m_registry.add("restore", std::make_shared<CDummy>(), "alice", alice[0]);
        ADD_FAILURE() << "a fourth object was accepted";
    } catch (const call_fault& fault) {
        EXPECT_EQ(fault.code(), "ServiceException");
        EXPECT_STREQ(fault.what(), "Too many remote objects for user 'alice' (at most 3); release some first");
    }
    EXPECT_EQ(m_registry.countOf("alice"), 3u);
    // Other users are not affected.
    EXPECT_NO_THROW(m_registry.add("session", std::make_shared<CDummy>(), "bob"));
    m_registry.remove(alice[1]);
    EXPECT_EQ(m_registry.countOf("alice"), 2u);
    EXPECT_NO_THROW(m_registry.add("backup", std::make_shared<CDummy>(), "alice", alice[0]));
    // The entry object belongs to nobody and counts for no one.
    m_registry.addAt("/private", std::make_shared<CDummy>());
    // The entry object is stored with an empty user name, yet must not show up as a count under
    // that name.
    EXPECT_EQ(m_registry.countOf(""), 0u);
    EXPECT_EQ(m_registry.countOf("alice"), 3u);
}

TEST_F(RegistryOnTestClock, ObjectsIdleForTheLimitAreReleasedAndUsedOnesStay) {
    const std::chrono::minutes limit(10);
    auto entry = std::make_shared<CDummy>();
    auto idleSession = std::make_shared<CDummy>();
    auto busySession = std::make_shared<CDummy>();
    auto channel = std::make_shared<CDummy>();
    auto idleChannel = std::make_shared<CDummy>();
    m_registry.addAt("/private", entry);
    const std::string idle = m_registry.add("session", idleSession, "alice");
    const std::string busy = m_registry.add("session", busySession, "bob");
    const std::string working = m_registry.add("restore", channel, "bob", busy);
    const std::string forgotten = m_registry.add("backup", idleChannel, "bob", busy);

    advance(std::chrono::minutes(9));
    // 9 minutes is below the limit of 10. The sweep itself must not count as use, or the idle
    // objects would outlive the next sweep at minute 14.
    EXPECT_TRUE(m_registry.releaseIdle(limit).empty());
    // Calls on a channel keep its session too.
    for (int i = 0; i < 4; ++i) {
        advance(std::chrono::minutes(5));
        // This lookup at minutes 14, 19, 24 and 29 renews the channel and its parent, the busy
        // session, but not the other channel of that session.
        ASSERT_EQ(m_registry.find(working), channel);
        const std::vector<std::string> released = m_registry.releaseIdle(limit);
        // At minute 14 the two objects untouched since minute 0 go. They are expected in path
        // order, where /sbt/backup/ sorts before /sbt/session/.
        if (i == 0)
            EXPECT_EQ(released, (std::vector<std::string>{forgotten, idle}));
        else
            EXPECT_TRUE(released.empty()) << released.front();
    }
    EXPECT_EQ(idleSession->m_nReleased, 1);
    EXPECT_EQ(idleChannel->m_nReleased, 1);
    EXPECT_EQ(busySession->m_nReleased + channel->m_nReleased, 0);
    EXPECT_EQ(m_registry.find(idle), nullptr);
    EXPECT_EQ(m_registry.countOf("alice"), 0u);
    EXPECT_EQ(m_registry.countOf("bob"), 2u);

    // Once the channel falls silent both go; the entry object never does.
    advance(std::chrono::hours(2));
    // The last use was at minute 29, so both have now been idle for 120 minutes.
    EXPECT_EQ(m_registry.releaseIdle(limit).size(), 2u);
    EXPECT_EQ(busySession->m_nReleased + channel->m_nReleased, 2);
    EXPECT_EQ(m_registry.find("/private"), entry);
    EXPECT_EQ(entry->m_nReleased, 0);
    EXPECT_EQ(m_registry.size(), 1u);
}

}  // namespace
}  // namespace kvrelay
