// Command line of the KV-Relay stand-in: what it serves, where it keeps its
// pieces, and the faults tests may ask it to inject. Parsing only; it never
// opens a file or a socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fault_plan.h"

namespace kvrelay {

struct CSimOptions {
    std::string m_sListenAddress = "127.0.0.1";
    int m_nStreamPort = 0;  // 0: pick a free port
    bool m_bTls = false;    // set by --cert and --key
    int m_nTlsPort = 0;
    std::string m_sCertFile;
    std::string m_sKeyFile;
    bool m_bHttp = false;  // set by --http-port
    int m_nHttpPort = 0;
    std::string m_sStoreDir;
    std::string m_sUsersFile;
    std::string m_sCallLog;  // empty: no call log
    int m_nThreads = 2;
    bool m_bFsync = false;
    std::uint64_t m_nMaxFrameBytes = 64ull << 20;
    // Objects of clients that vanish without "Release": released after this
    // many seconds without a call (0: never), and at most this many live per
    // user (0: no bound).
    std::int64_t m_nIdleReleaseSeconds = 600;
    std::int64_t m_nMaxObjectsPerUser = 1000;

    // Injected behaviour for tests. Counters are 1-based; 0 means never.
    double m_dReceiveFraction = 1.0;
    bool m_bRefuseLogon = false;
    std::int64_t m_nFaultSendData = 0;
    std::int64_t m_nCloseAfterFrames = 0;
    std::int64_t m_nCorruptResponseCrc = 0;
    int m_nDelayMs = 0;
    bool m_bHttpStatusFirst = false;
    bool m_bFailRestoreAtStart = false;
    std::vector<CFaultRule> m_faultCalls;  // --fault-call, in the order given
};

// Parses the arguments after the program name; throws std::invalid_argument
// with a message naming the bad option.
CSimOptions parseSimOptions(const std::vector<std::string>& args);

// One paragraph per option, for --help and for errors.
std::string simUsage();

}  // namespace kvrelay
