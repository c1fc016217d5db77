// Session part of the commander: log-on, backup-set choice, keep-alive,
// release, error text and trace lines. Transfers live in
// sbtcommander_transfer.cpp, the catalogue in sbtcommander_catalogue.cpp.
#include "session/sbtcommander.h"

#include "tracing.h"

#include <sstream>
#include <utility>

#include <strings.h>

using hessiancln::_tag_sbt_set_info;

sbtcommander::sbtcommander(dispatcher_factory_t dispatcherFactory, const CSessionOptions& options)
    : m_dispatcherFactory(std::move(dispatcherFactory)),
      m_sRefusedLogOnPrefix(options.refusedLogOnPrefix),
      m_trace(options.traceNames == CSessionOptions::TraceNames::Commander),
      m_backup(m_trace) {}

// With no log-on tried there is no transport yet, so m_pDispatcher may be null at the end; the
// resets before it do nothing on empty pointers.
sbtcommander::~sbtcommander() {
    m_pPrivateApi.reset();
    m_currentBuffer = CTransferBufferPool::CBuffer();
    m_lSets.clear();
    // A restore still reading holds its own reference to the channel, so it is closed before the
    // reset below; otherwise that reset would not be the last release.
    m_restore.close();
    m_pRestoreChannel.reset();
    m_pBackupChannel.reset();
    m_pAccess.reset();
    // Stop the connections while the streams their completions use still
    // exist: any call still outstanding fails here, not after destruction.
    if (m_pDispatcher)
        m_pDispatcher->closeConnection();
}

// Clears the block size and the two restore flags and nothing else: the current buffer, the
// channels and the backup piece's name stay as they are.
void sbtcommander::resetTransferState() {
    m_nTransferBlockSize = 0;
    m_bRestoreClosed = false;
    m_bRestoreActive = false;
}

// The steps depend on each other: Access makes the entry object and sets the trace target,
// setdispatcher needs both, and sbtconnect needs the transport installed on the entry object. Only
// a refused sbtconnect answers false; what the other steps raise passes through to the caller.
bool sbtcommander::SbtProxyinitialize(std::int64_t traceLevel, const std::string& traceFile,
                                      const std::string& privateApiUrl, const std::string& connectUrl,
                                      const std::string& clientVersion, const std::string& user,
                                      const SecretBytes& password, ILogOnListener* listener) {
    resetTransferState();
    trace("sbtcommander::SbtProxyinitialize");
    Access(traceLevel, traceFile, privateApiUrl);
    setdispatcher();
    if (!sbtconnect(connectUrl, clientVersion, user, password, listener))
        return false;
    if (listener)
        listener->listingSets();
    sbtgetavailablesets();
    trace("sbtcommander::Connect Success Return TRUE");
    return true;
}

void sbtcommander::Access(std::int64_t traceLevel, const std::string& traceFile, const std::string& privateApiUrl) {
    setTraceTarget(traceLevel, traceFile);
    m_sPrivateApiUrl = privateApiUrl;
    // An existing entry object is kept, even when the address changed.
    if (!m_pPrivateApi)
        m_pPrivateApi.reset(new hessiancln::PrivateAPIAccess(static_cast<unsigned long>(traceLevel),
                                                             traceFile.c_str(), m_sPrivateApiUrl.c_str(), true));
}

// The next log-on's Access finds the pointer empty and makes a new entry object, then for the
// address given to that log-on.
void sbtcommander::releaseEntryObject() { m_pPrivateApi.reset(); }

// Must follow Access, since m_pPrivateApi is used without a null check and the trace level and
// file are read back from m_trace. Each call asks the factory for a new transport, which is how
// changed TLS and timeout settings come into force.
void sbtcommander::setdispatcher() {
    CDispatcherSettings settings;
    settings.traceLevel = m_trace.level();
    settings.traceFile = m_trace.file();
    settings.tls = m_tls;
    settings.transport = m_transport;
    m_pDispatcher = m_dispatcherFactory(settings);
    m_pPrivateApi->setDispatcher(m_pDispatcher);
    // Any transport the entry object makes for itself checks the KV-Relay
    // alike.
    m_pPrivateApi->setTlsSettings(m_tls);
}

