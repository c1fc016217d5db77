// Session part of the commander: log-on, backup-set choice, keep-alive,
// release, error text and trace lines. Transfers live in
// sbtcommander_transfer.cpp, the catalogue in sbtcommander_catalogue.cpp.
#include "sbtcommander.h"

#include "stream_dispatcher.h"
#include "tls_settings.h"
#include "tracing.h"

#include <log4cplus/configurator.h>
#include <log4cplus/fileappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>

#include <cstdlib>
#include <sstream>

#include <strings.h>

using hessiancln::_tag_sbt_set_info;

namespace {

// 1073741824 is 1024 * 1024 * 1024, one GiB per file; with five backups beside the live file the
// log can reach about six GiB.
const long kLogFileMaxSize = 1073741824L;
const int kLogFileBackups = 5;

}  // namespace

sbtcommander::sbtcommander() = default;

// The remote objects go first, because dropping a last reference releases the object on the other
// side and that needs a connection still open.
sbtcommander::~sbtcommander() {
    m_pPrivateApi.reset();
    std::string().swap(m_sTransferBlock);
    m_lSets.clear();
    m_pRestoreChannel.reset();
    m_pBackupChannel.reset();
    m_pAccess.reset();
    // Stop the connections while the members their completions use still
    // exist: any call still outstanding fails here, not after destruction.
    if (m_pDispatcher)
        m_pDispatcher->closeConnection();
}

// The send-failure flag, the CRC and the queued answers are left as they are; SbtStartBackup and
// SbtStartRestore clear them. The two locks are taken one after the other, never nested.
void sbtcommander::resetTransferState() {
    m_nTransferBlockSize = 0;
    {
        std::lock_guard<std::mutex> lock(m_mtxSend);
        m_nBytesSent = 0;
        m_nPendingSends = 0;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_mtxReceive);
        m_nPendingReceives = 0;
        m_bReceiveFailed = false;
    }
    m_bRestoreClosed = false;
    m_bBackupActive = false;
    m_bRestoreActive = false;
}

// The order matters: Access creates the entry object, setdispatcher gives it a transport, and
// sbtconnect calls through both. The first trace line still obeys the previous level, 0 on a new
// object. False means the log-on failed; an exception from sbtgetavailablesets passes to the
// caller with the session already open.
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

// Must run before setdispatcher and sbtconnect, which use m_pPrivateApi without a null check.
void sbtcommander::Access(std::int64_t traceLevel, const std::string& traceFile, const std::string& privateApiUrl) {
    m_nTraceLevel = traceLevel;
    m_sTraceFile = traceFile;
    m_sPrivateApiUrl = privateApiUrl;
    init_log4cplus();
    // An existing entry object is kept, even when the address changed.
    if (!m_pPrivateApi)
        m_pPrivateApi.reset(new hessiancln::PrivateAPIAccess(static_cast<unsigned long>(m_nTraceLevel),
                                                             m_sTraceFile.c_str(), m_sPrivateApiUrl.c_str(), true));
}

void sbtcommander::init_log4cplus() {
    log4cplus::initialize();
    log4cplus::BasicConfigurator basic(log4cplus::Logger::getDefaultHierarchy(), false);
    basic.configure();
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    // BasicConfigurator puts a console appender on the root logger, which would write to the
    // process's own output. Removing all appenders also drops the one from an earlier call, so a
    // second log-on does not write each line twice.
    root.removeAllAppenders();
    // Without a trace file there is nothing to append to; an appender on an
    // empty name would only report its failure on the host's error output.
    if (m_sTraceFile.empty())
        return;
    // The last two arguments flush after each event and leave a missing directory uncreated.
    log4cplus::SharedAppenderPtr appender(
        new log4cplus::RollingFileAppender(m_sTraceFile, kLogFileMaxSize, kLogFileBackups, true, false));
    appender->setName("ORA-SBT");
    appender->setLayout(std::unique_ptr<log4cplus::Layout>(new log4cplus::TTCCLayout(false, true, true, true)));
    root.addAppender(appender);
}

// Reads the TLS settings now, so SbtTlsSettings has to come earlier to count. Each call builds a
// new transport and drops this object's reference to the previous one.
void sbtcommander::setdispatcher() {
    hessiancln::CTlsSettings tls;
    tls.m_sCaFile = m_sTlsCaFile;
    tls.m_bVerifyPeer = m_bTlsVerifyCertificate;
    m_pDispatcher.reset(new hessiancln::CRawStreamDispacher(true, static_cast<std::uint64_t>(m_nTraceLevel),
                                                            m_sTraceFile.c_str(), tls));
    m_pPrivateApi->setDispatcher(m_pDispatcher);
}

