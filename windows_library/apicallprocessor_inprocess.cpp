#include "apicallprocessor_inprocess.h"

#include "apicallprocessor.h"
#include "process_exception.h"
#include "session_dispatcher.h"
#include "tracing.h"

#include <memory>
#include <utility>

namespace {

const char* const kClientVersion = "1.0";

// Drops the entry object when the log-on returns or fails: it belongs to
// that one call, and dropping it releases it on the KV-Relay.
class CEntryObjectScope {
public:
    explicit CEntryObjectScope(sbtcommander& commander) : m_commander(commander) {}
    ~CEntryObjectScope() { m_commander.releaseEntryObject(); }
    CEntryObjectScope(const CEntryObjectScope&) = delete;
    CEntryObjectScope& operator=(const CEntryObjectScope&) = delete;

private:
    sbtcommander& m_commander;
};

}  // namespace

// The in-process library's processor performs every KV-Relay step itself.
std::unique_ptr<ISessionOperations> CApiCallProcessor::makeSessionOperations() {
    return std::make_unique<CInProcessOperations>(m_sTraceFile, m_nTraceLevel, &makeSessionStreamDispatcher);
}

CInProcessOperations::CInProcessOperations(const std::string& traceFile, const std::uint64_t& traceLevel,
                                           dispatcher_factory_t dispatcherFactory)
    : m_sTraceFile(traceFile),
      m_nTraceLevel(traceLevel),
      m_commander(std::move(dispatcherFactory), false) {}

template <typename Result, typename Step>
Result CInProcessOperations::perform(Step step, Result failed) {
    try {
        return step();
    } catch (const std::exception& e) {
        m_commander.setErrorMsg(e.what());
        return failed;
    }
}

void CInProcessOperations::traceLine(const std::string& text, bool paramLevel) {
    writeTraceLine(paramLevel ? TRACE_PARAM_VALUES(m_nTraceLevel) : TRACE_ENTRY_EXIT(m_nTraceLevel), m_sTraceFile,
                   true, text);
}

void CInProcessOperations::logOn(const CSessionLogon& logon) {
    m_commander.Access(static_cast<std::int64_t>(m_nTraceLevel), m_sTraceFile, logon.privateAddress);
    CEntryObjectScope entryObject(m_commander);
    m_commander.SbtTlsSettings(logon.caFile, logon.verifyCertificate);
    // The processor read the timeout as a whole number from 0 to
    // kMaxReplyTimeoutSeconds, which the transport's 32-bit count holds.
    m_commander.SbtTransportSettings(static_cast<std::uint32_t>(logon.replyTimeoutSeconds));
    m_commander.setdispatcher();

    // The password itself never reaches the trace file.
    traceLine("CApiCallProcessor::sbt_connect: '" + logon.baseAddress + "'" + " user: " + logon.user +
                  " pass: ********",
              true);
    try {
        m_commander.connect(logon.baseAddress, kClientVersion, logon.user, logon.password);
    } catch (const std::exception& e) {
        // The host sees the refusal's own text, without a prefix.
        traceLine(std::string("CApiCallProcessor::sbt_connect exception: ") + e.what(), false);
        throw process_exception(e.what());
    }
    traceLine("CApiCallProcessor::available_sets calling.", true);
    m_commander.sbtgetavailablesets();
}

std::string CInProcessOperations::selectSet(const char* setName, const std::string& configPath) {
    if (setName)
        m_commander.sbtlisterase(setName);
    if (!m_commander.sbtchecklistforerrors(configPath))
        throw process_exception(m_commander.getLastErrorMsg());
    m_commander.selectRemainingSet();
    return m_commander.sbtgetsetname();
}

bool CInProcessOperations::end() {
    return perform([&] { return m_commander.SbtEnd(); }, false);
}

bool CInProcessOperations::startBackup(const std::string& fileName, std::int64_t blockSize, std::int64_t maxSize) {
    return perform([&] { return m_commander.SbtStartBackup(fileName, blockSize, maxSize); }, false);
}

bool CInProcessOperations::write(const void* block, std::int64_t count) {
    // The block is copied once into a transfer buffer, from which it is sent:
    // the host may reuse its own buffer as soon as this returns.
    return perform([&] { return m_commander.SbtWriteBuff(static_cast<const char*>(block), count); }, false);
}

bool CInProcessOperations::startRestore(const std::string& fileName, std::int64_t blockSize) {
    return perform([&] { return m_commander.SbtStartRestore(fileName, blockSize); }, false);
}

std::int64_t CInProcessOperations::read(void* block, std::int64_t capacity) {
    // The core hands on whole blocks of its transfer block size; one that
    // would not fit the host's buffer is not copied there.
    if (m_commander.transferBlockSize() > capacity)
        return m_commander.transferBlockSize();
    return perform([&] { return m_commander.sbtreadnextblock(static_cast<char*>(block)); }, std::int64_t(-1));
}

bool CInProcessOperations::close(bool abort) {
    if (!perform([&] { return m_commander.sbtclose(abort); }, false))
        throw process_exception(m_commander.getLastErrorMsg());
    return true;
}

bool CInProcessOperations::getFilesInfo(const std::set<std::string>& fileNames, std::list<std::string>& found,
                                        std::list<std::string>& missing) {
    if (!perform([&] { return m_commander.SbtGetFilesInfo(fileNames); }, false))
        return false;
    for (const hessiancln::_tag_sbt_file_info& file : m_commander.foundFiles())
        found.push_back(file.name);
    for (const std::string& name : m_commander.notFoundFiles())
        missing.push_back(name);
    return true;
}

bool CInProcessOperations::removeFiles(const std::set<std::string>& fileNames) {
    // No names: nothing to ask of the KV-Relay, as in the proxy.
    if (fileNames.empty())
        return true;
    return perform([&] { return m_commander.SbtRemoveFiles(fileNames); }, false);
}
