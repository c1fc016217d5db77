// How long the stream transport waits for the KV-Relay (to connect, to
// complete the TLS handshake, to reply) before it gives a connection up. Plain values, copied into every connection; a default
// object keeps the transport waiting for ever.
#pragma once

#include <cstdint>

namespace hessiancln {

struct CTransportSettings {
    // Seconds a stream connection may go without receiving anything while
    // at least one call waits for its reply; then the connection fails with
    // "No reply from the KV-Relay in N seconds". The TCP connect and the TLS
    // handshake may each take as long; then it fails with "No answer from
    // the KV-Relay to the TCP connect in N seconds" (or "to the TLS
    // handshake"). 0 waits for ever. An idle established connection (no
    // call waiting) is never timed. Any 32-bit count of seconds fits the
    // clock without overflow.
    std::uint32_t m_nReplyTimeoutSeconds = 0;
};

}  // namespace hessiancln