bool sbtcommander::sbtconnect(const std::string& connectUrl, const std::string& clientVersion,
                              const std::string& user, const std::string& password) {
    try {
        // The assignment happens only when the call returns; after an exception m_pAccess keeps
        // its earlier value.
        m_pAccess = m_pPrivateApi->sbt_connect(connectUrl, clientVersion, user, password);
    } catch (const std::exception& e) {
        const std::string message = std::string("sbtcommander::sbt_connect exception: ") + e.what();
        trace(message);
        setErrorMsg(message);
        return false;
    }
    return true;
}

// Without a session the list is emptied, so a later selection reports no match instead of using
// old sets.
void sbtcommander::sbtgetavailablesets() {
    if (!m_pAccess) {
        m_lSets.clear();
        return;
    }
    m_lSets = m_pAccess->available_sets();
    trace("sbtcommander::available_sets: " + std::to_string(m_lSets.size()));
}

namespace {

// True for a set whose name is not the requested one, letter case aside.
bool name_not_matching(const _tag_sbt_set_info& set, const std::string& name) {
    // strcasecmp gives 0 for "Daily" and "DAILY", so those two count as the same set.
    return ::strcasecmp(set.name.c_str(), name.c_str()) != 0;
}

}  // namespace

// Narrows m_lSets in place. Choosing another name afterwards finds nothing until
// sbtgetavailablesets fills the list again.
void sbtcommander::sbtlisterase(const std::string& setName) {
    m_lSets.remove_if([&setName](const _tag_sbt_set_info& set) { return name_not_matching(set, setName); });
}

bool sbtcommander::sbtchecklistforerrors(const std::string& configFilePath) {
    std::ostringstream message;
    if (m_lSets.size() > 1) {
        message << "More than one backup set matches the provided logon info:";
        for (const _tag_sbt_set_info& set : m_lSets)
            message << "\n  " << set.id << " - '" << set.name << "'";
    } else if (m_lSets.empty()) {
        message << "No backup set matches the provided logon info in '" << configFilePath << "'";
    }
    // With exactly one set the message is still empty, so success clears any earlier error text.
    setErrorMsg(message.str());
    return m_lSets.size() == 1;
}

// The id stored here is what the transfer part passes when it allocates a channel. On failure the
// earlier id and name stay.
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
    if (!TRACE_ENTRY_EXIT(static_cast<std::uint64_t>(m_nTraceLevel)))
        return;
    file_trace writer(m_sTraceFile, false);
    // The leading :: is needed because the member function trace hides the global name inside this
    // class.
    writer << text << ::trace::flush;
}

void sbtcommander::traceFailure(const std::string& text) {
    // Builds its own writer for each line, since failed_to_send can call this on the I/O thread
    // while the request loop is tracing.
    file_trace writer(m_sTraceFile, false);
    writer << text << ::trace::flush;
}

void sbtcommander::keepAlive() {
    // Every idle ping shows at the parameter level, also with nothing to
    // ping, so a quiet session can be told from a stuck request loop.
    if (TRACE_PARAM_VALUES(static_cast<std::uint64_t>(m_nTraceLevel)))
        trace("sbtcommander::keepAlive");
    // Each trace line precedes its ping, so when a ping raises or hangs the last line tells which
    // object it was. The session object gets its turn only when neither channel exists.
    if (m_pBackupChannel) {
        trace("sbtcommander::keepAlive: Backup Channel");
        m_pBackupChannel->keepAlive();
    }
    if (m_pRestoreChannel) {
        trace("sbtcommander::keepAlive: Restore Channel");
        m_pRestoreChannel->keepAlive();
    }
    if (!m_pBackupChannel && !m_pRestoreChannel && m_pAccess) {
        trace("sbtcommander::keepAlive: Client Access");
        m_pAccess->keepAlive();
    }
}

// Starting a backup calls this with 2 and starting a restore with 1, which keeps the two channels
// from existing together. Other numbers are ignored.
void sbtcommander::sbtresetchannel(int kind) {
    // Dropping the last reference releases the remote object.
    switch (kind) {
    case 1:
        m_pBackupChannel.reset();
        break;
    case 2:
        m_pRestoreChannel.reset();
        break;
    case 3:
        m_pAccess.reset();
        break;
    default:
        break;
    }
}

// Channels are released before the session object that allocated them. A repeated call finds null
// pointers and still returns true; the entry object and the dispatcher stay for another log-on.
bool sbtcommander::SbtEnd() {
    sbtresetchannel(1);
    sbtresetchannel(2);
    sbtresetchannel(3);
    return true;
}
