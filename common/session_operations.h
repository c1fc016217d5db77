// What the call processor hands each SBT operation to: the session that
// moves its data. Three kinds implement it: the proxy program's pipe
// exchanges (the Linux library), the session core in the host's own process
// (the Windows library), and a disk-source directory. Both sides of the pipe
// and both libraries include this header; it depends on nothing above it.
// A step never lets a failure pass as success: it answers false (or -1) and
// keeps the text for lastError(), or raises it.
#pragma once

#include "secret_bytes.h"

#include <cstdint>
#include <list>
#include <set>
#include <string>

// What the log-on needs, as the processor read it from the configuration.
struct CSessionLogon {
    // Where the session traces, and how much (the processor's trace).
    std::string traceFile;
    std::uint64_t traceLevel = 0;
    std::string privateAddress;  // the base address + "/private"
    std::string baseAddress;
    std::string clientVersion;
    std::string user;
    SecretBytes password;  // decoded; never written anywhere in clear, wiped with the record
    // Certificate checks of the stream to the KV-Relay.
    std::string caFile;  // extra trusted CA certificates; empty for none
    bool verifyCertificate = true;
    // Seconds a call on the stream may wait with nothing received before the
    // connection fails; 0 waits for ever.
    std::int64_t replyTimeoutSeconds = 0;
};

// The operations of a session that is open: its transfers, its catalogue and
// its end.
class ISessionOperations {
public:
    virtual ~ISessionOperations() = default;

    // Releases the channels and the session.
    virtual bool end() = 0;

    virtual bool startBackup(const std::string& fileName, std::int64_t blockSize, std::int64_t maxSize) = 0;
    // Sends one block of `count` bytes; the block may be reused on return.
    virtual bool write(const void* block, std::int64_t count) = 0;
    virtual bool startRestore(const std::string& fileName, std::int64_t blockSize) = 0;
    // Reads the next block into `block`, which holds `capacity` bytes: its
    // size, 0 at the end of the data, -1 on a failure. A block larger than
    // the capacity is not written; its size is answered.
    virtual std::int64_t read(void* block, std::int64_t capacity) = 0;
    virtual bool close(bool abort) = 0;
    // Which of the names the session holds; appended to found and missing,
    // each in ascending order.
    virtual bool getFilesInfo(const std::set<std::string>& fileNames, std::list<std::string>& found,
                              std::list<std::string>& missing) = 0;
    virtual bool removeFiles(const std::set<std::string>& fileNames) = 0;

    // The text of the last failure.
    virtual std::string lastError() = 0;
};

// A session with the KV-Relay: opened by a log-on and the choice of a backup
// set, before any other operation.
class IKvRelaySession : public ISessionOperations {
public:
    // Opens the remote session; raises the failure.
    virtual void logOn(const CSessionLogon& logon) = 0;
    // Whether the configuration must name the backup set ("Backup Set").
    virtual bool needsBackupSetName() const = 0;
    // Chooses the backup set: the one of that name (letter case aside), or
    // with a null name the one set the user sees. Returns the set's name;
    // raises the failure.
    virtual std::string selectSet(const char* setName, const std::string& configPath) = 0;
};
