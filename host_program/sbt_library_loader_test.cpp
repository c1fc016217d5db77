// The library loader against stand-in libraries: every way loading can fail
// names its step and gives the exact message, and a good library gets the
// trace file, a session context and a working sbtinit2.
#include "sbt_library_loader.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using vqktest_support::TempDir;
using vqktest_support::readFile;

namespace {

class SbtLibraryLoaderTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("FAKE_SBT_LOG", m_sLog.c_str(), 1); }
    void TearDown() override {
        ::unsetenv("FAKE_SBT_LOG");
        ::unsetenv("FAKE_SBT_MODE");
    }
    static void setMode(const std::string& mode) { ::setenv("FAKE_SBT_MODE", mode.c_str(), 1); }

    // Declared before the two paths, whose initializers call it.
    TempDir m_dir;
    std::string m_sLog = m_dir.file("fake.log");
    std::string m_sTrace = m_dir.file("sbt.trc");
};

// One row per failure: the mode to set, and the step and exact message the exception must carry.
struct FailureCase {
    const char* mode;  // FAKE_SBT_MODE of the stand-in library
    sbt_load_exception::step step;
    const char* message;
};

TEST_F(SbtLibraryLoaderTest, AFailedSbtinitOrAnIncompleteOutputListIsRefused) {
    const FailureCase cases[] = {
        {"init_fail", sbt_load_exception::step::sbtinit, "sbtinit failed with error 7110 - 36"},
        {"no_ctx", sbt_load_exception::step::init_output, "sbtinit gave no context size or no version-2 entry table"},
        {"no_table", sbt_load_exception::step::init_output, "sbtinit gave no context size or no version-2 entry table"},
    };
    for (const FailureCase& c : cases) {
        // Adds the mode to a failure message, since the rows share the same checks.
        SCOPED_TRACE(c.mode);
        setMode(c.mode);
        try {
            CSbtLibraryLoader loader(VQK_FAKE_SBT_LIBRARY, m_sTrace);
            // Reached only if the constructor did not throw; it records the failure and lets the
            // remaining rows run.
            ADD_FAILURE() << "loaded";
        } catch (const sbt_load_exception& e) {
            EXPECT_EQ(c.step, e.failedStep());
            EXPECT_STREQ(c.message, e.what());
            // Only this step passes an error record; the others leave the default one.
            if (c.step == sbt_load_exception::step::sbtinit) {
                EXPECT_EQ(7110, e.initError().oracle_error);
                EXPECT_EQ(36, e.initError().system_error);
            }
        }
    }
}

TEST_F(SbtLibraryLoaderTest, AMissingFileOrALibraryWithoutSbtinitIsRefused) {
    // Nothing creates this file in the temporary directory, so the load itself has to fail.
    const std::string missing = m_dir.file("missing.so");
    try {
        CSbtLibraryLoader loader(missing, m_sTrace);
        ADD_FAILURE() << "loaded";
    } catch (const sbt_load_exception& e) {
        EXPECT_EQ(sbt_load_exception::step::load, e.failedStep());
        // The system's text varies, so it is only required to be present; the message is then
        // built from it and compared whole.
        ASSERT_FALSE(e.detail().empty());
        EXPECT_EQ("Failed to load '" + missing + "': " + e.detail(), e.what());
    }
    try {
        CSbtLibraryLoader loader(VQK_NO_SBTINIT_LIBRARY, m_sTrace);
        ADD_FAILURE() << "loaded";
    } catch (const sbt_load_exception& e) {
        EXPECT_EQ(sbt_load_exception::step::find_sbtinit, e.failedStep());
        EXPECT_EQ(std::string("'") + VQK_NO_SBTINIT_LIBRARY + "' has no sbtinit", e.what());
    }
}

TEST_F(SbtLibraryLoaderTest, AGoodLibraryGetsTheTraceFileAndOpensTheSession) {
    CSbtLibraryLoader loader(VQK_FAKE_SBT_LIBRARY, m_sTrace);
    ASSERT_NE(nullptr, loader.context());
    EXPECT_EQ(0, loader.init2(1));
    // The exact log proves that the trace path arrived, that sbtinit ran before sbtinit2 and that
    // the loader made no other logged call. It is read while the loader is still alive.
    EXPECT_EQ("sbtinit trace " + m_sTrace + "\nsbtinit2\n", readFile(m_sLog));
}

TEST_F(SbtLibraryLoaderTest, AFailedSbtinit2IsReportedThroughSbterror) {
    // This mode lets construction succeed, so the failure shows up as a return value and not as an
    // exception.
    setMode("init2_fail");
    CSbtLibraryLoader loader(VQK_FAKE_SBT_LIBRARY, m_sTrace);
    ASSERT_EQ(-1, loader.init2(1));
    std::uint64_t code = 0;
    char* nativeText = nullptr;
    char* utf8Text = nullptr;
    // The loader does not fetch the reason itself; the caller asks the table, passing the same
    // context.
    loader.table().sbterror(loader.context(), 0, &code, &nativeText, &utf8Text);
    EXPECT_EQ(7501u, code);
    EXPECT_STREQ("config broken", nativeText);
}

}  // namespace
