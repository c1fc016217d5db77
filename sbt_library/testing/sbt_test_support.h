// Helpers for the SBT library's tests: reading a trace file back as entry
// texts and setting an environment variable for the length of a test.
// For tests only; never linked into a deliverable.
#pragma once

#include <string>
#include <vector>

namespace sbt_test {

// The entries of a trace file, each without its header and with its
// continuation lines joined by "\n" (their indent removed).
std::vector<std::string> traceEntries(const std::string& path);

// True when `expected` appear in `entries` in this order (others may lie between).
bool containsInOrder(const std::vector<std::string>& entries, const std::vector<std::string>& expected);

// Sets (or with a null value unsets) an environment variable and restores
// the previous state when it goes away.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_sName;
    bool m_bHadValue;
    std::string m_sOldValue;
};

}  // namespace sbt_test