bool sbtcommander::sbtconnect(const std::string& connectUrl, const std::string& clientVersion,
                              const std::string& user, const SecretBytes& password, ILogOnListener* listener) {
    // Called outside the try, so an exception from the listener leaves the log-on as it is and is
    // not turned into a refusal with the prefix.
    if (listener)
        listener->connecting();
    try {
        m_pAccess = m_pPrivateApi->sbt_connect(connectUrl, clientVersion, user, password);
    } catch (const std::exception& e) {
        if (listener)
            listener->connectRefused(e.what());
        const std::string message = m_sRefusedLogOnPrefix + e.what();
        // A refusal gives two trace lines: this bare text, and the same text behind
        // "sbtcommander::setErrorMsg: " from the next call.
        trace(message);
        setErrorMsg(message);
        return false;
    }
    return true;
}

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
    // strcasecmp answers 0 for equal names, so with "Daily" requested a set "daily" gives false
    // and stays, while "Weekly" gives true and is removed.
    return ::strcasecmp(set.name.c_str(), name.c_str()) != 0;
}

}  // namespace

// Narrows m_lSets itself, not a copy: a later choice can pick only from what is left here until
// another log-on lists the sets again.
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
    // With exactly one set neither branch wrote anything, so the empty text stored here is what
    // clears an earlier error.
    setErrorMsg(message.str());
    return m_lSets.size() == 1;
}

bool sbtcommander::SbtListEraseAndCheckErrors(const char* setName, const std::string& configFilePath) {
    if (setName)
        sbtlisterase(setName);
    if (!sbtchecklistforerrors(configFilePath))
        return false;
    // front() is valid because the check above passes only with one set left. The id selects the
    // set in the catalogue calls, and the name is kept in the KV-Relay's spelling instead of the
    // caller's. A failed choice leaves both fields unchanged.
    m_nSetId = m_lSets.front().id;
    m_sSetName = m_lSets.front().name;
    return true;
}

std::string sbtcommander::sbtgetsetname() const { return m_sSetName; }

void sbtcommander::setTlsSettings(std::string caFile, bool verifyCertificate) {
    m_tls.m_sCaFile = std::move(caFile);
    m_tls.m_bVerifyPeer = verifyCertificate;
}

void sbtcommander::setReplyTimeout(std::uint32_t replyTimeoutSeconds) {
    m_transport.m_nReplyTimeoutSeconds = replyTimeoutSeconds;
}

void sbtcommander::setTraceTarget(std::int64_t traceLevel, const std::string& traceFile) {
    m_trace.setTarget(traceLevel, traceFile);
}

// The trace line is written for an empty message too, so a cleared error text shows in the trace
// as the bare prefix.
void sbtcommander::setErrorMsg(const std::string& message) {
    m_sLastError = message;
    trace("sbtcommander::setErrorMsg: " + message);
}

std::string sbtcommander::getLastErrorMsg() const { return m_sLastError; }

void sbtcommander::trace(const std::string& text) { m_trace.line(text); }

void sbtcommander::traceFailure(const std::string& text) { m_trace.failure(text); }

void sbtcommander::keepAlive() {
    // Every idle ping shows at the parameter level, also with nothing to
    // ping, so a quiet session can be told from a stuck request loop.
    if (TRACE_PARAM_VALUES(static_cast<std::uint64_t>(m_trace.level())))
        trace("sbtcommander::keepAlive");
    if (m_pBackupChannel) {
        trace("sbtcommander::keepAlive: Backup Channel");
        // A ping that raises leaves the method here, and the checks below are not reached.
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

void sbtcommander::sbtresetchannel(int kind) {
    // Dropping the last reference releases the remote object.
    switch (kind) {
    case 1:
        m_pBackupChannel.reset();
        break;
    case 2:
        // A restore still reading holds the channel too; stop it first.
        m_restore.close();
        m_pRestoreChannel.reset();
        break;
    case 3:
        m_pAccess.reset();
        break;
    default:
        break;
    }
}

// The channels go before the session object they belong to. Resetting an empty pointer does
// nothing, so the call may be repeated. The entry object, the transport and the chosen set stay,
// but catalogue calls answer false until another log-on.
bool sbtcommander::SbtEnd() {
    sbtresetchannel(1);
    sbtresetchannel(2);
    sbtresetchannel(3);
    return true;
}
