/*
 * Pins the numeric values of the pipe operation codes and of kProxyRevision. A table pairs each
 * code with the number expected on the wire, and one loop checks the match and that no two rows
 * share a byte. A code added to the header goes unchecked here until it gets a row.
 */
#include "pipe_protocol.h"

#include <gtest/gtest.h>

#include <set>

namespace op = pipe_protocol;

// A library and a proxy from different builds meet on the pipes, so the
// bytes are fixed: renaming a code is free, renumbering one is not.
TEST(PipeProtocol, EveryCodeKeepsItsByteOnTheWire) {
    struct Case {
        const char* name;
        op::Operation code;
        int wire;
    };
    const Case cases[] = {
        {"SbtProxyInitialize", op::kSbtProxyInitialize, 1}, {"SbtListEraseCheck", op::kSbtListEraseCheck, 2},
        {"SbtGetSetName", op::kSbtGetSetName, 3},           {"SbtEnd", op::kSbtEnd, 4},
        {"SbtClose", op::kSbtClose, 5},                     {"SbtReadBuffer", op::kSbtReadBuffer, 6},
        {"SbtWriteBuffer", op::kSbtWriteBuffer, 7},         {"SbtGetFilesInfo", op::kSbtGetFilesInfo, 8},
        {"SbtRemoveFiles", op::kSbtRemoveFiles, 9},         {"SbtStartRestore", op::kSbtStartRestore, 10},
        {"SbtStartBackup", op::kSbtStartBackup, 11},        {"GetErrStr", op::kGetErrStr, 12},
        {"Terminate", op::kTerminate, '\r'},                {"SbtTlsSettings", op::kSbtTlsSettings, 14},
        {"SbtTransportSettings", op::kSbtTransportSettings, 15},
        {"SbtExecRevision", op::kSbtExecRevision, 127},
    };
    std::set<int> seen;
    for (const Case& c : cases) {
        // Narrowed to one byte before the comparison, so a code of 257 would arrive as 1 and fail
        // against its row.
        const unsigned char byte = c.code;
        EXPECT_EQ(byte, c.wire) << c.name;
        EXPECT_TRUE(seen.insert(byte).second) << c.name << " shares its byte";
    }
    EXPECT_EQ(op::kProxyRevision, 2);
}
