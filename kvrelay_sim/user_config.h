// Users, passwords and backup sets of the KV-Relay stand-in, read from a small
// text file. Immutable once loaded, so any thread may read it; it never
// reveals a password.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kvrelay {

struct CBackupSet {
    std::int32_t m_nId = 0;
    std::string m_sName;
};

// File format, one statement a line; '#' starts a comment line; tokens are
// separated by blanks and may be double-quoted to hold blanks:
//   user <name> <password>
//   set <id> <name>
//   grant <user> <set id> [<set id> ...]
class CUserConfig {
public:
    // Throws std::runtime_error naming the source and line of the first fault.
    static CUserConfig parse(const std::string& text, const std::string& source);
    static CUserConfig load(const std::string& path);

    // Empty when the user may log on; otherwise why not.
    std::string logonRefusal(const std::string& user, const std::string& password) const;
    // Sets granted to the user, in ascending id order.
    std::vector<CBackupSet> setsOf(const std::string& user) const;
    bool mayUse(const std::string& user, std::int32_t setId) const;

private:
    std::map<std::string, std::string> m_mPasswords;
    std::map<std::int32_t, std::string> m_mSetNames;
    std::map<std::string, std::set<std::int32_t>> m_mGrants;
};

}  // namespace kvrelay
