/*
 * Exercises file_trace through real files: entries go to a path in a temporary directory, are read
 * back, split by lines() and compared past the header, whose ids and time vary between runs.
 * Failures are provoked with a path whose directory does not exist. RecordingReporter takes the
 * place of the process-wide reporter to catch what the writer reports. The last two tests cover
 * the level predicates and the environment lookup.
 */
#include "tracing.h"

#include "temp_dir.h"
#include "test_environment.h"
#include "trace_failure_reporter.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

using vqktest_support::readFile;
using vqktest_support::TempDir;

namespace {

// Header: "pid (tid) m/d/yyyy hh:mm:ss ".
const std::regex kHeader(R"(^(-?\d+) \((-?\d+)\) \d{1,2}/\d{1,2}/\d{4} \d{2}:\d{2}:\d{2} )");

// The pattern is anchored at the line start, so the match length is the header's width, trailing
// space included. Continuation lines must be indented by exactly this width.
std::size_t headerLength(const std::string& line) {
    std::smatch m;
    if (!std::regex_search(line, m, kHeader))
        return std::string::npos;
    return static_cast<std::size_t>(m.length(0));
}

// A final newline ends the last line and does not start another: "a\nb\n" gives two lines, while
// "a\n\n" gives "a" and an empty one.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

}  // namespace

// flush() empties the buffer before it looks at the file name, so the text is gone and nothing is
// raised even though throwing was asked for.
TEST(FileTrace, EmptyFileNameDropsTheEntry) {
    file_trace t("", true);
    t << "hello" << trace::flush;
    EXPECT_FALSE(t.hasData());
}

TEST(FileTrace, HeaderCarriesProcessAndThreadIds) {
    TempDir dir;
    const std::string path = dir.file("trace.log");
    { file_trace(path, true) << "single" << trace::flush; }
    auto ls = lines(readFile(path));
    ASSERT_EQ(ls.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ls[0], m, kHeader)) << ls[0];
    EXPECT_EQ(std::stoll(m[1]), PlatformProcessID());
    EXPECT_EQ(std::stoll(m[2]), PlatformThreadID());
    EXPECT_EQ(ls[0].substr(m.length(0)), "single");
}

