// The largest transfer block a session takes: the SBT library refuses a
// larger block size before anything is sent, and the session core before it
// allocates a transfer buffer. Shared by both, so they never disagree.
#pragma once

#include <cstdint>

// Databases write blocks of a few MiB at most. The bound keeps a wrong block
// size from making the proxy fill buffers of up to 2 GiB each (it keeps
// several) before a byte of data arrives; the pipe's 32-bit lengths would
// carry up to 2^31 - 1 bytes.
constexpr std::int64_t kMaxTransferBlockBytes = std::int64_t(64) << 20;
