#include "sbtcommander.h"

#include "process_exception.h"
#include "tracing.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <strings.h>

// This build of the commander opens no remote session: the logon fails with
// "No connection to the KV-Relay", so there is never a session object, a
// channel or a transfer buffer, and every operation gives the answer it gives
// while not connected.

sbtcommander::sbtcommander() = default;

sbtcommander::~sbtcommander() {
    std::free(m_pTransferBuffer);
    m_pTransferBuffer = nullptr;
}

void sbtcommander::resetTransferState() {
    m_nTransferBlockSize = 0;
    m_nBytesSent = 0;
    m_nPendingSends = 0;
    m_nPendingReceives = 0;
    m_bRestoreClosed = false;
    m_bReceiveFailed = false;
    m_bBackupActive = false;
    m_bRestoreActive = false;
}

bool sbtcommander::SbtProxyinitialize(std::int64_t traceLevel, const std::string& traceFile,
                                      const std::string& privateApiUrl, const std::string& connectUrl,
                                      const std::string& clientVersion, const std::string& user,
                                      const std::string& password) {
    resetTransferState();
    trace("sbtcommander::SbtProxyinitialize");
    Access(traceLevel, traceFile, privateApiUrl);
    setdispatcher();
    if (!sbtconnect(connectUrl, clientVersion, user, password))
        return false;
    sbtgetavailablesets();
    trace("sbtcommander::Connect Success Return TRUE");
    return true;
}

void sbtcommander::Access(std::int64_t traceLevel, const std::string& traceFile, const std::string& privateApiUrl) {
    m_nTraceLevel = traceLevel;
    m_sTraceFile = traceFile;
    m_sPrivateApiUrl = privateApiUrl;
}

void sbtcommander::setdispatcher() {
    // There is no entry object to give a dispatcher to.
}

bool sbtcommander::sbtconnect(const std::string& connectUrl, const std::string& clientVersion,
                              const std::string& user, const std::string& password) {
    try {
        openSession(connectUrl, clientVersion, user, password);
    } catch (const std::exception& e) {
        const std::string message = std::string("sbtcommander::sbt_connect exception: ") + e.what();
        trace(message);
        setErrorMsg(message);
        return false;
    }
    return true;
}

void sbtcommander::openSession(const std::string&, const std::string&, const std::string&, const std::string&) {
    throw process_exception("No connection to the KV-Relay");
}

void sbtcommander::sbtgetavailablesets() {
    // Without a session object no set is available.
    m_lSets.clear();
}

void sbtcommander::sbtlisterase(const std::string& setName) {
    m_lSets.remove_if([&setName](const sbt_set_record& set) {
        return ::strcasecmp(set.name.c_str(), setName.c_str()) != 0;
    });
}

bool sbtcommander::sbtchecklistforerrors(const std::string& configFilePath) {
    std::ostringstream message;
    bool exactlyOne = m_lSets.size() == 1;
    if (m_lSets.size() > 1) {
        message << "More than one backup set matches the provided logon info:";
        for (const sbt_set_record& set : m_lSets)
            message << "\n  " << set.id << " - '" << set.name << "'";
    } else if (m_lSets.empty()) {
        message << "No backup set matches the provided logon info in '" << configFilePath << "'";
    }
    setErrorMsg(message.str());
    return exactlyOne;
}

bool sbtcommander::SbtListEraseAndCheckErrors(std::string setName, std::string configFilePath) {
    sbtlisterase(setName);
    if (!sbtchecklistforerrors(configFilePath))
        return false;
    m_nSetId = m_lSets.front().id;
    m_sSetName = m_lSets.front().name;
    return true;
}

std::string sbtcommander::sbtgetsetname() const { return m_sSetName; }

bool sbtcommander::SbtTlsSettings(std::string caFile, bool verifyCertificate) {
    m_sTlsCaFile = std::move(caFile);
    m_bTlsVerifyCertificate = verifyCertificate;
    return true;
}

void sbtcommander::setErrorMsg(const std::string& message) {
    m_sLastError = message;
    trace("sbtcommander::setErrorMsg: " + message);
}

std::string sbtcommander::getLastErrorMsg() const { return m_sLastError; }

void sbtcommander::trace(const std::string& text) {
    if (m_nTraceLevel != 1 && m_nTraceLevel != 2)
        return;
    file_trace writer(m_sTraceFile, false);
    writer << text << ::trace::flush;
}

void sbtcommander::keepAlive() {
    // The idle ping shows in the trace at the parameter level, so a quiet
    // session can be told from a stuck request loop.
    if (m_nTraceLevel == 2)
        trace("sbtcommander::keepAlive");
    // With nothing connected there is nothing to keep alive.
}

void sbtcommander::sbtresetchannel(int kind) {
    // No channel and no session object is ever held, so there is nothing to
    // drop for any kind.
    (void)kind;
}

bool sbtcommander::SbtEnd() {
    sbtresetchannel(1);
    sbtresetchannel(2);
    sbtresetchannel(3);
    return true;
}

bool sbtcommander::SbtStartBackup(std::string pieceName, std::int64_t blockSize, std::int64_t maximumSize) {
    setErrorMsg("No connection to the KV-Relay");
    return false;
}

bool sbtcommander::SbtWriteBuff(const char* block, std::int64_t length) {
    setErrorMsg("No active backup channel");
    return false;
}

bool sbtcommander::SbtStartRestore(std::string pieceName, std::int64_t blockSize) {
    m_nTransferBlockSize = blockSize;
    setErrorMsg("No connection to the KV-Relay");
    return false;
}

std::int64_t sbtcommander::sbtreadnextblock(char* buffer) {
    if (m_pTransferBuffer == nullptr)
        return -1;
    trace("sbtcommander::sbtreadnextblock");
    setErrorMsg("No active restore channel");
    return -1;
}

bool sbtcommander::sbtclose(bool cancel) {
    trace("sbtcommander::sbtclose");
    // Neither a backup nor a restore channel exists: nothing to wait for,
    // commit or cancel.
    return true;
}

bool sbtcommander::SbtGetFilesInfo(std::set<std::string> names) {
    setErrorMsg("No active backup channel");
    return false;
}

bool sbtcommander::SbtRemoveFiles(std::set<std::string> names) {
    setErrorMsg("No connection to the KV-Relay");
    return false;
}
