// vqk_host: a small stand-in for the database host. It loads the SBT library
// with dlopen, opens one session (the library finds its configuration through
// CONNECT_INFO) and runs one command on it.
#include "host_commands.h"
#include "sbt_host_session.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

void usage(const char* program) {
    std::cerr << "Usage: " << program << " [options] backup FILE NAME\n"
              << "       " << program << " [options] restore NAME FILE\n"
              << "       " << program << " [options] list NAME...\n"
              << "       " << program << " [options] remove NAME...\n"
              << "       " << program << " [options] check\n"
              << "Options:\n"
              << "  --library PATH     SBT library to load (default " << VQK_HOST_DEFAULT_LIBRARY << ")\n"
              << "  --block-size N     transfer block size in bytes (default 262144)\n"
              << "  --size N           restore: keep the first N bytes and stop reading\n"
              << "  --progress-ms N    progress line on standard error for transfers over N ms (default 1000)\n"
              << "  --check-size N     check: bytes of generated data to back up (default 8388608)\n"
              << "  --trace FILE       trace file given to sbtinit\n"
              << "  --trace-level N    trace level given to sbtinit2 (0, 1 or 2)\n";
}

// A whole decimal number in [minimum, maximum], or false.
bool parseNumber(const std::string& text, std::uint64_t minimum, std::uint64_t maximum, std::uint64_t& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19)
        return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return value >= minimum && value <= maximum;
}

// Parses the options; leaves the command and its arguments in `rest`.
bool parseOptions(int argc, char** argv, HostOptions& options, std::vector<std::string>& rest) {
    options.libraryPath = VQK_HOST_DEFAULT_LIBRARY;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string option = argv[i];
        if (option.compare(0, 2, "--") != 0)
            break;
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        std::uint64_t number = 0;
        if (option == "--library") {
            options.libraryPath = value;
        } else if (option == "--trace") {
            options.traceFile = value;
        } else if (option == "--trace-level" && parseNumber(value, 0, ~0ull >> 1, number)) {
            options.traceLevel = number;
        } else if (option == "--block-size" && parseNumber(value, 1, 0x7FFFFFFF, number)) {
            options.blockSize = number;
        } else if (option == "--size" && parseNumber(value, 0, ~0ull >> 1, number)) {
            options.restoreSize = static_cast<std::int64_t>(number);
        } else if (option == "--progress-ms" && parseNumber(value, 0, 86400000, number)) {
            options.progressIntervalMs = static_cast<std::int64_t>(number);
        } else if (option == "--check-size" && parseNumber(value, 0, 1ull << 40, number)) {
            options.checkSize = number;
        } else {
            return false;
        }
    }
    rest.assign(argv + i, argv + argc);
    return !rest.empty();
}

bool validArguments(const std::vector<std::string>& rest) {
    const std::string& command = rest[0];
    if (command == "backup" || command == "restore")
        return rest.size() == 3;
    if (command == "check")
        return rest.size() == 1;
    if (command == "list" || command == "remove")
        return rest.size() >= 2;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    HostOptions options;
    std::vector<std::string> rest;
    if (!parseOptions(argc, argv, options, rest) || !validArguments(rest)) {
        usage(argv[0]);
        return 1;
    }
    const std::string command = rest[0];
    const std::vector<std::string> names(rest.begin() + 1, rest.end());
    try {
        CSbtHostSession session(options.libraryPath, options.traceFile, options.traceLevel);
        bool passed = true;
        if (command == "backup")
            runBackup(session, options, rest[1], rest[2]);
        else if (command == "check")
            passed = runCheck(session, options);
        else if (command == "restore")
            runRestore(session, options, rest[1], rest[2]);
        else if (command == "list")
            runList(session, names);
        else
            runRemove(session, names);
        session.end();
        if (!passed)
            return 2;
    } catch (const std::exception& e) {
        std::cerr << "vqk_host: " << e.what() << std::endl;
        return 2;
    }
    return 0;
}
