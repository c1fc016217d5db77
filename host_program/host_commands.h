// The host program's commands, each a short sequence of SBT calls on one
// session. They print what they did to standard output and raise host_error
// on any failure; they never leave a partial output file behind.
#pragma once

#include "sbt_host_session.h"

#include <cstdint>
#include <string>
#include <vector>

struct HostOptions {
    std::string libraryPath;
    std::string traceFile;
    std::uint64_t traceLevel = 0;
    std::uint64_t blockSize = 262144;
    // Bytes a restore keeps; -1 reads until the library reports the end.
    std::int64_t restoreSize = -1;
    // A transfer running longer than this shows a progress line on standard
    // error, refreshed as often.
    std::int64_t progressIntervalMs = 1000;
    // Bytes of generated data the self-test backs up.
    std::uint64_t checkSize = 8u << 20;
};

// The size bound sbtbackup takes for a piece of `bytes` bytes, in MiB,
// rounded up; at least 1.
std::uint64_t mebibytesFor(std::uint64_t bytes);

// backup FILE NAME: stores the file's bytes as the piece, the last block
// padded with zeros.
void runBackup(CSbtHostSession& session, const HostOptions& options, const std::string& file, const std::string& name);

// restore NAME FILE: writes the piece's data to FILE.
void runRestore(CSbtHostSession& session, const HostOptions& options, const std::string& name, const std::string& file);
// list NAME...: one line per piece, found or not.
void runList(CSbtHostSession& session, const std::vector<std::string>& names);
// remove NAME...
void runRemove(CSbtHostSession& session, const std::vector<std::string>& names);
