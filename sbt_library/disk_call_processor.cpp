/*
 * Serves backup pieces from a directory as blocks of one fixed size through a single shared input
 * stream. The session operations are thin wrappers: startRestore leads to start_reading, which
 * sets the block size that read and read_more then rely on, while close and end release the
 * stream. Names are checked before they are joined to the directory, and failures surface as
 * exceptions rather than as false results.
 */
#include "disk_call_processor.h"

#include "process_exception.h"

#include <filesystem>

#include <cstring>

CDiskCallProcessor::CDiskCallProcessor(const char* directory) : m_directory(directory) {
    // Only badbit throws: a read error is raised instead of passing for the end of the piece,
    // while the eof and fail bits of a short last read stay silent, as read_more expects.
    m_piece.exceptions(std::ios::badbit);
    if (!std::filesystem::is_directory(m_directory))
        throw process_exception() << "Path '" << m_directory.string() << "' is not a directory ";
}

bool CDiskCallProcessor::isSafePieceName(const std::string& fileName) {
    const std::filesystem::path name(fileName);
    // Joining a rooted name with operator/ would discard the directory. Components are compared
    // whole, so "a..b" passes, while "sub/.." is refused although it stays inside.
    if (name.has_root_directory() || name.has_root_name())
        return false;
    for (const auto& component : name) {
        if (component == "..")
            return false;
    }
    return true;
}

void CDiskCallProcessor::checkPieceName(const std::string& fileName) {
    if (!isSafePieceName(fileName))
        throw process_exception() << "Invalid backup piece name '" << fileName << "'";
}

std::filesystem::path CDiskCallProcessor::piecePath(const std::string& fileName) const {
    return m_directory / fileName;
}

void CDiskCallProcessor::start_reading(const std::string& fileName, std::uint64_t blockSize) {
    checkPieceName(fileName);
    const std::filesystem::path path = piecePath(fileName);
    m_nBlockSize = blockSize;
    if (m_bOpen)
        close();
    m_piece.open(path.string(), std::ios::in | std::ios::binary);
    // Set before the open is tested, so that after a failed open the next start_reading still runs
    // close, which clears the stream's error bits.
    m_bOpen = true;
    if (!m_piece.is_open())
        throw process_exception() << "Failed to open '" << path.string() << "'";
}

bool CDiskCallProcessor::read_more(void* buffer) {
    char* block = static_cast<char*>(buffer);
    std::uint64_t filled = 0;
    while (filled < m_nBlockSize && m_piece.is_open() && m_piece.good()) {
        m_piece.read(block + filled, static_cast<std::streamsize>(m_nBlockSize - filled));
        const std::streamsize got = m_piece.gcount();
        if (got <= 0)
            break;
        filled += static_cast<std::uint64_t>(got);
    }
    // The buffer must hold m_nBlockSize bytes. With 4096-byte blocks a 10000-byte piece ends in a
    // block of 1808 data bytes and 2288 zeros; later calls skip the loop and zero the whole block.
    std::memset(block + filled, 0, m_nBlockSize - filled);
    return true;
}

void CDiskCallProcessor::close() {
    if (m_piece.is_open())
        m_piece.close();
    m_piece.clear();
    m_bOpen = false;
}

void CDiskCallProcessor::remove(const std::string& fileName) {
    checkPieceName(fileName);
    const std::filesystem::path path = piecePath(fileName);
    if (std::filesystem::is_regular_file(path))
        std::filesystem::remove(path);
}

bool CDiskCallProcessor::end() {
    close();
    return true;
}

bool CDiskCallProcessor::startBackup(const std::string&, std::int64_t, std::int64_t) {
    throw process_exception("Disk source interface does not support data backup");
}

bool CDiskCallProcessor::write(const void*, std::int64_t) {
    throw process_exception("Disk source interface does not support data backup");
}

bool CDiskCallProcessor::startRestore(const std::string& fileName, std::int64_t blockSize) {
    start_reading(fileName, static_cast<std::uint64_t>(blockSize));
    return true;
}

std::int64_t CDiskCallProcessor::read(void* block, std::int64_t) {
    read_more(block);
    return static_cast<std::int64_t>(m_nBlockSize);
}

bool CDiskCallProcessor::close(bool) {
    close();
    return true;
}

bool CDiskCallProcessor::getFilesInfo(const std::set<std::string>& fileNames, std::list<std::string>& found,
                                      std::list<std::string>& missing) {
    for (const std::string& name : fileNames) {
        // An unsafe name counts as missing, not as an error, and is not looked up on disk. The set
        // is sorted, so both lists gain their names in order.
        if (isSafePieceName(name) && std::filesystem::is_regular_file(piecePath(name)))
            found.push_back(name);
        else
            missing.push_back(name);
    }
    return true;
}

bool CDiskCallProcessor::removeFiles(const std::set<std::string>& fileNames) {
    for (const std::string& name : fileNames)
        checkPieceName(name);
    for (const std::string& name : fileNames)
        remove(name);
    return true;
}
