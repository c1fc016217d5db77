// One SBT session driven the way the database drives it: the library is
// loaded with dlopen, sbtinit hands out the version-2 entry table, sbtinit2
// opens the session (all three through CSbtLibraryLoader) and sbtend closes it. Every failed call becomes a
// host_error carrying the library's error code and text.
#pragma once

#include "sbt_api.h"
#include "sbt_library_loader.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

class host_error : public std::exception {
public:
    explicit host_error(std::string message) : m_sMessage(std::move(message)) {}
    const char* what() const noexcept override { return m_sMessage.c_str(); }

private:
    std::string m_sMessage;
};

// What sbtinfo2 reported for one piece.
struct PieceInfo {
    std::string name;
    bool found = false;
    std::string label;  // the backup set description, for found pieces
};

class CSbtHostSession {
public:
    // Loads the library and calls sbtinit; throws host_error.
    CSbtHostSession(const std::string& libraryPath, const std::string& traceFile, std::uint64_t traceLevel);
    // Ends a session still open (errors ignored) and unloads the library.
    ~CSbtHostSession();
    CSbtHostSession(const CSbtHostSession&) = delete;
    CSbtHostSession& operator=(const CSbtHostSession&) = delete;

    // Opens the session (sbtinit2, which reads the session configuration);
    // throws host_error with the library's error code and text.
    void open();

    // Restores a piece block by block, handing each whole block to `sink`
    // until the library reports the end of the data or `sink` returns false.
    // Returns the number of blocks delivered.
    std::uint64_t restore(const std::string& name, std::uint64_t blockSize,
                          const std::function<bool(const char* block, std::size_t size)>& sink);
    // Backs a piece up block by block: `source` fills each block and returns
    // the bytes it put there (the rest of the block is zero-filled); 0 ends
    // the piece. maxSizeMiB is the size bound given to sbtbackup. A failure
    // after the start closes the piece with abort before raising. Returns the
    // number of blocks written.
    std::uint64_t backup(const std::string& name, std::uint64_t blockSize, std::uint64_t maxSizeMiB,
                         const std::function<std::size_t(char* block, std::size_t size)>& source);
    std::vector<PieceInfo> list(const std::vector<std::string>& names);
    void remove(const std::vector<std::string>& names);
    // Ends the session; throws host_error when sbtend fails.
    void end();

private:
    [[noreturn]] void raise(const char* call);
    static std::vector<char*> nameList(const std::vector<std::string>& names);
    static CSbtLibraryLoader load(const std::string& libraryPath, const std::string& traceFile);

    CSbtLibraryLoader m_library;  // unloads the library after the destructor has ended the session
    const sbt_func_table* m_pTable;  // m_library's entry table
    std::uint64_t m_nTraceLevel;
    bool m_bOpen = false;
};
