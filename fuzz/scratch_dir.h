// A directory of the fuzz process's own for files the code under test must
// have (a piece store, a key file, a configuration file): made once under
// /dev/shm where it exists (else the temporary directory), removed when the
// process ends normally. Fuzz code only.
#pragma once

#include <string>

// The directory; made on first use. Throws std::runtime_error.
const std::string& fuzzScratchDir();
