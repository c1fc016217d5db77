// The call processor's operations inside the host's process (the Windows
// library): the session core performs every commander step on the host's
// thread, and the completions of its transfers run on the stream connection's
// I/O thread. There is no proxy, no pipe and no idle keep-alive. A failure
// never passes as success: its text is kept for lastError() or raised.
#pragma once

#include "session_operations.h"

#include "sbtcommander.h"

#include <cstdint>
#include <list>
#include <set>
#include <string>

class CInProcessOperations : public ISessionOperations {
public:
    // The trace file and level are the processor's, read at every step; the
    // session's transport is made by `dispatcherFactory`.
    CInProcessOperations(const std::string& traceFile, const std::uint64_t& traceLevel,
                         dispatcher_factory_t dispatcherFactory);
    CInProcessOperations(const CInProcessOperations&) = delete;
    CInProcessOperations& operator=(const CInProcessOperations&) = delete;

    void logOn(const CSessionLogon& logon) override;
    // A configuration without "Backup Set" takes the one set the user sees.
    bool needsBackupSetName() const override { return false; }
    std::string selectSet(const char* setName, const std::string& configPath) override;
    bool end() override;
    bool startBackup(const std::string& fileName, std::int64_t blockSize, std::int64_t maxSize) override;
    bool write(const void* block, std::int64_t count) override;
    bool startRestore(const std::string& fileName, std::int64_t blockSize) override;
    std::int64_t read(void* block, std::int64_t capacity) override;
    // A failed close raises its text.
    bool close(bool abort) override;
    bool getFilesInfo(const std::set<std::string>& fileNames, std::list<std::string>& found,
                      std::list<std::string>& missing) override;
    bool removeFiles(const std::set<std::string>& fileNames) override;
    std::string lastError() override { return m_commander.getLastErrorMsg(); }

private:
    // Runs one commander step; a failure it raises becomes its error text
    // and the answer `failed`, as in the proxy.
    template <typename Result, typename Step>
    Result perform(Step step, Result failed);
    // One trace line at trace levels 1 and 2 (`paramLevel`: at level 2 only).
    void traceLine(const std::string& text, bool paramLevel);

    const std::string& m_sTraceFile;
    const std::uint64_t& m_nTraceLevel;
    // Holds the session, its channels and transfer streams; its destructor
    // stops the transport, after which no completion runs.
    sbtcommander m_commander;
};
