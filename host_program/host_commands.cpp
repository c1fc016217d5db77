#include "host_commands.h"

#include "progress_line.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <unistd.h>

namespace {

// The size bound sbtbackup takes, in MiB, rounded up; at least 1.
std::uint64_t mebibytesFor(std::uint64_t bytes) { return bytes == 0 ? 1 : (bytes + (1u << 20) - 1) >> 20; }

}  // namespace

void runBackup(CSbtHostSession& session, const HostOptions& options, const std::string& file, const std::string& name) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in)
        throw host_error("Cannot open '" + file + "'");
    const std::uint64_t size = static_cast<std::uint64_t>(in.tellg());
    in.seekg(0);
    CProgressLine progress(std::cerr, "backup " + name, options.progressIntervalMs);
    const std::uint64_t blocks =
        session.backup(name, options.blockSize, mebibytesFor(size), [&](char* block, std::size_t capacity) {
            in.read(block, static_cast<std::streamsize>(capacity));
            const std::size_t filled = static_cast<std::size_t>(in.gcount());
            if (filled < capacity && !in.eof())
                throw host_error("Cannot read '" + file + "'");
            progress.add(filled);
            return filled;
        });
    progress.finish();
    if (progress.bytes() != size)
        throw host_error("'" + file + "' changed while it was backed up");
    std::cout << "backup " << name << ": " << blocks << " blocks of " << options.blockSize << " bytes, " << size
              << " bytes read from " << file << std::endl;
}

void runRestore(CSbtHostSession& session, const HostOptions& options, const std::string& name, const std::string& file) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out)
        throw host_error("Cannot create '" + file + "'");
    std::uint64_t written = 0;
    const bool bounded = options.restoreSize >= 0;
    const std::uint64_t limit = bounded ? static_cast<std::uint64_t>(options.restoreSize) : 0;
    CProgressLine progress(std::cerr, "restore " + name, options.progressIntervalMs);
    try {
        if (!bounded || limit > 0) {
            const std::uint64_t blocks =
                session.restore(name, options.blockSize, [&](const char* block, std::size_t size) {
                    progress.add(size);
                    std::size_t keep = size;
                    if (bounded && limit - written < keep)
                        keep = static_cast<std::size_t>(limit - written);
                    out.write(block, static_cast<std::streamsize>(keep));
                    if (!out)
                        throw host_error("Cannot write '" + file + "'");
                    written += keep;
                    return !bounded || written < limit;
                });
            progress.finish();
            std::cout << "restore " << name << ": " << blocks << " blocks of " << options.blockSize << " bytes";
        } else {
            std::cout << "restore " << name << ": nothing requested";
        }
        out.close();
        if (!out)
            throw host_error("Cannot write '" + file + "'");
    } catch (...) {
        out.close();
        std::remove(file.c_str());
        throw;
    }
    std::cout << ", " << written << " bytes written to " << file << std::endl;
}

void runList(CSbtHostSession& session, const std::vector<std::string>& names) {
    for (const PieceInfo& piece : session.list(names)) {
        if (piece.found)
            std::cout << piece.name << ": found (" << piece.label << ")" << std::endl;
        else
            std::cout << piece.name << ": not found" << std::endl;
    }
}

void runRemove(CSbtHostSession& session, const std::vector<std::string>& names) {
    session.remove(names);
    for (const std::string& name : names)
        std::cout << "removed " << name << std::endl;
}

namespace {

// Deterministic data for the self-test, different in every block.
std::string checkData(std::uint64_t size) {
    std::string data(size, '\0');
    std::uint32_t state = 0x5eed1234u;
    for (char& c : data) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return data;
}

// Runs one step of the self-test and prints its verdict; true when it passed.
template <typename Step>
bool checkStep(const std::string& title, Step step) {
    std::cout << "check: " << title << ": " << std::flush;
    try {
        step();
    } catch (const std::exception& e) {
        std::cout << "FAILED - " << e.what() << std::endl;
        return false;
    }
    std::cout << "passed" << std::endl;
    return true;
}

// The piece's listing; raises when it is not as expected.
void expectListed(CSbtHostSession& session, const std::string& name, bool found) {
    const std::vector<PieceInfo> pieces = session.list({name});
    if (pieces.size() != 1 || pieces[0].name != name)
        throw host_error("the catalogue answered " + std::to_string(pieces.size()) + " entries for '" + name + "'");
    if (pieces[0].found != found)
        throw host_error(found ? "'" + name + "' is not in the catalogue" : "'" + name + "' is still in the catalogue");
}

}  // namespace

bool runCheck(CSbtHostSession& session, const HostOptions& options) {
    const std::string name = "vqk_check_" + std::to_string(::getpid()) + "_" +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
    const std::string data = checkData(options.checkSize);
    const std::size_t blockSize = static_cast<std::size_t>(options.blockSize);
    std::cout << "check: piece " << name << ", " << data.size() << " bytes in blocks of " << blockSize << std::endl;

    bool backedUp = checkStep("backup", [&] {
        std::size_t at = 0;
        session.backup(name, blockSize, mebibytesFor(data.size()), [&](char* block, std::size_t capacity) {
            const std::size_t filled = std::min(capacity, data.size() - at);
            std::copy(data.data() + at, data.data() + at + filled, block);
            at += filled;
            return filled;
        });
    });
    bool passed = backedUp;
    passed &= checkStep("catalogue lists the piece", [&] { expectListed(session, name, true); });
    passed &= checkStep("restore and compare every byte", [&] {
        std::uint64_t at = 0;
        std::uint64_t differing = 0;
        session.restore(name, blockSize, [&](const char* block, std::size_t size) {
            for (std::size_t i = 0; i < size; ++i, ++at) {
                const char expected = at < data.size() ? data[at] : '\0';
                if (block[i] != expected)
                    ++differing;
            }
            return true;
        });
        const std::uint64_t expectedSize = (data.size() + blockSize - 1) / blockSize * blockSize;
        if (at != expectedSize)
            throw host_error("restored " + std::to_string(at) + " bytes instead of " + std::to_string(expectedSize));
        if (differing != 0)
            throw host_error(std::to_string(differing) + " restored bytes differ from the backed-up data");
    });
    // Removing is tried even after a failed backup, so no half-written piece
    // is left behind.
    passed &= checkStep("remove", [&] { session.remove({name}); });
    passed &= checkStep("catalogue no longer lists the piece", [&] { expectListed(session, name, false); });
    std::cout << "check: " << (passed ? "all steps passed" : "FAILED") << std::endl;
    return passed;
}
