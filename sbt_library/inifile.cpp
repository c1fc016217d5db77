/*
 * Reads "key: value" lines with ';' comments into a table of strings. read feeds the file in
 * chunks to parse, a state machine that collects raw key and value text, and storePair cleans both
 * through cleanText before storing them. has_key and get then look values up.
 */
#include "inifile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <strings.h>

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Drops leading and trailing blanks (keeping an escaped trailing blank), then
// resolves the escapes.
std::string cleanText(const std::string& text) {
    std::size_t begin = 0;
    while (begin < text.size() && isBlank(text[begin]))
        ++begin;
    std::size_t end = text.size();
    // A blank right after a backslash stays: of two blanks following "ab\" the last is dropped and
    // the first kept, giving "ab ". Testing end - 1 > begin first keeps text[end - 2] within the
    // trimmed range.
    while (end > begin && isBlank(text[end - 1]) && !(end - 1 > begin && text[end - 2] == '\\'))
        --end;
    std::string result;
    result.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        if (text[i] == '\\') {
            ++i;
            // A lone backslash at the end has nothing to escape and is dropped.
            if (i == end)
                break;
        }
        result += text[i];
    }
    return result;
}

}  // namespace

bool NoCaseLess::operator()(const std::string& left, const std::string& right) const {
    // Names differing only in case, such as "Port" and "PORT", are equivalent, as neither sorts
    // before the other.
    return ::strcasecmp(left.c_str(), right.c_str()) < 0;
}

void CIniFileReader::read(const std::string& path) {
    std::ifstream in;
    in.exceptions(std::ios::badbit);
    m_state = State::Key;
    m_sKey.clear();
    m_sValue.clear();
    // Linux refuses to read a directory; Windows opens it as an empty file or
    // refuses it like a missing one. Either way it is no configuration.
    std::error_code error;
    if (std::filesystem::is_directory(path, error))
        throw file_read_exception() << "Failed to read from '" << path << "'. O/S error: " << std::strerror(EISDIR);
    try {
        in.open(path, std::ios::in | std::ios::binary);
        // A file that cannot be opened is not an error: the call returns without adding any pairs.
        if (!in.is_open())
            return;
        char chunk[1024];
        while (in) {
            in.read(chunk, sizeof chunk);
            parse(chunk, static_cast<std::size_t>(in.gcount()));
        }
    } catch (const std::ios_base::failure&) {
        // Copied first, since building the message may change errno.
        const int error = errno;
        throw file_read_exception() << "Failed to read from '" << path << "'. O/S error: " << std::strerror(error);
    } catch (const std::exception& e) {
        throw file_read_exception() << "Failed to read from '" << path << "'. Exception: " << e.what();
    }
    // The last line may lack a line end, so its pair is stored here; a line without ':' is
    // dropped.
    if (m_state == State::Value || m_state == State::ValueEscape)
        storePair();
    m_state = State::Key;
}

// State and partial text live in members, so a line or an escape cut by a chunk boundary continues
// in the next call.
void CIniFileReader::parse(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        // Line ends win even after a backslash, so a value cannot span lines. In "\r\n" the '\r'
        // stores the pair and the '\n' finds nothing pending.
        if (c == '\n' || c == '\r') {
            if (m_state == State::Value || m_state == State::ValueEscape)
                storePair();
            m_sKey.clear();
            m_sValue.clear();
            m_state = State::Key;
            continue;
        }
        switch (m_state) {
        case State::Key:
            if (c == ':') {
                m_state = State::Value;
            } else if (c == ';') {
                m_state = State::Comment;
            } else {
                // The backslash is kept for cleanText, which needs it to spare escaped blanks.
                // "a\:b:c" gives key "a:b" and value "c".
                m_sKey += c;
                if (c == '\\')
                    m_state = State::KeyEscape;
            }
            break;
        case State::KeyEscape:
            m_sKey += c;
            m_state = State::Key;
            break;
        case State::Value:
            if (c == ';') {
                storePair();
                m_state = State::Comment;
            } else {
                m_sValue += c;
                if (c == '\\')
                    m_state = State::ValueEscape;
            }
            break;
        case State::ValueEscape:
            m_sValue += c;
            m_state = State::Value;
            break;
        case State::Comment:
            break;
        }
    }
}

void CIniFileReader::storePair() {
    // Assignment lets a later pair replace an earlier one with the same key.
    m_lValues[cleanText(m_sKey)] = cleanText(m_sValue);
    m_sKey.clear();
    m_sValue.clear();
}

bool CIniFileReader::has_key(const char* key) const {
    return m_lValues.find(key) != m_lValues.end();
}

const char* CIniFileReader::get(const char* key) const {
    auto found = m_lValues.find(key);
    if (found == m_lValues.end())
        throw file_read_exception() << "INI Key '" << key << "' could not be found";
    // The pointer refers to the stored string and holds only while that entry is unchanged.
    return found->second.c_str();
}
