/*
 * Carries a session's operations to the sbtcommander held as a member and turns its outcomes into
 * return values. Most calls go through perform, which takes the call as a lambda together with a
 * fallback result, false or -1; the error text is then read from lastError. logOn and selectSet
 * raise that text as a process_exception, while the others return the result. logOn comes first,
 * since it stores the trace settings and names that the trace methods use and sets up TLS and the
 * reply timeout.
 */
#include "session/commander_operations.h"

#include "process_exception.h"
#include "tracing.h"

#include <utility>

namespace {

// Releases the entry object when the log-on returns or fails, where the
// options say it belongs to the log-on only: dropping it releases it on the
// KV-Relay.
class CEntryObjectRelease {
public:
    // Keeps a reference, so the commander must outlive this object.
    CEntryObjectRelease(sbtcommander& commander, bool release) : m_commander(commander), m_bRelease(release) {}
    ~CEntryObjectRelease() {
        if (m_bRelease)
            m_commander.releaseEntryObject();
    }
    CEntryObjectRelease(const CEntryObjectRelease&) = delete;
    CEntryObjectRelease& operator=(const CEntryObjectRelease&) = delete;

private:
    sbtcommander& m_commander;
    const bool m_bRelease;
};

}  // namespace

CCommanderOperations::CCommanderOperations(dispatcher_factory_t dispatcherFactory, const CSessionOptions& options)
    : m_options(options), m_commander(std::move(dispatcherFactory), options) {}

// paramLevel chooses which trace level must be on for the line to be written: that for parameter
// values or that for entry and exit. File and level are those stored by logOn.
void CCommanderOperations::traceLine(const std::string& text, bool paramLevel) {
    writeTraceLine(paramLevel ? TRACE_PARAM_VALUES(m_nTraceLevel) : TRACE_ENTRY_EXIT(m_nTraceLevel), m_sTraceFile,
                   true, text);
}

void CCommanderOperations::connecting() {
    // The password itself never reaches the trace file.
    traceLine("CApiCallProcessor::sbt_connect: '" + m_sBaseAddress + "'" + " user: " + m_sUser + " pass: ********",
              true);
}

void CCommanderOperations::connectRefused(const std::string& text) {
    traceLine("CApiCallProcessor::sbt_connect exception: " + text, false);
}

void CCommanderOperations::listingSets() {
    traceLine("CApiCallProcessor::available_sets calling.", true);
}

void CCommanderOperations::logOn(const CSessionLogon& logon) {
    // Stored before the log-on starts, because this object may be its listener and connecting
    // writes the address and user to this trace file.
    m_sTraceFile = logon.traceFile;
    m_nTraceLevel = logon.traceLevel;
    m_sBaseAddress = logon.baseAddress;
    m_sUser = logon.user;
    m_commander.setTlsSettings(logon.caFile, logon.verifyCertificate);
    // The timeout was taken as a whole number from 0 to
    // pipe_protocol::kMaxReplyTimeoutSeconds, which the transport's 32-bit
    // count holds.
    m_commander.setReplyTimeout(static_cast<std::uint32_t>(logon.replyTimeoutSeconds));
    // Declared ahead of the log-on so that its destructor runs after it on either way out. On
    // failure, lastError is read for the exception before the release takes place.
    const CEntryObjectRelease release(m_commander, !m_options.keepEntryObject);
    // With a null listener the log-on does not report its steps to this object.
    ILogOnListener* listener = m_options.traceNames == CSessionOptions::TraceNames::Host ? this : nullptr;
    const bool loggedOn = perform(
        [&] {
            return m_commander.SbtProxyinitialize(static_cast<std::int64_t>(logon.traceLevel), logon.traceFile,
                                                  logon.privateAddress, logon.baseAddress, logon.clientVersion,
                                                  logon.user, logon.password, listener);
        },
        false);
    if (!loggedOn)
        throw process_exception(lastError());
}

