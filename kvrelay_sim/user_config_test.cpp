/*
 * Checks CUserConfig through parse() on texts held in memory, so no file is needed. One shared
 * sample serves the logon and set tests, while the fault test gives each case a text of its own.
 */
#include "user_config.h"

#include <gtest/gtest.h>

namespace kvrelay {
namespace {

// Sets and grants are listed out of id order on purpose of the order test: alice is granted 9
// before 7. The quoted names cover tokens with blanks, and the comment and empty lines must be
// skipped.
const char kUsers[] =
    "# users of the test appliance\n"
    "user alice secret\n"
    "user \"bob smith\" \"pass word\"\n"
    "set 9 Weekly\n"
    "set 7 Daily\n"
    "set 8 \"Month End\"\n"
    "grant alice 9 7\n"
    "grant \"bob smith\" 8\n"
    "\n";

TEST(UserConfig, LogonAcceptsOnlyKnownUsersWithTheirPassword) {
    CUserConfig config = CUserConfig::parse(kUsers, "users");
    struct Case {
        const char* user;
        const char* password;
        const char* refusal;
    } cases[] = {
        {"alice", "secret", ""},
        {"bob smith", "pass word", ""},
        {"alice", "Secret", "Logon refused: wrong password for user 'alice'"},
        {"alice", "", "Logon refused: wrong password for user 'alice'"},
        {"carol", "secret", "Logon refused: unknown user 'carol'"},
        {"Alice", "secret", "Logon refused: unknown user 'Alice'"},
    };
    // An empty refusal means the logon is accepted. The cases "Secret" and "Alice" show that
    // passwords and names are case-sensitive.
    for (const Case& c : cases)
        EXPECT_EQ(config.logonRefusal(c.user, c.password), c.refusal) << c.user << "/" << c.password;
}

TEST(UserConfig, SetsAreTheGrantedOnesInIdOrder) {
    CUserConfig config = CUserConfig::parse(kUsers, "users");
    std::vector<CBackupSet> sets = config.setsOf("alice");
    ASSERT_EQ(sets.size(), 2u);
    // Id 7 comes first although the grant names 9 first.
    EXPECT_EQ(sets[0].m_nId, 7);
    EXPECT_EQ(sets[0].m_sName, "Daily");
    EXPECT_EQ(sets[1].m_nId, 9);
    EXPECT_EQ(sets[1].m_sName, "Weekly");
    ASSERT_EQ(config.setsOf("bob smith").size(), 1u);
    EXPECT_EQ(config.setsOf("bob smith")[0].m_sName, "Month End");
    EXPECT_TRUE(config.setsOf("nobody").empty());
    EXPECT_TRUE(config.mayUse("alice", 7));
    // Set 8 exists but is granted only to bob smith, so a known set alone is not enough.
    EXPECT_FALSE(config.mayUse("alice", 8));
    EXPECT_FALSE(config.mayUse("nobody", 7));
}

TEST(UserConfig, FaultsNameTheLine) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"user alice\n", "users line 1: expected: user <name> <password>"},
        {"user a b\nuser a c\n", "users line 2: user 'a' given twice"},
        {"set x Daily\n", "users line 1: bad set id 'x'"},
        {"set 1 A\nset 1 B\n", "users line 2: set id 1 given twice"},
        {"grant bob 1\n", "users line 1: unknown user 'bob'"},
        {"user a b\ngrant a 5\n", "users line 2: unknown set id 5"},
        {"user \"a b\n", "users line 1: unterminated quote"},
        {"frobnicate\n", "users line 1: unknown statement 'frobnicate'"},
    };
    for (const Case& c : cases) {
        try {
            CUserConfig::parse(c.text, "users");
            // Reached only if parse() did not throw; the loop then goes on with the remaining
            // cases.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace kvrelay
