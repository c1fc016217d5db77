// An encoded Hessian call as it goes to a transport: the body, and the
// CRC-32 (zlib's) of the body when the encoder took it in its own pass over
// the bytes, so that a transport that checksums what it sends need not read
// the body again. The two travel together as one value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace hessiancln {

struct CEncodedCall {
    CEncodedCall(std::string encodedBody) : body(std::move(encodedBody)) {}
    CEncodedCall(const char* encodedBody) : body(encodedBody) {}
    CEncodedCall(std::string encodedBody, std::uint32_t bodyCrc) : body(std::move(encodedBody)), crc(bodyCrc) {}

    std::string body;
    std::optional<std::uint32_t> crc;  // of body, when known
};

}  // namespace hessiancln
