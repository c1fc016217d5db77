// Loopback ports for tests that start servers.
#pragma once

namespace vqktest_support {

// A TCP port on 127.0.0.1 that was free when asked (bound to port 0 and
// released). A server that can bind port 0 itself and report it is better.
unsigned short freeLoopbackPort();

}  // namespace vqktest_support
