// The operation protocol on the pipes between the SBT library and its proxy:
// the operation codes, the revision the proxy answers, and the fields of each
// request and reply. Both ends and their stand-ins take every code from here;
// no code or revision is written as a bare number anywhere else.
#pragma once

#include <cstdint>

namespace pipe_protocol {

// The library writes one code byte (SendOper), then the request fields in the
// order listed; the proxy answers with the reply fields in the order listed
// before it reads the next code. Field widths are those of CDataPipeAccessor:
// bool 1, int 4, long and long long 8, string and buffer a 4-byte length and
// the bytes. Each name is that of the proxy's handler without its "Oper_".
// Every other byte, 0 and 0xFF included, is unknown: the proxy writes no reply
// and ends.
enum Operation : unsigned char {
    // Request: long trace level; string trace file; string private API address
    // (base address + "/private"); string KV-Relay base address; string client
    // version; string user; string password (decoded).
    // Reply: bool connected and logged on.
    kSbtProxyInitialize = 1,
    // Request: string backup set name; string configuration file path (for the
    // error text only). Reply: bool exactly one set of that name is available.
    kSbtListEraseCheck = 2,
    // Request: none. Reply: string name of the selected backup set.
    kSbtGetSetName = 3,
    // Request: none. Reply: bool, always true.
    kSbtEnd = 4,
    // Request: bool cancel (true abandons the transfer, false commits a backup).
    // Reply: bool success.
    kSbtClose = 5,
    // Request: none. Reply: long long n (block size, 0 at end of data, -1 on
    // error); then, only when n is positive, a buffer of n bytes.
    kSbtReadBuffer = 6,
    // Request: long long n; then, only when n is positive, a buffer of n bytes.
    // Reply: bool block accepted (false when n is 0 or negative).
    kSbtWriteBuffer = 7,
    // Request: int count; count strings (piece names).
    // Reply: bool success; then, only when true, int k and k strings (names
    // found) and int m and m strings (names not found).
    kSbtGetFilesInfo = 8,
    // Request: int count; count strings (piece names).
    // Reply: bool success (true when count is 0 or less).
    kSbtRemoveFiles = 9,
    // Request: string piece name; long long transfer block size.
    // Reply: bool restore started.
    kSbtStartRestore = 10,
    // Request: string piece name; long long transfer block size; long long
    // maximum size in mebibytes. Reply: bool backup started.
    kSbtStartBackup = 11,
    // Request: none. Reply: string last error text (empty when none).
    kGetErrStr = 12,
    // The carriage-return byte. Request: none. Reply: none; the proxy releases
    // its session, closes both pipes and ends. Nothing is written after it.
    kTerminate = 13,
    // Request: string file of an extra trusted CA (empty for none); bool verify
    // the KV-Relay's certificate. Reply: bool settings accepted. Sent before
    // kSbtProxyInitialize, whose connection uses them.
    kSbtTlsSettings = 14,
    // Request: long long reply timeout in seconds, from 0 (wait for ever) to
    // kMaxReplyTimeoutSeconds. Reply: bool settings accepted (false for a
    // value out of that range). Sent after kSbtTlsSettings and before
    // kSbtProxyInitialize, whose connection uses it.
    kSbtTransportSettings = 15,
    // Request: none. Reply: int revision (kProxyRevision).
    kSbtExecRevision = 127,
};

// The longest string that crosses the pipes: a name, a path, an address, the
// user, the password or an error text. Real ones are far shorter (the host
// keeps about 1 KiB of an error text). A reader takes a longer announced
// length for a broken pipe and allocates nothing for it; so the library
// refuses longer names and settings before it sends them, and the proxy cuts
// a longer error text. A data block is bounded by the transfer buffer the
// reader gives instead.
constexpr std::int32_t kMaxStringBytes = 64 * 1024;

// Largest reply timeout that kSbtTransportSettings carries, in seconds.
constexpr std::int64_t kMaxReplyTimeoutSeconds = 2147483647;

// The revision the proxy answers to kSbtExecRevision; the library stops a
// proxy that answers anything else. Raised with every change of the pipe's
// operations or fields (2: kSbtTransportSettings).
constexpr std::int32_t kProxyRevision = 2;

}  // namespace pipe_protocol
