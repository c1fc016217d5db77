// The proxy's pipe operations: the table of codes and one handler per code.
// Each handler is only a codec: it reads its request fields, makes one call
// on the process's session and writes the reply fields; a pipe failure ends
// the process. A handler never reads a block into memory it does not own.
#pragma once

#include "data_pipe_accessor.h"

#include <cstdint>
#include <set>
#include <string>

class CCommanderOperations;

// The process's one session (the commander and the operations over it),
// created before main runs. Destroyed only by the terminate code or an
// unknown code; null afterwards.
extern CCommanderOperations* sbt;

typedef int (*OperationHandler)(CDataPipeAccessor& pipe);

struct OperationEntry {
    unsigned char nCode;
    OperationHandler pHandler;  // null marks the end of the table
};

// The code of the table's closing entry. It is no request code: the empty
// handler, not the code, ends a lookup, so this byte is unknown like any other.
const unsigned char kOperationListEnd = 0xFF;

extern const OperationEntry g_OperationList[];

// The handler for a code, or null when the code is unknown.
OperationHandler findOperation(unsigned char code);

// Reads count strings into a sorted set of unique names; none when count is
// 0 or negative.
std::set<std::string> readNameSet(CDataPipeAccessor& pipe, std::int32_t count);

int Oper_SbtProxyInitialize(CDataPipeAccessor& pipe);
int Oper_SbtListEraseCheck(CDataPipeAccessor& pipe);
int Oper_SbtGetSetName(CDataPipeAccessor& pipe);
int Oper_SbtEnd(CDataPipeAccessor& pipe);
int Oper_SbtClose(CDataPipeAccessor& pipe);
int Oper_SbtReadBuffer(CDataPipeAccessor& pipe);
int Oper_SbtWriteBuffer(CDataPipeAccessor& pipe);
int Oper_SbtGetFilesInfo(CDataPipeAccessor& pipe);
int Oper_SbtRemoveFiles(CDataPipeAccessor& pipe);
int Oper_SbtStartRestore(CDataPipeAccessor& pipe);
int Oper_SbtStartBackup(CDataPipeAccessor& pipe);
int Oper_GetErrStr(CDataPipeAccessor& pipe);
int Oper_SbtTlsSettings(CDataPipeAccessor& pipe);
int Oper_SbtTransportSettings(CDataPipeAccessor& pipe);
int Oper_SbtExecRevision(CDataPipeAccessor& pipe);
