/*
 * Checks parseSimOptions from the outside: the values it fills in, the defaults it leaves, the
 * order of fault rules and the text of its refusals. Each case passes the words directly as a
 * vector, without a program name. The file names used are plain words, which is enough because
 * parsing opens no file.
 */
#include "sim_options.h"

#include <gtest/gtest.h>

namespace kvrelay {
namespace {

TEST(SimOptions, EveryOptionIsTakenAndDefaultsAreSafe) {
    // Only the two required options, so the values checked next are the initialisers of
    // CSimOptions.
    CSimOptions d = parseSimOptions({"--store", "s", "--users", "u"});
    EXPECT_EQ(d.m_sListenAddress, "127.0.0.1");
    EXPECT_EQ(d.m_nStreamPort, 0);
    EXPECT_FALSE(d.m_bTls);
    EXPECT_FALSE(d.m_bHttp);
    EXPECT_EQ(d.m_dReceiveFraction, 1.0);
    EXPECT_EQ(d.m_nFaultSendData, 0);
    EXPECT_EQ(d.m_nIdleReleaseSeconds, 600);
    EXPECT_EQ(d.m_nMaxObjectsPerUser, 1000);

    // The values differ from the defaults, so an option that was parsed but not stored would show
    // up. The exception is the HTTP port, where 0 is given on purpose.
    CSimOptions o = parseSimOptions({"--store", "s", "--users", "u", "--listen", "0.0.0.0", "--port", "4411",
                                     "--cert", "c.pem", "--key", "k.pem", "--tls-port", "4412", "--http-port", "0",
                                     "--call-log", "l", "--threads", "3", "--fsync", "--max-frame-bytes", "2048",
                                     "--receive-fraction", "1.5", "--refuse-logon", "--fault-send-data", "3",
                                     "--close-after-frames", "4", "--corrupt-response-crc", "5", "--delay-ms", "6",
                                     "--http-status-first", "--fail-restore-at-start", "--idle-release", "0",
                                     "--max-objects-per-user", "7"});
    EXPECT_EQ(o.m_sStoreDir, "s");
    EXPECT_EQ(o.m_sUsersFile, "u");
    EXPECT_EQ(o.m_sListenAddress, "0.0.0.0");
    EXPECT_EQ(o.m_nStreamPort, 4411);
    EXPECT_TRUE(o.m_bTls);
    EXPECT_EQ(o.m_nTlsPort, 4412);
    // Port 0 was given, so this shows that the presence of the option turns HTTP on, not a port
    // above 0.
    EXPECT_TRUE(o.m_bHttp);
    EXPECT_EQ(o.m_nHttpPort, 0);
    EXPECT_EQ(o.m_sCallLog, "l");
    EXPECT_EQ(o.m_nThreads, 3);
    EXPECT_TRUE(o.m_bFsync);
    EXPECT_EQ(o.m_nMaxFrameBytes, 2048u);
    // 1.5 has an exact binary form, so comparing for equality holds.
    EXPECT_EQ(o.m_dReceiveFraction, 1.5);
    EXPECT_TRUE(o.m_bRefuseLogon);
    EXPECT_EQ(o.m_nFaultSendData, 3);
    EXPECT_EQ(o.m_nCloseAfterFrames, 4);
    EXPECT_EQ(o.m_nCorruptResponseCrc, 5);
    EXPECT_EQ(o.m_nDelayMs, 6);
    EXPECT_TRUE(o.m_bHttpStatusFirst);
    EXPECT_TRUE(o.m_bFailRestoreAtStart);
    // 0 is the lowest value allowed and differs from the default of 600, so it proves that the
    // sweep can be switched off.
    EXPECT_EQ(o.m_nIdleReleaseSeconds, 0);
    EXPECT_EQ(o.m_nMaxObjectsPerUser, 7);
}

TEST(SimOptions, FaultCallsAreKeptInTheOrderGiven) {
    CSimOptions o = parseSimOptions({"--store", "s", "--users", "u", "--fault-call", "SendMoreData:3:close",
                                     "--fault-call", "sbt_connect:1:kill"});
    // An ASSERT, not an EXPECT: it ends the test on a wrong size, before the indexing below could
    // read past the vector.
    ASSERT_EQ(o.m_faultCalls.size(), 2u);
    EXPECT_EQ(o.m_faultCalls[0].m_sMethod, "SendMoreData");
    EXPECT_EQ(o.m_faultCalls[0].m_nCall, 3);
    EXPECT_EQ(o.m_faultCalls[0].m_action, EFaultAction::close);
    EXPECT_EQ(o.m_faultCalls[1].m_sMethod, "sbt_connect");
    EXPECT_EQ(o.m_faultCalls[1].m_action, EFaultAction::kill);
}

TEST(SimOptions, BadCommandLinesAreRefusedWithTheReason) {
    struct Case {
        std::vector<std::string> args;
        // A part of the expected message, not the whole. It is specific enough to show which check
        // refused the line, so rewording a message in the parser means changing it here too.
        const char* message;
    } cases[] = {
        {{"--users", "u"}, "option --store is required"},
        {{"--store", "s"}, "option --users is required"},
        {{"--store", "s", "--users", "u", "--bogus"}, "unknown option '--bogus'"},
        {{"--store", "s", "--users", "u", "--port"}, "option --port needs a value"},
        {{"--store", "s", "--users", "u", "--port", "65536"}, "option --port needs a whole number from 0 to 65535"},
        {{"--store", "s", "--users", "u", "--port", "12x"}, "not '12x'"},
        {{"--store", "s", "--users", "u", "--fault-send-data", "0"}, "option --fault-send-data needs"},
        {{"--store", "s", "--users", "u", "--receive-fraction", "0"}, "option --receive-fraction needs"},
        {{"--store", "s", "--users", "u", "--receive-fraction", "-1"}, "option --receive-fraction needs"},
        {{"--store", "s", "--users", "u", "--cert", "c"}, "options --cert and --key go together"},
        {{"--store", "s", "--users", "u", "--idle-release", "-1"}, "option --idle-release needs"},
        {{"--store", "s", "--users", "u", "--max-objects-per-user", "x"}, "option --max-objects-per-user needs"},
        {{"--store", "s", "--users", "u", "--fault-call", "StartBackup:1"}, "needs METHOD:N:ACTION"},
        {{"--store", "s", "--users", "u", "--fault-call", ":1:fault"}, "needs METHOD:N:ACTION"},
        {{"--store", "s", "--users", "u", "--fault-call", "StartBackup:0:fault"}, "call number of 1 or more"},
        {{"--store", "s", "--users", "u", "--fault-call", "StartBackup:x:fault"}, "call number of 1 or more"},
        {{"--store", "s", "--users", "u", "--fault-call", "StartBackup:1:explode"}, "not 'explode'"},
    };
    // Most lines carry both required options, so that the parse gets as far as the fault under
    // test. Port 65536 is one above the highest allowed, and 0 for --fault-send-data one below the
    // lowest.
    for (const Case& c : cases) {
        try {
            parseSimOptions(c.args);
            // Reached only when the parse did not throw. It records the failure without leaving
            // the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::invalid_argument& e) {
            // Only std::invalid_argument is caught; another exception type would escape the loop
            // and fail the test. The full message is printed when the expected part is not in it.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace kvrelay
