// For end-to-end tests: one SBT session on the real library, loaded with
// dlopen and driven through its entry table the way the database drives it.
// Every call reports its SBT error code and text instead of raising, so tests
// can check failures exactly; the session is always ended.
#pragma once

#include "sbt_api.h"
#include "sbt_library_loader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vqk_e2e {

// What one entry point answered: 0 or -1, and after -1 the error code and
// text sbterror gave.
struct SbtOutcome {
    int rc = 0;
    std::uint64_t code = 0;
    std::string text;
    bool ok() const { return rc == 0; }
};

// What sbtinfo2 listed for one name.
struct SbtListedPiece {
    std::string name;
    bool found = false;
};

class CSbtTestSession {
public:
    // Loads the library (once per process) and calls sbtinit with the trace
    // file and sbtinit2 with the level; opened() tells whether that worked.
    CSbtTestSession(const std::string& libraryPath, const std::string& traceFile, std::uint64_t traceLevel);
    ~CSbtTestSession();
    CSbtTestSession(const CSbtTestSession&) = delete;
    CSbtTestSession& operator=(const CSbtTestSession&) = delete;

    const SbtOutcome& opening() const { return m_opening; }
    bool opened() const { return m_bOpen; }

    // sbtbackup, one sbtwrite2 per whole block of data (the last one padded
    // with zeros), sbtclose2. Stops at the first failure and returns it.
    SbtOutcome backup(const std::string& name, const std::string& data, std::uint64_t blockSize,
                      std::uint64_t maxSizeMiB = 1024);
    // The steps one at a time.
    SbtOutcome startBackup(const std::string& name, std::uint64_t blockSize, std::uint64_t maxSizeMiB = 1024);
    SbtOutcome write(const char* block);
    SbtOutcome close(std::uint64_t flags = 0);
    SbtOutcome startRestore(const std::string& name, std::uint64_t blockSize);
    SbtOutcome read(char* block);
    // sbtrestore, sbtread2 until error 7504 (or until maxBlocks blocks were
    // read, when not 0), sbtclose2. data receives the blocks; the returned
    // outcome is the first failure other than the end of the data.
    SbtOutcome restore(const std::string& name, std::uint64_t blockSize, std::string& data,
                       std::uint64_t maxBlocks = 0);
    SbtOutcome list(const std::vector<std::string>& names, std::vector<SbtListedPiece>& pieces);
    SbtOutcome remove(const std::vector<std::string>& names);
    SbtOutcome end();

private:
    SbtOutcome outcome(int rc);
    // The outcome a failed load reports: code 0 (sbtinit's error after a
    // failed sbtinit) and a short text naming the step.
    static SbtOutcome openingFailure(const sbt_load_exception& e);
    sbt_ctx* ctx() { return m_library->context(); }

    std::unique_ptr<CSbtLibraryLoader> m_library;  // none when loading failed
    const sbt_func_table* m_pTable = nullptr;
    std::uint64_t m_nBlockSize = 0;
    SbtOutcome m_opening;
    bool m_bOpen = false;
};

}  // namespace vqk_e2e
