// Restore-only source of backup pieces kept as plain files in one directory:
// reads pieces block by block, lists and deletes them. Never writes a piece
// and never touches a path outside its directory (hostile names are refused).
// The call processor uses it as the session of disk-source mode.
#pragma once

#include "catalogue_result.h"
#include "session_operations.h"

#include <filesystem>

#include <cstdint>
#include <fstream>
#include <list>
#include <set>
#include <string>

class CDiskCallProcessor : public ISessionOperations {
public:
    // How the catalogue describes a piece found here.
    static constexpr CCatalogueResult::Share kCatalogueShare = CCatalogueResult::Share::Multiple;
    static constexpr const char* kCatalogueLabel = "On-Disk Data";

    // Throws process_exception when the path is not a directory.
    explicit CDiskCallProcessor(const char* directory);
    CDiskCallProcessor(const CDiskCallProcessor&) = delete;
    CDiskCallProcessor& operator=(const CDiskCallProcessor&) = delete;

    // Opens the piece for reading, closing any piece still open.
    void start_reading(const std::string& fileName, std::uint64_t blockSize);
    // Fills the whole block: piece data, then zero bytes once it is exhausted.
    // There is no end of data; always returns true.
    bool read_more(void* buffer);
    void close();
    // Deletes the piece if it is a regular file; anything else is left alone.
    void remove(const std::string& fileName);

    // The session operations. Every failure is raised; a backup is refused
    // with "Disk source interface does not support data backup".
    bool end() override;
    bool startBackup(const std::string& fileName, std::int64_t blockSize, std::int64_t maxSize) override;
    bool write(const void* block, std::int64_t count) override;
    bool startRestore(const std::string& fileName, std::int64_t blockSize) override;
    // Always a whole block (read_more): the block size.
    std::int64_t read(void* block, std::int64_t capacity) override;
    bool close(bool abort) override;
    // A piece is found when its name is safe and names a regular file.
    bool getFilesInfo(const std::set<std::string>& fileNames, std::list<std::string>& found,
                      std::list<std::string>& missing) override;
    // Every name is checked before the first file is deleted.
    bool removeFiles(const std::set<std::string>& fileNames) override;
    std::string lastError() override { return std::string(); }

    // A piece name is usable when it is relative and has no ".." component.
    static bool isSafePieceName(const std::string& fileName);
    // Throws process_exception "Invalid backup piece name '...'" for an unsafe name.
    static void checkPieceName(const std::string& fileName);

private:
    std::filesystem::path piecePath(const std::string& fileName) const;

    std::filesystem::path m_directory;
    bool m_bOpen = false;
    std::ifstream m_piece;
    std::uint64_t m_nBlockSize = 0;
};