// A newline at the end of the text still opens a continuation line: "a\n" is written as the header
// and "a", then a line holding only the indent.
TEST(FileTrace, ContinuationLinesAreIndentedByTheHeaderWidth) {
    struct Case {
        std::string text;
        std::vector<std::string> bodies;  // line texts after header/indent
    };
    const std::vector<Case> cases = {
        {"a\nb", {"a", "b"}},
        {"a\n", {"a", ""}},
        {"\nx\ny", {"", "x", "y"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.file("trace.log");
        { file_trace(path, true) << c.text << trace::flush; }
        const std::string content = readFile(path);
        ASSERT_FALSE(content.empty());
        EXPECT_EQ(content.back(), '\n');
        auto ls = lines(content);
        ASSERT_EQ(ls.size(), c.bodies.size()) << c.text;
        const std::size_t width = headerLength(ls[0]);
        ASSERT_NE(width, std::string::npos);
        EXPECT_EQ(ls[0].substr(width), c.bodies[0]);
        for (std::size_t i = 1; i < ls.size(); ++i)
            EXPECT_EQ(ls[i], std::string(width, ' ') + c.bodies[i]) << c.text;
    }
}

TEST(FileTrace, BinaryDumpIsUpperCaseHexAfter0x) {
    TempDir dir;
    const std::string path = dir.file("trace.log");
    const unsigned char bytes[] = {0x00, 0xAB, 0x7F};
    { file_trace(path, true) << trace::binary(bytes, 3) << "|" << trace::binary(bytes, 0) << trace::flush; }
    auto ls = lines(readFile(path));
    ASSERT_EQ(ls.size(), 1u);
    // The 0x prefix is put in before the digits, so a dump of zero bytes still shows as a bare
    // "0x".
    EXPECT_EQ(ls[0].substr(headerLength(ls[0])), "0x00AB7F|0x");
}

// The destructor finds data left in the buffer, adds a newline and the warning, and flushes. The
// warning therefore lands on a continuation line, its own leading space following the indent.
TEST(FileTrace, UnflushedEntryIsWrittenWithWarningOnDestruction) {
    TempDir dir;
    const std::string path = dir.file("trace.log");
    { file_trace(path, true) << "x"; }
    auto ls = lines(readFile(path));
    ASSERT_EQ(ls.size(), 2u);
    const std::size_t width = headerLength(ls[0]);
    EXPECT_EQ(ls[0].substr(width), "x");
    EXPECT_EQ(ls[1], std::string(width, ' ') + " !!!WARNING!!! trace data not flushed correctly ");
}

TEST(FileTrace, EntriesAppendOnePerFlush) {
    TempDir dir;
    const std::string path = dir.file("trace.log");
    file_trace t(path, true);
    t << "one" << trace::flush;
    t << "two" << trace::flush;
    t << trace::flush;  // nothing buffered: no entry
    auto ls = lines(readFile(path));
    ASSERT_EQ(ls.size(), 2u);
    EXPECT_EQ(ls[1].substr(headerLength(ls[1])), "two");
}

TEST(FileTrace, MissingDirectoryThrowsOnlyWhenAsked) {
    TempDir dir;
    const std::string path = dir.file("no/such/dir/trace.log");
    try {
        file_trace(path, true) << "x" << trace::flush;
        FAIL() << "expected trace_exception";
    } catch (const trace_exception& e) {
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to trace to '" + path + "'. ", 0), 0u) << e.what();
    }
    EXPECT_NO_THROW(file_trace(path, false) << "x" << trace::flush);
}

namespace {

// Records what the writer reports; installed for the lifetime of the object.
class RecordingReporter : public ITraceFailureReporter {
public:
    // m_lTexts is declared before m_pPrevious, so the list is already built when this initializer
    // makes the object reachable through the installed pointer.
    RecordingReporter() : m_pPrevious(setTraceFailureReporter(this)) {}
    // Puts back whatever was installed before, so nested recorders work as long as they are
    // destroyed in reverse order.
    ~RecordingReporter() override { setTraceFailureReporter(m_pPrevious); }
    void report(const std::string& text) noexcept override { m_lTexts.push_back(text); }
    std::vector<std::string> m_lTexts;

private:
    ITraceFailureReporter* m_pPrevious;
};

}  // namespace

TEST(FileTrace, FailureIsReportedOnceWithTheExceptionText) {
    TempDir dir;
    const std::string path = dir.file("no/such/dir/trace.log");
    RecordingReporter reporter;
    std::string raised;
    try {
        file_trace(path, true) << "x" << trace::flush;
    } catch (const trace_exception& e) {
        raised = e.what();
    }
    ASSERT_EQ(raised.rfind("Failed to trace to '" + path + "'. O/S error: ", 0), 0u) << raised;
    // Longer than the bare prefix, so the system's own error text must follow it.
    EXPECT_GT(raised.size(), std::string("Failed to trace to '" + path + "'. O/S error: ").size());
    ASSERT_EQ(reporter.m_lTexts.size(), 1u);
    EXPECT_EQ(reporter.m_lTexts[0], raised);
}

// Three silent cases: a write that succeeds, a failure with throwing off, and a failure during
// destruction, where the destructor clears the throw flag before it flushes.
TEST(FileTrace, NothingIsReportedWithoutAFailureOrWhenNotAsked) {
    TempDir dir;
    RecordingReporter reporter;
    file_trace(dir.file("trace.log"), true) << "fine" << trace::flush;
    file_trace(dir.file("no/such/dir/trace.log"), false) << "lost" << trace::flush;
    { file_trace(dir.file("no/such/dir/trace.log"), true) << "unflushed"; }
    EXPECT_TRUE(reporter.m_lTexts.empty());
}

TEST(FileTrace, DestructorNeverThrowsOnFailure) {
    // Destructors are noexcept by default, so an exception escaping this one would terminate the
    // program instead of being caught by the macro.
    EXPECT_NO_THROW({ file_trace("/nonexistent-dir/trace.log", true) << "x"; });
}

// Each thread builds its own file_trace, so only the locking inside the append keeps entries
// apart. The long two-line body gives an interleaved write plenty of room to show.
TEST(FileTrace, ConcurrentWritersKeepEntriesWhole) {
    TempDir dir;
    const std::string path = dir.file("trace.log");
    const std::string body = std::string(5000, 'q') + "\n" + std::string(3000, 'r');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                file_trace(path, true) << body << trace::flush;
        });
    for (auto& t : threads)
        t.join();
    auto ls = lines(readFile(path));
    // 4 threads times 50 entries times 2 lines. Whole entries leave a header on each even index
    // and its continuation on the next.
    ASSERT_EQ(ls.size(), 400u);
    for (std::size_t i = 0; i < ls.size(); i += 2) {
        // Measured afresh for each entry, since thread ids may differ in their number of digits.
        const std::size_t width = headerLength(ls[i]);
        ASSERT_NE(width, std::string::npos);
        EXPECT_EQ(ls[i].substr(width), std::string(5000, 'q'));
        EXPECT_EQ(ls[i + 1], std::string(width, ' ') + std::string(3000, 'r'));
    }
}

TEST(TraceLevels, OnlyOneAndTwoTrace) {
    struct Case {
        std::uint64_t level;
        bool entryExit, params;
    };
    // Level 3 and the all-ones value show that levels are compared for equality; a threshold or a
    // bit test would let them trace.
    for (const Case& c : {Case{0, false, false}, Case{1, true, false}, Case{2, true, true},
                          Case{3, false, false}, Case{~0ULL, false, false}}) {
        EXPECT_EQ(TRACE_ENTRY_EXIT(c.level), c.entryExit) << c.level;
        EXPECT_EQ(TRACE_PARAM_VALUES(c.level), c.params) << c.level;
    }
}

// An unset variable reads as an empty string, so callers cannot tell it from one set to nothing.
TEST(Platform, GetEnvGivesEmptyForUnset) {
    vqktest_support::setEnvironment("VQK_TRACING_TEST_VAR", "value");
    EXPECT_EQ(PlatformGetEnv("VQK_TRACING_TEST_VAR"), "value");
    vqktest_support::unsetEnvironment("VQK_TRACING_TEST_VAR");
    EXPECT_EQ(PlatformGetEnv("VQK_TRACING_TEST_VAR"), "");
}
