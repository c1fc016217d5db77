// vqk_host: a small stand-in for the database host. It loads the SBT library
// with dlopen, opens one session (the library finds its configuration through
// CONNECT_INFO) and runs one command on it; `check` is the installation
// self-test.
#include "host_check.h"
#include "host_commands.h"
#include "sbt_host_session.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Help text for one command. It plays no part in running it: the argument counts are in
// validArguments and the dispatch is in main, so a new command has to be added in all three
// places.
struct CommandHelp {
    const char* name;
    const char* arguments;
    const char* summary;
    const char* description;
};

const CommandHelp kCommands[] = {
    {"backup", "FILE NAME", "store FILE as backup piece NAME",
     "Stores the bytes of FILE as the backup piece NAME, block by block; the last\n"
     "block is padded with zeros.\n"},
    {"restore", "NAME FILE", "write backup piece NAME to FILE",
     "Writes the backup piece NAME to FILE: whole blocks, or the first --size bytes.\n"
     "A piece is restored with the block size it was backed up with. FILE is\n"
     "removed again when the restore fails.\n"},
    {"list", "NAME...", "tell for each piece whether it is found",
     "Prints one line per piece: \"NAME: found (LABEL)\" or \"NAME: not found\".\n"},
    {"remove", "NAME...", "remove backup pieces",
     "Removes the backup pieces; a piece that is not there is no failure.\n"},
    {"check", "", "the installation self-test",
     "The installation self-test, in one session: backs up generated data, finds it\n"
     "in the catalogue, restores it and compares every byte, removes it and makes\n"
     "sure it is gone. Prints each step on a line of its own as passed, FAILED\n"
     "(with the library's error code and text) or skipped, the rates of both\n"
     "transfers, and a last line saying whether this installation can be used.\n"},
};

// Help text for one option; parseOptions recognises the options by its own comparisons.
struct OptionHelp {
    const char* name;
    const char* argument;
    const char* text;
    const char* commands;  // the commands it applies to, blank-separated
};

// The defaults quoted here repeat the initial values in HostOptions and have to be changed
// together with them. The command lists only decide which help shows an option; the parser accepts
// each option with whichever command follows.
const OptionHelp kOptions[] = {
    {"--library", "PATH", "SBT library to load (default " VQK_HOST_DEFAULT_LIBRARY ")",
     "backup restore list remove check"},
    {"--block-size", "N", "transfer block size in bytes (default 262144)", "backup restore check"},
    {"--size", "N", "keep the first N bytes and stop reading", "restore"},
    {"--progress-ms", "N", "progress line on standard error for transfers over N ms (default 1000)",
     "backup restore"},
    {"--check-size", "N", "bytes of generated data to back up (default 8388608)", "check"},
    {"--trace", "FILE", "trace file given to sbtinit", "backup restore list remove check"},
    {"--trace-level", "N", "trace level given to sbtinit2 (0, 1 or 2)", "backup restore list remove check"},
};

const char kExitStatus[] =
    "Exit status: 0 done (check: every step passed), 1 bad command line,\n"
    "2 failure (the library's error code and text are printed).\n";

// Blanks are put around both the list and the name so that only whole words match: "store" is not
// found in "restore".
bool appliesTo(const OptionHelp& option, const std::string& command) {
    const std::string list = std::string(" ") + option.commands + " ";
    return list.find(" " + command + " ") != std::string::npos;
}

void printOption(std::ostream& out, const OptionHelp& option) {
    std::string head = std::string(option.name) + " " + option.argument;
    // Pads the head to 19 characters so that the texts line up; a longer head still gets one blank
    // after it. "--library PATH" has 14 characters and is followed by 5 blanks.
    head.resize(std::max<std::size_t>(head.size() + 1, 19), ' ');
    out << "  " << head << option.text << "\n";
}

void printHelp(std::ostream& out, const char* program) {
    out << "Usage: " << program << " [options] COMMAND [arguments]\n"
        << "Drives the SBT library the way the database does, one session per run. The\n"
        << "environment variable CONNECT_INFO names the session's configuration file.\n\n"
        << "Commands:\n";
    for (const CommandHelp& command : kCommands) {
        std::string head = std::string(command.name) + " " + command.arguments;
        // The same width as in printOption, which keeps both tables in line.
        head.resize(std::max<std::size_t>(head.size() + 1, 19), ' ');
        out << "  " << head << command.summary << "\n";
    }
    out << "\nOptions:\n";
    for (const OptionHelp& option : kOptions)
        printOption(out, option);
    out << "\n" << kExitStatus << "'" << program << " COMMAND --help' describes one command.\n";
}

void printCommandHelp(std::ostream& out, const char* program, const CommandHelp& command) {
    // The blank before the arguments is left out for a command that has none, such as check.
    out << "Usage: " << program << " [options] " << command.name
        << (*command.arguments ? " " : "") << command.arguments << "\n"
        << command.description << "\nOptions:\n";
    for (const OptionHelp& option : kOptions) {
        if (appliesTo(option, command.name))
            printOption(out, option);
    }
    out << "\n" << kExitStatus;
}

