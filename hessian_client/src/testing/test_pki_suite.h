// Base of the test suites that need certificates: one test PKI, generated
// into a temporary directory once per suite and shared by its tests.
#pragma once

#include "temp_dir.h"
#include "testing/test_certificates.h"

#include <gtest/gtest.h>

#include <memory>

namespace transport_testing {

class CTestPkiSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = std::make_unique<vqktest_support::TempDir>();
        s_pki = std::make_unique<CTestPki>(generateTestPki(s_dir->path()));
    }
    static void TearDownTestSuite() {
        s_pki.reset();
        s_dir.reset();
    }

    static inline std::unique_ptr<vqktest_support::TempDir> s_dir;
    static inline std::unique_ptr<CTestPki> s_pki;
};

}  // namespace transport_testing
