#include "oper_handlers.h"

#include "pipe_message.h"
#include "pipe_protocol.h"
#include "process_exception.h"
#include "proxy_log.h"
#include "session/commander_operations.h"
#include "session/session_dispatcher.h"
#include "session_operations.h"
#include "trace_logging.h"

#include <climits>
#include <exception>
#include <list>
#include <vector>

// The proxy always speaks to the KV-Relay over the framed stream with kept
// connections, whatever a client object would choose by itself.
CCommanderOperations* sbt = new CCommanderOperations(&makeSessionStreamDispatcher, CSessionOptions::proxy());

const OperationEntry g_OperationList[] = {
    {pipe_protocol::kSbtProxyInitialize, &Oper_SbtProxyInitialize},
    {pipe_protocol::kSbtListEraseCheck, &Oper_SbtListEraseCheck},
    {pipe_protocol::kSbtGetSetName, &Oper_SbtGetSetName},
    {pipe_protocol::kSbtEnd, &Oper_SbtEnd},
    {pipe_protocol::kSbtClose, &Oper_SbtClose},
    {pipe_protocol::kSbtReadBuffer, &Oper_SbtReadBuffer},
    {pipe_protocol::kSbtWriteBuffer, &Oper_SbtWriteBuffer},
    {pipe_protocol::kSbtGetFilesInfo, &Oper_SbtGetFilesInfo},
    {pipe_protocol::kSbtRemoveFiles, &Oper_SbtRemoveFiles},
    {pipe_protocol::kSbtStartRestore, &Oper_SbtStartRestore},
    {pipe_protocol::kSbtStartBackup, &Oper_SbtStartBackup},
    {pipe_protocol::kGetErrStr, &Oper_GetErrStr},
    {pipe_protocol::kSbtTlsSettings, &Oper_SbtTlsSettings},
    {pipe_protocol::kSbtTransportSettings, &Oper_SbtTransportSettings},
    {pipe_protocol::kSbtExecRevision, &Oper_SbtExecRevision},
    {kOperationListEnd, nullptr},
};

namespace {

const char kRequestLoopSource[] = "../../src/chldexec";

// The TLS and transport settings come in requests of their own before the
// log-on whose connection uses them, and stay for a later log-on.
struct CLogOnSettings {
    std::string caFile;
    bool verifyCertificate = true;
    std::int64_t replyTimeoutSeconds = 0;
};
CLogOnSettings g_logOnSettings;

// A negative result from any primitive means the library or the pipe is gone.
void check(int result) {
    if (result < 0)
        ChildError(kRequestLoopSource);
}

// Runs a session step that raises its failure once the session keeps its
// text; answers whether it succeeded.
template <typename Step>
bool succeeded(Step step) {
    try {
        step();
        return true;
    } catch (const std::exception&) {
        return false;  // the text is the session's error text, fetched with GetErrStr
    }
}

}  // namespace

OperationHandler findOperation(unsigned char code) {
    for (const OperationEntry* entry = g_OperationList; entry->pHandler != nullptr; ++entry) {
        if (entry->nCode == code)
            return entry->pHandler;
    }
    return nullptr;
}

std::set<std::string> readNameSet(CDataPipeAccessor& pipe, std::int32_t count) {
    std::set<std::string> names;
    for (std::int32_t i = 0; i < count; ++i) {
        std::string name;
        check(pipe.read_string(name));
        names.insert(name);
    }
    return names;
}

int Oper_SbtProxyInitialize(CDataPipeAccessor& pipe) {
    std::int64_t traceLevel = 0;
    // The password goes into the record, which wipes it when this handler
    // returns; the log-on call's buffer wipes itself.
    CSessionLogon logon;
    check(pipe.read_long(traceLevel));
    check(pipe.read_string(logon.traceFile));
    check(pipe.read_string(logon.privateAddress));
    check(pipe.read_string(logon.baseAddress));
    check(pipe.read_string(logon.clientVersion));
    check(pipe.read_string(logon.user));
    check(pipe.read_secret(logon.password));
    logon.traceLevel = static_cast<std::uint64_t>(traceLevel);
    logon.caFile = g_logOnSettings.caFile;
    logon.verifyCertificate = g_logOnSettings.verifyCertificate;
    logon.replyTimeoutSeconds = g_logOnSettings.replyTimeoutSeconds;
    bool connected = sbt->perform([&] {
        init_log4cplus(logon.traceFile);
        return true;
    }, false);
    if (connected)
        connected = succeeded([&] { sbt->logOn(logon); });
    check(pipe.write_bool(connected));
    return 0;
}

int Oper_SbtListEraseCheck(CDataPipeAccessor& pipe) {
    std::string setName, configFilePath;
    check(pipe.read_string(setName));
    check(pipe.read_string(configFilePath));
    check(pipe.write_bool(succeeded([&] { sbt->selectSet(setName.c_str(), configFilePath); })));
    return 0;
}

int Oper_SbtGetSetName(CDataPipeAccessor& pipe) {
    check(pipe.write_string(sbt->setName()));
    return 0;
}

int Oper_SbtEnd(CDataPipeAccessor& pipe) {
    check(pipe.write_bool(sbt->end()));
    return 0;
}

int Oper_SbtClose(CDataPipeAccessor& pipe) {
    bool cancel = false;
    check(pipe.read_bool(cancel));
    check(pipe.write_bool(sbt->close(cancel)));
    return 0;
}

