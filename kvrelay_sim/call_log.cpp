/*
 * Appends call lines to a file under a lock and escapes text so that it fits on one line.
 */
#include "call_log.h"

#include <cstdio>
#include <stdexcept>

namespace kvrelay {

CCallLog::CCallLog(const std::string& path) : m_bEnabled(!path.empty()) {
    if (!m_bEnabled)
        return;
    // Append mode keeps the lines of an earlier run.
    m_out.open(path, std::ios::app | std::ios::binary);
    if (!m_out)
        throw std::runtime_error("cannot open call log '" + path + "'");
}

void CCallLog::write(const std::string& line) {
    if (!m_bEnabled)
        return;
    // Text, line feed and flush happen under one lock, so lines from different threads cannot mix.
    CMutexLock lock(m_mtx);
    m_out << line << '\n';
    m_out.flush();
}

std::string quoteForLog(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so that byte 0xC3 prints as \xC3 and is not sign-extended to a longer number.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    out += '"';
    return out;
}

}  // namespace kvrelay
