#include "disk_call_processor.h"

#include "process_exception.h"

#include <filesystem>

#include <cstring>
#include <vector>

namespace {

std::uint64_t g_diskMethodStream = 1;   // const_SBTBFINFO_METHOD_STREAM
std::uint64_t g_diskShareMultiple = 2;  // const_SBTBFINFO_SHARE_MULTIPLE
std::uint64_t g_diskOrderRandom = 2;    // const_SBTBFINFO_ORDER_RANDOM
char g_diskLabel[] = "On-Disk Data";

}  // namespace

CDiskCallProcessor::CDiskCallProcessor(const char* directory) : m_directory(directory) {
    m_piece.exceptions(std::ios::badbit);
    if (!std::filesystem::is_directory(m_directory))
        throw process_exception() << "Path '" << m_directory.string() << "' is not a directory ";
}

bool CDiskCallProcessor::isSafePieceName(const std::string& fileName) {
    const std::filesystem::path name(fileName);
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

const char* CDiskCallProcessor::rememberName(const std::string& name) {
    m_lRememberedNames.push_back(name);
    return m_lRememberedNames.back().c_str();
}

sbtbfinfo* CDiskCallProcessor::get_files_info(const std::set<std::string>& fileNames) {
    std::vector<std::string> found;
    std::vector<std::string> missing;
    for (const std::string& name : fileNames) {
        if (isSafePieceName(name) && std::filesystem::is_regular_file(piecePath(name)))
            found.push_back(name);
        else
            missing.push_back(name);
    }

    m_pCatalogue.reset();
    m_lRememberedNames.clear();
    const std::size_t count = 1 + 5 * found.size() + 2 * missing.size();
    m_pCatalogue.reset(new sbtbfinfo[count]);
    sbtbfinfo* item = m_pCatalogue.get();
    auto put = [&item](std::uint64_t code, const void* value) {
        item->code = code;
        item->value = const_cast<void*>(value);
        ++item;
    };
    for (const std::string& name : found) {
        put(SBT_BFINFO_NAME, rememberName(name));
        put(SBT_BFINFO_METHOD, &g_diskMethodStream);
        put(SBT_BFINFO_SHARE, &g_diskShareMultiple);
        put(SBT_BFINFO_ORDER, &g_diskOrderRandom);
        put(SBT_BFINFO_LABEL, g_diskLabel);
    }
    for (const std::string& name : missing) {
        put(SBT_BFINFO_NAME, rememberName(name));
        put(SBT_BFINFO_NOT_FOUND, nullptr);
    }
    put(SBT_BFINFO_END, nullptr);
    return m_pCatalogue.get();
}