int Oper_SbtReadBuffer(CDataPipeAccessor& pipe) {
    // The block goes from the answers that hold it straight to the pipe.
    std::vector<CDataSpan> spans;
    const std::int64_t n = sbt->readSpans(spans);
    // Count and block go as one gathered write, so the library wakes once.
    std::vector<struct iovec> parts;
    CPipeMessage reply;
    reply.longLong(n);
    if (n > 0) {
        for (const CDataSpan& span : spans)
            parts.push_back(iovec{const_cast<char*>(span.data), span.size});
        reply.buffer(parts.data(), static_cast<int>(parts.size()));
    }
    check(reply.send(pipe));
    return 0;
}

int Oper_SbtWriteBuffer(CDataPipeAccessor& pipe) {
    std::int64_t n = 0;
    check(pipe.read_long_long(n));
    // The block goes straight into the transfer buffer. One that does not fit
    // (or that comes before any start, with no buffer at all) is read off the
    // pipe and dropped, so the next request starts in place. A count of 0 or
    // less has no buffer after it.
    char* buffer = sbt->transferBuffer();
    const std::int64_t capacity = sbt->transferBufferSize();
    std::int32_t length = 0;
    if (n > 0)
        check(pipe.read_buffer(buffer, static_cast<std::int32_t>(capacity < INT_MAX ? capacity : INT_MAX), length));
    // Only a whole block, as announced, is taken; any other fails the running
    // piece, whose close cancels it rather than commit a piece without this
    // block. A taken block is acknowledged once it is in the transfer buffer,
    // so the library fetches the next block while this one is encoded and
    // checksummed. Sends are asynchronous anyway: a failure to send this
    // block fails the next write and the close, and the piece is never
    // committed.
    const bool taken = sbt->takeBlock(buffer, n, length);
    check(pipe.write_bool(taken));
    if (taken)
        sbt->sendBlock(buffer);
    return 0;
}

int Oper_SbtGetFilesInfo(CDataPipeAccessor& pipe) {
    std::int32_t count = 0;
    check(pipe.read_int(count));
    const std::set<std::string> names = readNameSet(pipe, count);
    std::list<std::string> found, missing;
    const bool done = sbt->getFilesInfo(names, found, missing);
    check(pipe.write_bool(done));
    if (!done)
        return 0;
    for (const std::list<std::string>* list : {&found, &missing}) {
        check(pipe.write_int(static_cast<std::int32_t>(list->size())));
        for (const std::string& name : *list)
            check(pipe.write_string(name));
    }
    return 0;
}

int Oper_SbtRemoveFiles(CDataPipeAccessor& pipe) {
    std::int32_t count = 0;
    check(pipe.read_int(count));
    // No names (a count of 0 or less) is answered true without a call.
    check(pipe.write_bool(sbt->removeFiles(readNameSet(pipe, count))));
    return 0;
}

int Oper_SbtStartRestore(CDataPipeAccessor& pipe) {
    std::string pieceName;
    std::int64_t blockSize = 0;
    check(pipe.read_string(pieceName));
    check(pipe.read_long_long(blockSize));
    check(pipe.write_bool(sbt->startRestore(pieceName, blockSize)));
    return 0;
}

int Oper_SbtStartBackup(CDataPipeAccessor& pipe) {
    std::string pieceName;
    std::int64_t blockSize = 0;
    std::int64_t maximumSize = 0;
    check(pipe.read_string(pieceName));
    check(pipe.read_long_long(blockSize));
    check(pipe.read_long_long(maximumSize));
    check(pipe.write_bool(sbt->startBackup(pieceName, blockSize, maximumSize)));
    return 0;
}

int Oper_GetErrStr(CDataPipeAccessor& pipe) {
    // A text the KV-Relay made as long as it liked is cut to what the pipe
    // carries; the host keeps far less of it anyway.
    std::string text = sbt->lastError();
    if (text.size() > static_cast<std::size_t>(pipe_protocol::kMaxStringBytes))
        text.resize(static_cast<std::size_t>(pipe_protocol::kMaxStringBytes));
    check(pipe.write_string(text));
    return 0;
}

int Oper_SbtTlsSettings(CDataPipeAccessor& pipe) {
    std::string caFile;
    bool verifyCertificate = true;
    check(pipe.read_string(caFile));
    check(pipe.read_bool(verifyCertificate));
    g_logOnSettings.caFile = caFile;
    g_logOnSettings.verifyCertificate = verifyCertificate;
    check(pipe.write_bool(true));
    return 0;
}

int Oper_SbtTransportSettings(CDataPipeAccessor& pipe) {
    std::int64_t replyTimeout = 0;
    check(pipe.read_long_long(replyTimeout));
    check(pipe.write_bool(sbt->perform(
        [&] {
            if (replyTimeout < 0 || replyTimeout > pipe_protocol::kMaxReplyTimeoutSeconds)
                throw process_exception() << "Reply timeout of " << replyTimeout << " seconds is out of range (0 to "
                                          << pipe_protocol::kMaxReplyTimeoutSeconds << ")";
            g_logOnSettings.replyTimeoutSeconds = replyTimeout;
            return true;
        },
        false)));
    return 0;
}

int Oper_SbtExecRevision(CDataPipeAccessor& pipe) {
    check(pipe.write_int(pipe_protocol::kProxyRevision));
    return 0;
}
