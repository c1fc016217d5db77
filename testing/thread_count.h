// The number of threads the test process has now, for tests that check that
// a unit starts or stops threads. For tests only.
#pragma once

namespace vqktest_support {

int processThreadCount();

}  // namespace vqktest_support
