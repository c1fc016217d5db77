#include "apicallprocessor.h"

#include "disk_call_processor.h"
#include "inifile.h"
#include "openssl_setup.h"
#include "password_key.h"
#include "passwordenc.h"
#include "pipe_protocol.h"
#include "process_exception.h"
#include "transfer_limits.h"
#include "tracing.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <list>
#include <utility>

namespace {

const char* const kConnectInfo = "CONNECT_INFO";
const char* const kClientVersion = "1.0";
const char* const kKeyKvRelay = "KV-Relay";
const char* const kKeyDiskSource = "Disk Source";
const char* const kKeyUser = "User";
const char* const kKeyPassword = "Password";
const char* const kKeyBackupSet = "Backup Set";
const char* const kKeyPasswordKeyFile = "Password Key File";
const char* const kKeyCaFile = "CA File";
const char* const kKeyVerifyCertificate = "Verify Certificate";
const char* const kKeyReplyTimeout = "Reply Timeout";

// Seconds the proxy's stream waits for a reply from the KV-Relay when the
// configuration does not say: media managers bound a client's read by a few
// minutes, so a stalled KV-Relay cannot hold the database's channel for ever.
constexpr std::int64_t kDefaultReplyTimeoutSeconds = 900;

// Longest label of a catalogue result, and where a longer one is cut.
constexpr std::size_t kMaxDescription = 63;
constexpr std::size_t kCutDescription = 60;

// The proxy takes a longer string for a broken pipe and ends: such a value is
// refused here, with its name, before anything is sent.
void checkPipeString(const std::string& what, std::size_t size) {
    if (size > static_cast<std::size_t>(pipe_protocol::kMaxStringBytes))
        throw process_exception() << what << " is longer than " << pipe_protocol::kMaxStringBytes << " bytes";
}

void checkPipeString(const std::string& what, const std::string& value) { checkPipeString(what, value.size()); }

}  // namespace

CApiCallProcessor::Error::Error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(m_szText, sizeof m_szText, format, args);
    va_end(args);
}

CApiCallProcessor::CApiCallProcessor(const char* traceFile, std::unique_ptr<IKvRelaySession> kvRelay)
    : m_sTraceFile(traceFile ? traceFile : ""), m_pKvRelay(std::move(kvRelay)), m_pSession(m_pKvRelay.get()) {}

CApiCallProcessor::~CApiCallProcessor() {
    // Trace failures are ignored here: a destructor must not raise.
    if (TRACE_ENTRY_EXIT(m_nTraceLevel))
        file_trace(m_sTraceFile, false) << "~CApiCallProcessor: ENTER" << trace::flush;
    m_catalogue.clear();
    m_pDiskSource.reset();
    // The proxy is stopped and reaped here, inside the destructor's entries.
    m_pKvRelay.reset();
    if (TRACE_ENTRY_EXIT(m_nTraceLevel))
        file_trace(m_sTraceFile, false) << "~CApiCallProcessor: LEAVE" << trace::flush;
}

void CApiCallProcessor::LogTrace(const std::string& text) {
    writeTraceLine(TRACE_ENTRY_EXIT(m_nTraceLevel), m_sTraceFile, true, text);
}

std::string CApiCallProcessor::makeBaseAddress(const std::string& kvRelay) {
    std::string address = kvRelay;
    if (address.find(':') == std::string::npos)
        address += ":4411";
    if (address.compare(0, 4, "http") != 0)
        address = "https://" + address;
    return address;
}

std::string CApiCallProcessor::makeSetDescription(const std::string& setName) {
    std::string description = "KV-Relay: " + setName;
    if (description.size() > kMaxDescription)
        description = description.substr(0, kCutDescription) + "...";
    return description;
}

void CApiCallProcessor::initialize() {
    LogTrace("CApiCallProcessor::initialize: ENTER");
    // Before the password is decoded and the session connects: the first
    // start of OpenSSL in this process decides that it reads no configuration.
    startOpenSsl();
    const std::string configPath = PlatformGetEnv(kConnectInfo);
    if (configPath.empty())
        throw process_exception() << "Environment variable '" << kConnectInfo << "' not defined";
    LogTrace("CApiCallProcessor::load_config: '" + configPath + "'");

    CIniFileReader config;
    config.read(configPath);
    if (config.has_key(kKeyDiskSource) && config.has_key(kKeyKvRelay))
        throw process_exception() << "Configuration file '" << configPath << "' defines both '" << kKeyDiskSource
                                  << "' and '" << kKeyKvRelay << "'. Only one of them should be defined.";
    if (config.has_key(kKeyDiskSource)) {
        // The disk source is the session from here on.
        m_pDiskSource.reset(new CDiskCallProcessor(config.get(kKeyDiskSource)));
        m_pSession = m_pDiskSource.get();
        m_catalogue.describe(CDiskCallProcessor::kCatalogueShare, CDiskCallProcessor::kCatalogueLabel);
    } else {
        initializeRemote(config, configPath);
    }
    LogTrace("CApiCallProcessor::initialize: LEAVE");
}

