/*
 * Carries out single commands on a session that the caller has already opened and will end,
 * printing results to standard output and progress to standard error. Backup and restore hand the
 * session a callback that works on one block at a time. Its return value steers the transfer: the
 * number of bytes filled for a backup, whether to go on for a restore. Local file errors are
 * raised as host_error, also from inside a callback.
 */
#include "host_commands.h"

#include "progress_line.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

// Adding one less than a MiB before the shift rounds up: 1048576 bytes give 1, 1048577 give 2.
std::uint64_t mebibytesFor(std::uint64_t bytes) { return bytes == 0 ? 1 : (bytes + (1u << 20) - 1) >> 20; }

void runBackup(CSbtHostSession& session, const HostOptions& options, const std::string& file, const std::string& name) {
    // Opened at the end so that tellg gives the size, which the session needs before the first
    // block.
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
            // A short read is normal at the end of the file only.
            if (filled < capacity && !in.eof())
                throw host_error("Cannot read '" + file + "'");
            progress.add(filled);
            return filled;
        });
    progress.finish();
    // Catches a file that grew or shrank after its size was taken.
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
        // The callback can stop the transfer only after a block has arrived, so a size of 0
        // bypasses the session and leaves an empty file.
        if (!bounded || limit > 0) {
            const std::uint64_t blocks =
                session.restore(name, options.blockSize, [&](const char* block, std::size_t size) {
                    progress.add(size);
                    std::size_t keep = size;
                    // With a limit of 10000 and blocks of 4096, the callback keeps 4096, 4096 and
                    // 1808 bytes, then returns false.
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
        // Closing writes out buffered data, so the stream is tested once more before success is
        // printed.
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
    // Lines follow the order of the session's answer, which may differ from that of the arguments.
    for (const PieceInfo& piece : session.list(names)) {
        if (piece.found)
            std::cout << piece.name << ": found (" << piece.label << ")" << std::endl;
        else
            std::cout << piece.name << ": not found" << std::endl;
    }
}

void runRemove(CSbtHostSession& session, const std::vector<std::string>& names) {
    // Nothing is printed unless the whole call succeeds. A name that did not exist is then listed
    // as removed too.
    session.remove(names);
    for (const std::string& name : names)
        std::cout << "removed " << name << std::endl;
}
