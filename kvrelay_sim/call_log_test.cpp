/*
 * Covers the escaping of log text, whole lines under concurrent writers, and the two special
 * paths: an empty one, which turns the log off, and one that cannot be opened, which throws.
 */
#include "call_log.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace kvrelay {
namespace {

TEST(CallLog, QuotingKeepsEveryByteReadableOnOneLine) {
    struct Case {
        std::string text;
        const char* quoted;
    } cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\nbreak", "\"line\\x0Abreak\""},
        {std::string("\0\x7F\xC3\xA9", 4), "\"\\x00\\x7F\\xC3\\xA9\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quoteForLog(c.text), c.quoted);
}

TEST(CallLog, LinesFromManyThreadsStayWhole) {
    vqktest_support::TempDir dir;
    {
        // The inner scope destroys the log, and so closes its file, before the file is read back.
        CCallLog log(dir.file("calls.log"));
        ASSERT_TRUE(log.enabled());
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&log, t] {
                for (int i = 0; i < 200; ++i)
                    log.write("thread " + std::to_string(t) + " line " + std::string(100, 'x'));
            });
        for (std::thread& th : threads)
            th.join();
    }
    const std::string text = vqktest_support::readFile(dir.file("calls.log"));
    std::size_t lines = 0, at = 0;
    while ((at = text.find('\n', at)) != std::string::npos) {
        ++lines;
        ++at;
    }
    // 4 threads times 200 lines.
    EXPECT_EQ(lines, 800u);
    // Lines start with "thread" and end in 'x', so "xthread" would mean that one line began before
    // another's line feed.
    EXPECT_EQ(text.find("xthread"), std::string::npos);
}

TEST(CallLog, EmptyPathDisablesItAndABadPathIsRefused) {
    CCallLog off("");
    EXPECT_FALSE(off.enabled());
    // Must do nothing, since no file was opened.
    off.write("nothing");
    EXPECT_THROW(CCallLog("/nonexistent-dir/calls.log"), std::runtime_error);
}

}  // namespace
}  // namespace kvrelay
