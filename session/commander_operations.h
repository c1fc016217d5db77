// The session operations over the session core: one commander, driven by the
// proxy program's pipe codec for the Linux library, or by the call processor
// in the host's own process for the Windows library. The two differ only in
// their CSessionOptions. Every step runs on the caller's thread; a failure of
// the core never passes as success: it becomes the error text and a false
// (or -1) answer, or is raised where the interface says so.
#pragma once

#include "session/sbtcommander.h"
#include "session/session_options.h"

#include "session_operations.h"

#include <cstdint>
#include <exception>
#include <list>
#include <set>
#include <string>
#include <vector>

class CCommanderOperations : public IKvRelaySession, private ILogOnListener {
public:
    // The session's transport is made by `dispatcherFactory`.
    CCommanderOperations(dispatcher_factory_t dispatcherFactory, const CSessionOptions& options);
    CCommanderOperations(const CCommanderOperations&) = delete;
    CCommanderOperations& operator=(const CCommanderOperations&) = delete;

    // A refused log-on raises its text, which is also kept as the error text.
    void logOn(const CSessionLogon& logon) override;
    // A configuration without "Backup Set" takes the one set the user sees.
    bool needsBackupSetName() const override { return false; }
    std::string selectSet(const char* setName, const std::string& configPath) override;
    bool end() override;
    bool startBackup(const std::string& fileName, std::int64_t blockSize, std::int64_t maxSize) override;
    // The block is copied once into a transfer buffer, from which it is sent.
    bool write(const void* block, std::int64_t count) override;
    bool startRestore(const std::string& fileName, std::int64_t blockSize) override;
    // The block is copied once from the answers that hold it.
    std::int64_t read(void* block, std::int64_t capacity) override;
    bool close(bool abort) override;
    bool getFilesInfo(const std::set<std::string>& fileNames, std::list<std::string>& found,
                      std::list<std::string>& missing) override;
    // No names: nothing is asked of the KV-Relay.
    bool removeFiles(const std::set<std::string>& fileNames) override;
    std::string lastError() override { return m_commander.getLastErrorMsg(); }

    // What a caller that moves blocks without a copy needs (the proxy reads
    // them off its pipe and writes them back there).
    // The transfer buffer a block may be read into in place, and its size:
    // null and 0 before a transfer has started.
    char* transferBuffer() { return m_commander.transferBuffer(); }
    std::int64_t transferBufferSize() const { return m_commander.transferBufferSize(); }
    // A block read into `block` (the transfer buffer, or null): `received` of
    // the `announced` bytes. True when it is taken, and the caller may
    // acknowledge it before sendBlock; otherwise refused, and its piece fails.
    bool takeBlock(const char* block, std::int64_t announced, std::int64_t received);
    // Sends a taken block; a failure fails its piece and is kept as the
    // error text.
    void sendBlock(const char* block);
    // The next block where the answers hold it: as read.
    std::int64_t readSpans(std::vector<CDataSpan>& spans);

    // The name of the chosen backup set, as the KV-Relay spells it.
    std::string setName() const { return m_commander.sbtgetsetname(); }
    // Pings the KV-Relay while the session is idle, where the options say
    // so. Nobody waits for the answer: a failure is traced at every level and
    // the error text stays the caller's.
    void keepAlive();
    // One trace line at trace levels 1 and 2.
    void trace(const std::string& text) { m_commander.trace(text); }

    // Runs one step; a failure it raises becomes the error text and the
    // answer `failed`, so every caller gets its answer.
    template <typename Result, typename Step>
    Result perform(Step step, Result failed) {
        try {
            return step();
        } catch (const std::exception& e) {
            m_commander.setErrorMsg(e.what());
            return failed;
        }
    }

private:
    // The log-on as a host traces it under its own names.
    void connecting() override;
    void connectRefused(const std::string& text) override;
    void listingSets() override;
    // One trace line at trace levels 1 and 2 (`paramLevel`: at level 2 only).
    void traceLine(const std::string& text, bool paramLevel);

    const CSessionOptions m_options;
    // What the host's log-on lines name: its trace, the KV-Relay and the user.
    std::string m_sTraceFile;
    std::uint64_t m_nTraceLevel = 0;
    std::string m_sBaseAddress;
    std::string m_sUser;
    // Holds the session, its channels and transfer streams; its destructor
    // stops the transport, after which no completion runs.
    sbtcommander m_commander;
};