void CApiCallProcessor::initializeRemote(const CIniFileReader& config, const std::string& configPath) {
    for (const char* key : {kKeyKvRelay, kKeyUser, kKeyPassword}) {
        if (!config.has_key(key))
            throw process_exception() << "Key '" << key << "' not defined in file '" << configPath << "'";
    }
    readTlsSettings(config, configPath);
    readReplyTimeout(config, configPath);
    const std::string baseAddress = makeBaseAddress(config.get(kKeyKvRelay));
    const std::string privateAddress = baseAddress + "/private";
    const std::string user = config.get(kKeyUser);
    const std::string keyFile =
        config.has_key(kKeyPasswordKeyFile) ? config.get(kKeyPasswordKeyFile) : defaultPasswordKeyFile();
    // Decoded straight into the log-on record, which wipes it when it goes.
    CSessionLogon logon;
    logon.password = decodeEncryptedPassword(config.get(kKeyPassword), keyFile);
    for (const char* key : {kKeyKvRelay, kKeyUser, kKeyBackupSet, kKeyCaFile}) {
        if (config.has_key(key))
            checkPipeString("Key '" + std::string(key) + "' in file '" + configPath + "'", config.get(key));
    }
    checkPipeString("The KV-Relay address", privateAddress);
    checkPipeString("The password", logon.password.size());
    checkPipeString("The path of the configuration file", configPath);
    checkPipeString("The path of the trace file", m_sTraceFile);

    logon.traceFile = m_sTraceFile;
    logon.traceLevel = m_nTraceLevel;
    logon.privateAddress = privateAddress;
    logon.clientVersion = kClientVersion;
    logon.baseAddress = baseAddress;
    logon.user = user;
    logon.caFile = m_sCaFile;
    logon.verifyCertificate = m_bVerifyCertificate;
    logon.replyTimeoutSeconds = m_nReplyTimeoutSeconds;
    if (!m_pKvRelay)
        throw process_exception("This library has no KV-Relay session");
    m_pKvRelay->logOn(logon);
    // Where the set must be named, a missing key fails with the reader's own
    // text, after the log-on.
    const char* setName = nullptr;
    if (m_pKvRelay->needsBackupSetName() || config.has_key(kKeyBackupSet))
        setName = config.get(kKeyBackupSet);
    m_sBackupSetName = m_pKvRelay->selectSet(setName, configPath);
    m_catalogue.describe(CCatalogueResult::Share::Single, makeSetDescription(m_sBackupSetName));
}

std::string CApiCallProcessor::GetErrorMessage() {
    return m_pSession->lastError();
}

// Verification stays on unless the file says "no"; a value that is neither
// "yes" nor "no" is refused rather than guessed at.
void CApiCallProcessor::readTlsSettings(const CIniFileReader& config, const std::string& configPath) {
    m_sCaFile = config.has_key(kKeyCaFile) ? config.get(kKeyCaFile) : "";
    m_bVerifyCertificate = true;
    if (!config.has_key(kKeyVerifyCertificate))
        return;
    const char* value = config.get(kKeyVerifyCertificate);
    if (::strcasecmp(value, "no") == 0)
        m_bVerifyCertificate = false;
    else if (::strcasecmp(value, "yes") != 0)
        throw process_exception() << "Key '" << kKeyVerifyCertificate << "' in file '" << configPath
                                  << "' must be yes or no";
}

// A whole number of seconds, digits only; anything else is refused rather
// than guessed at.
void CApiCallProcessor::readReplyTimeout(const CIniFileReader& config, const std::string& configPath) {
    m_nReplyTimeoutSeconds = kDefaultReplyTimeoutSeconds;
    if (!config.has_key(kKeyReplyTimeout))
        return;
    const std::string value = config.get(kKeyReplyTimeout);
    std::int64_t seconds = value.empty() ? -1 : 0;
    for (char c : value) {
        if (c < '0' || c > '9' || seconds > pipe_protocol::kMaxReplyTimeoutSeconds) {
            seconds = -1;
            break;
        }
        seconds = seconds * 10 + (c - '0');
    }
    if (seconds < 0 || seconds > pipe_protocol::kMaxReplyTimeoutSeconds)
        throw process_exception() << "Key '" << kKeyReplyTimeout << "' in file '" << configPath
                                  << "' must be a number of seconds from 0 to "
                                  << pipe_protocol::kMaxReplyTimeoutSeconds;
    m_nReplyTimeoutSeconds = seconds;
}

