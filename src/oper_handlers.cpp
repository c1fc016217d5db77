#include "oper_handlers.h"

#include "pipe_message.h"
#include "pipe_protocol.h"
#include "process_exception.h"
#include "proxy_log.h"
#include "sbtcommander.h"
#include "session_dispatcher.h"
#include "trace_logging.h"

#include <climits>
#include <exception>
#include <sstream>
#include <vector>

// The proxy always speaks to the KV-Relay over the framed stream with kept
// connections, whatever a client object would choose by itself.
sbtcommander* sbt = new sbtcommander(&makeSessionStreamDispatcher);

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

// A negative result from any primitive means the library or the pipe is gone.
void check(int result) {
    if (result < 0)
        ChildError(kRequestLoopSource);
}

// Makes one commander call. A failure escaping it becomes the answer
// `failed`, with its text kept for GetErrStr, so every request gets its reply.
template <typename Result, typename Call>
Result answer(Call call, Result failed) {
    try {
        return call();
    } catch (const std::exception& e) {
        sbt->setErrorMsg(e.what());
        return failed;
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
    std::string traceFile, privateApiUrl, connectUrl, clientVersion, user;
    // Wiped when this handler returns; the log-on call's buffer wipes itself.
    SecretBytes password;
    check(pipe.read_long(traceLevel));
    check(pipe.read_string(traceFile));
    check(pipe.read_string(privateApiUrl));
    check(pipe.read_string(connectUrl));
    check(pipe.read_string(clientVersion));
    check(pipe.read_string(user));
    check(pipe.read_secret(password));
    bool connected = answer([&] {
        init_log4cplus(traceFile);
        return sbt->SbtProxyinitialize(traceLevel, traceFile, privateApiUrl, connectUrl, clientVersion, user, password);
    }, false);
    check(pipe.write_bool(connected));
    return 0;
}

int Oper_SbtListEraseCheck(CDataPipeAccessor& pipe) {
    std::string setName, configFilePath;
    check(pipe.read_string(setName));
    check(pipe.read_string(configFilePath));
    bool selected = answer([&] { return sbt->SbtListEraseAndCheckErrors(setName, configFilePath); }, false);
    check(pipe.write_bool(selected));
    return 0;
}

int Oper_SbtGetSetName(CDataPipeAccessor& pipe) {
    check(pipe.write_string(sbt->sbtgetsetname()));
    return 0;
}

int Oper_SbtEnd(CDataPipeAccessor& pipe) {
    check(pipe.write_bool(answer([] { return sbt->SbtEnd(); }, false)));
    return 0;
}

int Oper_SbtClose(CDataPipeAccessor& pipe) {
    bool cancel = false;
    check(pipe.read_bool(cancel));
    check(pipe.write_bool(answer([&] { return sbt->sbtclose(cancel); }, false)));
    return 0;
}

int Oper_SbtReadBuffer(CDataPipeAccessor& pipe) {
    // The block goes from the answers that hold it straight to the pipe.
    std::vector<CDataSpan> spans;
    const std::int64_t n = answer([&] { return sbt->readNextBlock(spans); }, std::int64_t(-1));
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
    // Only a whole block, as announced, is sent. Any other is refused, which
    // fails the running piece: its close cancels it rather than commit a piece
    // without this block.
    bool taken = false;
    if (buffer == nullptr) {
        sbt->refuseBlock(sbt->missingBufferError());
    } else if (n > 0 && length != n) {
        std::ostringstream message;
        message << "Block of " << length << " bytes does not match the " << n << " bytes announced";
        sbt->refuseBlock(message.str());
    } else {
        taken = sbt->canSendBlock() && sbt->checkBlockLength(n);
    }
    if (taken) {
        // Acknowledged once it is in the transfer buffer, so the library fetches
        // the next block while this one is encoded and checksummed. Sends are
        // asynchronous anyway: a failure to send this block fails the next
        // write and the close, and the piece is never committed.
        check(pipe.write_bool(true));
        answer([&] { sbt->sendBlock(buffer); return true; }, false);
        return 0;
    }
    check(pipe.write_bool(false));
    return 0;
}

int Oper_SbtGetFilesInfo(CDataPipeAccessor& pipe) {
    std::int32_t count = 0;
    check(pipe.read_int(count));
    std::set<std::string> names = readNameSet(pipe, count);
    bool done = answer([&] { return sbt->SbtGetFilesInfo(names); }, false);
    check(pipe.write_bool(done));
    if (!done)
        return 0;
    check(pipe.write_int(static_cast<std::int32_t>(sbt->foundFiles().size())));
    for (const hessiancln::_tag_sbt_file_info& file : sbt->foundFiles())
        check(pipe.write_string(file.name));
    check(pipe.write_int(static_cast<std::int32_t>(sbt->notFoundFiles().size())));
    for (const std::string& name : sbt->notFoundFiles())
        check(pipe.write_string(name));
    return 0;
}

int Oper_SbtRemoveFiles(CDataPipeAccessor& pipe) {
    std::int32_t count = 0;
    check(pipe.read_int(count));
    std::set<std::string> names = readNameSet(pipe, count);
    bool removed = true;
    if (count > 0)
        removed = answer([&] { return sbt->SbtRemoveFiles(names); }, false);
    check(pipe.write_bool(removed));
    return 0;
}

int Oper_SbtStartRestore(CDataPipeAccessor& pipe) {
    std::string pieceName;
    std::int64_t blockSize = 0;
    check(pipe.read_string(pieceName));
    check(pipe.read_long_long(blockSize));
    check(pipe.write_bool(answer([&] { return sbt->SbtStartRestore(pieceName, blockSize); }, false)));
    return 0;
}

int Oper_SbtStartBackup(CDataPipeAccessor& pipe) {
    std::string pieceName;
    std::int64_t blockSize = 0;
    std::int64_t maximumSize = 0;
    check(pipe.read_string(pieceName));
    check(pipe.read_long_long(blockSize));
    check(pipe.read_long_long(maximumSize));
    check(pipe.write_bool(answer([&] { return sbt->SbtStartBackup(pieceName, blockSize, maximumSize); }, false)));
    return 0;
}

int Oper_GetErrStr(CDataPipeAccessor& pipe) {
    // A text the KV-Relay made as long as it liked is cut to what the pipe
    // carries; the host keeps far less of it anyway.
    std::string text = sbt->getLastErrorMsg();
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
    check(pipe.write_bool(answer([&] { return sbt->SbtTlsSettings(caFile, verifyCertificate); }, false)));
    return 0;
}

int Oper_SbtTransportSettings(CDataPipeAccessor& pipe) {
    std::int64_t replyTimeout = 0;
    check(pipe.read_long_long(replyTimeout));
    check(pipe.write_bool(answer(
        [&] {
            if (replyTimeout < 0 || replyTimeout > pipe_protocol::kMaxReplyTimeoutSeconds)
                throw process_exception() << "Reply timeout of " << replyTimeout << " seconds is out of range (0 to "
                                          << pipe_protocol::kMaxReplyTimeoutSeconds << ")";
            return sbt->SbtTransportSettings(static_cast<std::uint32_t>(replyTimeout));
        },
        false)));
    return 0;
}

int Oper_SbtExecRevision(CDataPipeAccessor& pipe) {
    check(pipe.write_int(pipe_protocol::kProxyRevision));
    return 0;
}
