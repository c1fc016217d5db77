/*
 * Reads a trace file back into entry texts, checks that expected texts occur in it in sequence,
 * and swaps an environment variable for the life of a scope. The vector traceEntries returns is in
 * the form containsInOrder takes.
 */
#include "sbt_test_support.h"

#include <cstdlib>
#include <fstream>
#include <regex>

namespace sbt_test {

std::vector<std::string> traceEntries(const std::string& path) {
    static const std::regex header(R"(^-?\d+ \(-?\d+\) \d{1,2}/\d{1,2}/\d{4} \d\d:\d\d:\d\d )");
    std::vector<std::string> entries;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::size_t headerSize = 0;
    while (std::getline(in, line)) {
        std::smatch match;
        if (std::regex_search(line, match, header)) {
            headerSize = static_cast<std::size_t>(match.length(0));
            entries.push_back(line.substr(headerSize));
        } else if (!entries.empty()) {
            // The indent is taken to be as wide as the last header seen; a shorter line is kept
            // whole. Lines before the first header are dropped.
            entries.back() += "\n" + (line.size() >= headerSize ? line.substr(headerSize) : line);
        }
    }
    return entries;
}

bool containsInOrder(const std::vector<std::string>& entries, const std::vector<std::string>& expected) {
    std::size_t next = 0;
    for (const std::string& entry : entries) {
        // Each entry meets at most one expected text, so a text expected twice must occur twice.
        // An empty list is met at once.
        if (next < expected.size() && entry == expected[next])
            ++next;
    }
    return next == expected.size();
}

ScopedEnv::ScopedEnv(const std::string& name, const char* value) : m_sName(name) {
    const char* old = std::getenv(name.c_str());
    m_bHadValue = old != nullptr;
    // Copied before the change below, which may invalidate the pointer getenv gave.
    if (old)
        m_sOldValue = old;
    if (value)
        ::setenv(name.c_str(), value, 1);
    else
        ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (m_bHadValue)
        ::setenv(m_sName.c_str(), m_sOldValue.c_str(), 1);
    else
        ::unsetenv(m_sName.c_str());
}

}  // namespace sbt_test
