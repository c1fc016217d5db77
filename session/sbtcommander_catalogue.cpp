// Catalogue part of the commander: which requested pieces the selected backup
// set holds (with the piece this process started last reported as
// commit-pending until the catalogue lists it), and their removal.
#include "session/sbtcommander.h"

#include <ctime>

using hessiancln::_tag_sbt_file_info;

bool sbtcommander::SbtGetFilesInfo(std::set<std::string> names) {
    if (!m_pAccess) {
        setErrorMsg("No active backup channel");
        return false;
    }
    m_lFoundFiles.clear();
    m_lNotFoundFiles.clear();
    trace("sbtcommander::SbtGetFilesInfo: ENTER");
    const std::list<_tag_sbt_file_info> files = m_pAccess->backed_up_files(static_cast<int>(m_nSetId));

    bool backupListed = false;
    for (const _tag_sbt_file_info& file : files) {
        // Names match exactly; a second record of a name is not reported.
        if (names.erase(file.name) != 0) {
            m_lFoundFiles.push_back(file);
            trace("sbtinfo2: found file '" + file.name + "'");
        }
        if (file.name == m_sBackupName)
            backupListed = true;
    }
    if (!backupListed && !m_sBackupName.empty() && names.erase(m_sBackupName) != 0) {
        trace("sbtinfo2: Returning commit-pending info for '" + m_sBackupName + "'");
        _tag_sbt_file_info pending;
        const int now = static_cast<int>(static_cast<std::uint32_t>(std::time(nullptr)));
        pending.write_time = now;
        pending.create_time = now;
        pending.id = -1;
        pending.name = m_sBackupName;
        m_lFoundFiles.push_back(pending);
    }
    for (const std::string& name : names) {
        trace("sbtinfo2: did NOT FIND file '" + name + "'");
        m_lNotFoundFiles.push_back(name);
    }
    return true;
}

bool sbtcommander::SbtRemoveFiles(std::set<std::string> names) {
    if (!m_pAccess) {
        setErrorMsg("No connection to the KV-Relay");
        return false;
    }
    // A removal ends any transfer channel of this session.
    sbtresetchannel(1);
    sbtresetchannel(2);
    const std::list<_tag_sbt_file_info> files = m_pAccess->backed_up_files(static_cast<int>(m_nSetId));
    trace("sbtcommander::SbtRemoveFiles");
    std::list<int> ids;
    for (const _tag_sbt_file_info& file : files) {
        if (names.count(file.name) != 0) {
            trace("sbtcommander::SbtRemoveFiles '" + file.name + "'");
            ids.push_back(file.id);
        }
    }
    m_pAccess->delete_files(static_cast<int>(m_nSetId), ids);
    // A removed piece is no longer commit-pending.
    if (names.count(m_sBackupName) != 0)
        m_sBackupName.clear();
    return true;
}
