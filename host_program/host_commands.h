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
};

// restore NAME FILE: writes the piece's data to FILE.
void runRestore(CSbtHostSession& session, const HostOptions& options, const std::string& name, const std::string& file);
// list NAME...: one line per piece, found or not.
void runList(CSbtHostSession& session, const std::vector<std::string>& names);
// remove NAME...
void runRemove(CSbtHostSession& session, const std::vector<std::string>& names);