// Returns the name the commander holds after the call, not the setName passed in, and asks for it
// only when the call succeeded.
std::string CCommanderOperations::selectSet(const char* setName, const std::string& configPath) {
    if (!perform([&] { return m_commander.SbtListEraseAndCheckErrors(setName, configPath); }, false))
        throw process_exception(lastError());
    return m_commander.sbtgetsetname();
}

bool CCommanderOperations::end() {
    return perform([&] { return m_commander.SbtEnd(); }, false);
}

bool CCommanderOperations::startBackup(const std::string& fileName, std::int64_t blockSize, std::int64_t maxSize) {
    return perform([&] { return m_commander.SbtStartBackup(fileName, blockSize, maxSize); }, false);
}

bool CCommanderOperations::write(const void* block, std::int64_t count) {
    return perform([&] { return m_commander.SbtWriteBuff(static_cast<const char*>(block), count); }, false);
}

// Called without perform, so an exception from acceptBlock goes straight to the caller.
bool CCommanderOperations::takeBlock(const char* block, std::int64_t announced, std::int64_t received) {
    return m_commander.acceptBlock(block, announced, received);
}

// The lambda returns true only to give perform a result. That result is not passed on, so this
// method itself tells its caller nothing of a failure.
void CCommanderOperations::sendBlock(const char* block) {
    perform(
        [&] {
            m_commander.sendBlock(block);
            return true;
        },
        false);
}

bool CCommanderOperations::startRestore(const std::string& fileName, std::int64_t blockSize) {
    return perform([&] { return m_commander.SbtStartRestore(fileName, blockSize); }, false);
}

// The caller must compare the result with capacity before using the buffer. With a transfer block
// size of 262144 and a capacity of 65536 it gets 262144 back: nothing was copied and no block was
// asked for. An equal size fits, and -1 means the read failed.
std::int64_t CCommanderOperations::read(void* block, std::int64_t capacity) {
    // The core hands on whole blocks of its transfer block size; one that
    // would not fit the caller's buffer is not copied there.
    if (m_commander.transferBlockSize() > capacity)
        return m_commander.transferBlockSize();
    return perform([&] { return m_commander.sbtreadnextblock(static_cast<char*>(block)); }, std::int64_t(-1));
}

// Needs no capacity check as in read, since no buffer of the caller's is filled here.
std::int64_t CCommanderOperations::readSpans(std::vector<CDataSpan>& spans) {
    return perform([&] { return m_commander.readBlockSpans(spans); }, std::int64_t(-1));
}

bool CCommanderOperations::close(bool abort) {
    return perform([&] { return m_commander.sbtclose(abort); }, false);
}

bool CCommanderOperations::getFilesInfo(const std::set<std::string>& fileNames, std::list<std::string>& found,
                                        std::list<std::string>& missing) {
    // On failure both lists stay as they were. On success names are appended, so entries already
    // in the lists remain.
    if (!perform([&] { return m_commander.SbtGetFilesInfo(fileNames); }, false))
        return false;
    for (const hessiancln::_tag_sbt_file_info& file : m_commander.foundFiles())
        found.push_back(file.name);
    for (const std::string& name : m_commander.notFoundFiles())
        missing.push_back(name);
    return true;
}

bool CCommanderOperations::removeFiles(const std::set<std::string>& fileNames) {
    // Nothing to remove counts as success, without a call to the commander.
    if (fileNames.empty())
        return true;
    return perform([&] { return m_commander.SbtRemoveFiles(fileNames); }, false);
}

void CCommanderOperations::keepAlive() {
    if (!m_options.keepAlive)
        return;
    // Goes around perform: a standard exception ends as a trace line and does not reach the
    // caller.
    try {
        m_commander.keepAlive();
    } catch (const std::exception& e) {
        m_commander.traceFailure(std::string("sbtcommander::keepAlive failed: ") + e.what());
    }
}