// Returns a pointer into the constant table, valid for the whole run and not to be freed, or null
// for an unknown name.
const CommandHelp* findCommand(const std::string& name) {
    for (const CommandHelp& command : kCommands) {
        if (name == command.name)
            return &command;
    }
    return nullptr;
}

// For a bad command line, hence on standard error; help that was asked for goes to standard
// output.
void usage(const char* program) {
    std::cerr << "Usage: " << program << " [options] COMMAND [arguments]\n"
              << "Commands: backup FILE NAME, restore NAME FILE, list NAME..., remove NAME..., check\n"
              << "'" << program << " --help' lists the commands and options.\n";
}

// A whole decimal number in [minimum, maximum], or false.
bool parseNumber(const std::string& text, std::uint64_t minimum, std::uint64_t maximum, std::uint64_t& value) {
    // Checked before the conversion because strtoull would accept leading blanks and signs,
    // turning "-1" into a huge number. Nineteen digits are at most 9999999999999999999, which
    // still fits into 64 bits, so the conversion cannot overflow.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19)
        return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    // The value has been stored even when it is out of range; callers use it only after a true
    // result.
    return value >= minimum && value <= maximum;
}

// Parses the options; leaves the command and its arguments in `rest`.
bool parseOptions(int argc, char** argv, HostOptions& options, std::vector<std::string>& rest) {
    options.libraryPath = VQK_HOST_DEFAULT_LIBRARY;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string option = argv[i];
        // The first word without two dashes is the command. Whatever follows it is an argument, so
        // options have to come before the command.
        if (option.compare(0, 2, "--") != 0)
            break;
        // Each option takes a value, so one that ends the command line is an error.
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        std::uint64_t number = 0;
        // The numeric branches test name and value together. A known option with a bad number
        // therefore matches no branch and is refused at the end of the chain like an unknown one.
        if (option == "--library") {
            options.libraryPath = value;
        } else if (option == "--trace") {
            options.traceFile = value;
        } else if (option == "--trace-level" && parseNumber(value, 0, ~0ull >> 1, number)) {
            options.traceLevel = number;
        } else if (option == "--block-size" && parseNumber(value, 1, 0x7FFFFFFF, number)) {
            // Zero is refused by the range, which matters to runCheck: it divides by the block
            // size.
            options.blockSize = number;
        } else if (option == "--size" && parseNumber(value, 0, ~0ull >> 1, number)) {
            // The upper bound, 9223372036854775807, is the largest std::int64_t, so the cast
            // cannot turn negative and -1 keeps its meaning of no size given.
            options.restoreSize = static_cast<std::int64_t>(number);
        } else if (option == "--progress-ms" && parseNumber(value, 0, 86400000, number)) {
            options.progressIntervalMs = static_cast<std::int64_t>(number);
        } else if (option == "--check-size" && parseNumber(value, 0, 1ull << 40, number)) {
            options.checkSize = number;
        } else {
            return false;
        }
    }
    // When the options used up the command line, this leaves nothing and the result is false.
    rest.assign(argv + i, argv + argc);
    return !rest.empty();
}

// Needs at least one element, which parseOptions guarantees when it returns true. The counts
// include the command itself, so 3 means two arguments.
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

// "--help" alone, or right after a command as its only argument.
bool helpAsked(int argc, char** argv, const CommandHelp*& command) {
    // A true result with a null command asks for the general help.
    command = nullptr;
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0)
        return true;
    if (argc == 3 && std::strcmp(argv[2], "--help") == 0) {
        command = findCommand(argv[1]);
        // An unknown command before --help is not help; main goes on to parse it and ends with the
        // usage text and status 1.
        return command != nullptr;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const CommandHelp* helpCommand = nullptr;
    // Has to come before parseOptions, which would refuse a lone --help as an option without a
    // value.
    if (helpAsked(argc, argv, helpCommand)) {
        if (helpCommand)
            printCommandHelp(std::cout, argv[0], *helpCommand);
        else
            printHelp(std::cout, argv[0]);
        return 0;
    }
    HostOptions options;
    std::vector<std::string> rest;
    // The order matters: validArguments reads the first word, which exists only if parsing
    // succeeded.
    if (!parseOptions(argc, argv, options, rest) || !validArguments(rest)) {
        usage(argv[0]);
        return 1;
    }
    const std::string command = rest[0];
    const std::vector<std::string> names(rest.begin() + 1, rest.end());
    try {
        // Decided before a session is made, because the self-test loads the library and opens its
        // session as steps of its own.
        if (command == "check")
            return runCheck(options, std::cout) ? 0 : 2;
        // Created inside the try block so that a library that fails to load also ends with a
        // message and status 2.
        CSbtHostSession session(options.libraryPath, options.traceFile, options.traceLevel);
        session.open();
        // validArguments has let through only known commands, so the last branch can only be
        // remove.
        if (command == "backup")
            runBackup(session, options, rest[1], rest[2]);
        else if (command == "restore")
            runRestore(session, options, rest[1], rest[2]);
        else if (command == "list")
            runList(session, names);
        else
            runRemove(session, names);
        // Reached only when the command succeeded. An error raised while ending the session still
        // makes the run fail with status 2.
        session.end();
    } catch (const std::exception& e) {
        std::cerr << "vqk_host: " << e.what() << std::endl;
        return 2;
    }
    return 0;
}
