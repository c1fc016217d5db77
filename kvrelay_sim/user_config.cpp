/*
 * Turns the users file into three maps and answers logon and access questions from them. load()
 * reads the whole file and passes it to parse(), which splits each line into tokens and acts on
 * the first one. A grant may only name users and sets from earlier lines, so the order of
 * statements matters. The first fault throws, so a caller never gets a half-filled configuration.
 */
#include "user_config.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kvrelay {

namespace {

// Splits a line into blank-separated tokens; "..." keeps blanks together.
std::vector<std::string> tokenize(const std::string& line, const std::string& where) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
            ++i;
            continue;
        }
        // A quote is special only at the start of a token; inside one, as in a"b, it is an
        // ordinary character. The quotes are dropped, so "bob smith" gives the single token bob
        // smith, and "" gives an empty token.
        if (line[i] == '"') {
            std::size_t end = line.find('"', i + 1);
            if (end == std::string::npos)
                throw std::runtime_error(where + ": unterminated quote");
            tokens.push_back(line.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            std::size_t end = line.find_first_of(" \t\r", i);
            if (end == std::string::npos)
                end = line.size();
            tokens.push_back(line.substr(i, end - i));
            i = end;
        }
    }
    return tokens;
}

std::int32_t toSetId(const std::string& text, const std::string& where) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    // An empty text needs its own test because *end is then '\0' as well. The end test refuses
    // "7x", errno catches values too big for long, and the range test catches 2147483648 where
    // long has 64 bits.
    if (text.empty() || *end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX)
        throw std::runtime_error(where + ": bad set id '" + text + "'");
    return static_cast<std::int32_t>(value);
}

}  // namespace

CUserConfig CUserConfig::parse(const std::string& text, const std::string& source) {
    CUserConfig config;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string where = source + " line " + std::to_string(number);
        std::vector<std::string> t = tokenize(line, where);
        // An empty first token, written "", is no blank line: its character 0 reads as '\0', and
        // it ends as an unknown statement.
        if (t.empty() || t[0][0] == '#')
            continue;
        if (t[0] == "user") {
            if (t.size() != 3)
                throw std::runtime_error(where + ": expected: user <name> <password>");
            // emplace() keeps the existing entry and reports false for a known name, so a repeated
            // user is an error and does not replace the password.
            if (!config.m_mPasswords.emplace(t[1], t[2]).second)
                throw std::runtime_error(where + ": user '" + t[1] + "' given twice");
        } else if (t[0] == "set") {
            if (t.size() != 3)
                throw std::runtime_error(where + ": expected: set <id> <name>");
            if (!config.m_mSetNames.emplace(toSetId(t[1], where), t[2]).second)
                throw std::runtime_error(where + ": set id " + t[1] + " given twice");
        } else if (t[0] == "grant") {
            if (t.size() < 3)
                throw std::runtime_error(where + ": expected: grant <user> <set id> ...");
            if (!config.m_mPasswords.count(t[1]))
                throw std::runtime_error(where + ": unknown user '" + t[1] + "'");
            for (std::size_t k = 2; k < t.size(); ++k) {
                std::int32_t id = toSetId(t[k], where);
                // Guarantees that each granted id has a name, which setsOf() relies on.
                if (!config.m_mSetNames.count(id))
                    throw std::runtime_error(where + ": unknown set id " + t[k]);
                // Several grant lines for one user add up, and an id granted twice counts once.
                config.m_mGrants[t[1]].insert(id);
            }
        } else {
            throw std::runtime_error(where + ": unknown statement '" + t[0] + "'");
        }
    }
    return config;
}

CUserConfig CUserConfig::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read users file '" + path + "'");
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str(), path);
}

std::string CUserConfig::logonRefusal(const std::string& user, const std::string& password) const {
    auto it = m_mPasswords.find(user);
    if (it == m_mPasswords.end())
        return "Logon refused: unknown user '" + user + "'";
    if (it->second != password)
        return "Logon refused: wrong password for user '" + user + "'";
    return std::string();
}

std::vector<CBackupSet> CUserConfig::setsOf(const std::string& user) const {
    std::vector<CBackupSet> sets;
    auto it = m_mGrants.find(user);
    if (it == m_mGrants.end())
        return sets;
    // The std::set yields the ids in ascending order. at() finds each one because parse() checked
    // it.
    for (std::int32_t id : it->second)
        sets.push_back(CBackupSet{id, m_mSetNames.at(id)});
    return sets;
}

bool CUserConfig::mayUse(const std::string& user, std::int32_t setId) const {
    auto it = m_mGrants.find(user);
    // A user without grants and an unknown user both get false; find() adds no entry, as
    // operator[] would.
    return it != m_mGrants.end() && it->second.count(setId) != 0;
}

}  // namespace kvrelay
