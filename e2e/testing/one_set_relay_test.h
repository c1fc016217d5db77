// Fixture of the end-to-end tests that need one KV-Relay stand-in with one
// user allowed one backup set ("daily"), and a session configuration naming
// it, which CONNECT_INFO points at while the test runs.
#pragma once

#include "sim_test_client.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace vqk_e2e {

class OneSetRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_relay.reset(new kvrelay_test::CSimProcess("user backup secret\nset 7 daily\ngrant backup 7\n"));
        vqktest_support::writeFile(m_dir.file("sbt.conf"),
                                   "KV-Relay: http://127.0.0.1:" + std::to_string(m_relay->streamPort()) +
                                       "\nUser: backup\nPassword: secret\nBackup Set: daily\n");
        ::setenv("CONNECT_INFO", m_dir.file("sbt.conf").c_str(), 1);
    }
    void TearDown() override { ::unsetenv("CONNECT_INFO"); }

    vqktest_support::TempDir m_dir;
    std::unique_ptr<kvrelay_test::CSimProcess> m_relay;
};

}  // namespace vqk_e2e