void CApiCallProcessor::end() {
    LogTrace("CApiCallProcessor::end: ENTER");
    cancel_active_transfers();
    if (!m_pSession->end())
        GetErrorMessage();  // fetched so the proxy's error is consumed; the session ends anyway
    m_catalogue.clear();
    LogTrace("CApiCallProcessor::end: LEAVE");
}

void CApiCallProcessor::checkTransferBlockSize(std::uint64_t blockSize) {
    // Within the sessions' bound, which a block's 32-bit length on the pipe
    // can carry.
    if (blockSize == 0 || blockSize > static_cast<std::uint64_t>(kMaxTransferBlockBytes))
        throw process_exception() << "Invalid transfer block size " << blockSize;
}

void CApiCallProcessor::startbackup(const char* fileName, std::uint64_t blockSize, std::uint64_t maxSize) {
    checkTransferBlockSize(blockSize);
    checkPipeString("The backup piece name", fileName);
    m_nTransferBlockSize = blockSize;
    cancel_active_transfers();
    if (!m_pSession->startBackup(fileName, static_cast<std::int64_t>(blockSize), static_cast<std::int64_t>(maxSize)))
        throw process_exception(GetErrorMessage());
}

void CApiCallProcessor::write(void* block) {
    if (!m_pSession->write(block, static_cast<std::int64_t>(m_nTransferBlockSize)))
        throw process_exception(GetErrorMessage());
}

void CApiCallProcessor::startrestore(const char* fileName, std::uint64_t blockSize) {
    checkTransferBlockSize(blockSize);
    checkPipeString("The backup piece name", fileName);
    m_nTransferBlockSize = blockSize;
    cancel_active_transfers();
    if (!m_pSession->startRestore(fileName, static_cast<std::int64_t>(blockSize)))
        throw process_exception(GetErrorMessage());
}

bool CApiCallProcessor::read(void* block) {
    LogTrace("CApiCallProcessor::read ENTER");
    const std::int64_t count = m_pSession->read(block, static_cast<std::int64_t>(m_nTransferBlockSize));
    if (count == -1) {
        LogTrace("CApiCallProcessor::read RW_ERROR");
        throw process_exception(GetErrorMessage());
    }
    if (count == 0) {
        LogTrace("CApiCallProcessor::read N_EOF");
        return false;
    }
    if (count != static_cast<std::int64_t>(m_nTransferBlockSize)) {
        LogTrace("CApiCallProcessor::read something wrong");
        throw process_exception("bytes read is not transferblocksize, something wrong happened ");
    }
    LogTrace("CApiCallProcessor::read m_nTransferBlockSize");
    return true;
}

void CApiCallProcessor::close(bool abort) {
    if (!m_pSession->close(abort))
        throw Error("%s", GetErrorMessage().c_str());
}

void CApiCallProcessor::cancel_active_transfers() noexcept {
    try {
        close(true);
    } catch (const std::exception& e) {
        try {
            file_trace(m_sTraceFile, false) << "Failed to cancel active transfers:" << e.what() << trace::flush;
        } catch (...) {
            // Not even the report could be built; the cancel is best effort.
        }
    }
}

std::set<std::string> CApiCallProcessor::collectNames(char** fileNames, bool traceRequests) {
    std::set<std::string> names;
    for (char** name = fileNames; name && *name && **name; ++name) {
        checkPipeString("The backup piece name", *name);
        names.insert(*name);
        if (traceRequests && TRACE_PARAM_VALUES(m_nTraceLevel))
            file_trace(m_sTraceFile, true) << "sbtinfo2: request for file '" << *name << "'" << trace::flush;
    }
    return names;
}

sbtbfinfo* CApiCallProcessor::getFilesInfo(char** fileNames) {
    m_catalogue.clear();
    const std::set<std::string> names = collectNames(fileNames, true);
    std::list<std::string> found;
    std::list<std::string> missing;
    if (!m_pSession->getFilesInfo(names, found, missing))
        throw process_exception(GetErrorMessage());
    return m_catalogue.build(std::move(found), std::move(missing));
}

void CApiCallProcessor::remove_files(char** fileNames) {
    cancel_active_transfers();
    if (!m_pSession->removeFiles(collectNames(fileNames, false)))
        throw process_exception(GetErrorMessage());
}
