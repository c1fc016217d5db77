// Restore-only source of backup pieces kept as plain files in one directory:
// reads pieces block by block, lists and deletes them. Never writes a piece
// and never touches a path outside its directory (hostile names are refused).
#pragma once

#include "sbt_api.h"

#include <filesystem>

#include <cstdint>
#include <fstream>
#include <list>
#include <memory>
#include <set>
#include <string>

class CDiskCallProcessor {
public:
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
    // The catalogue result for the names; owned by this object and valid until
    // the next call or the object's end.
    sbtbfinfo* get_files_info(const std::set<std::string>& fileNames);
    // Keeps a copy of the name; the pointer stays valid until the names are
    // cleared by the next catalogue query.
    const char* rememberName(const std::string& name);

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
    std::unique_ptr<sbtbfinfo[]> m_pCatalogue;
    // A list, so that the pointers handed out stay valid as names are added.
    std::list<std::string> m_lRememberedNames;
};
