// An encoded Hessian call as it goes to a transport: the body, as runs of
// bytes of which bulk data may be borrowed from the caller; the owner that
// keeps borrowed bytes in place until the transport has sent them; and the
// CRC-32 of the body when the encoder took it in its own pass over the bytes,
// so that a transport that checksums what it sends need not read the body
// again. They travel together as one value. A transport drops the call (and
// with it the owner) only once nothing reads its bytes any more; an owner that
// wipes the bytes it holds when dropped (a log-on's, with its password) thus
// wipes them as soon as the transport is done with them.
#pragma once

#include "gathered_bytes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace hessiancln {

struct CEncodedCall {
    CEncodedCall(std::string encodedBody) : body(std::move(encodedBody)) {}
    CEncodedCall(const char* encodedBody) : body(std::string(encodedBody)) {}
    CEncodedCall(std::string encodedBody, std::uint32_t bodyCrc) : body(std::move(encodedBody)), crc(bodyCrc) {}
    CEncodedCall(hessianser::CGatheredBytes gatheredBody, std::uint32_t bodyCrc, std::shared_ptr<const void> owner)
        : body(std::move(gatheredBody)), crc(bodyCrc), borrowedOwner(std::move(owner)) {}
    CEncodedCall(hessianser::CGatheredBytes gatheredBody, std::shared_ptr<const void> owner)
        : body(std::move(gatheredBody)), borrowedOwner(std::move(owner)) {}

    hessianser::CGatheredBytes body;
    std::optional<std::uint32_t> crc;            // of body, when known
    std::shared_ptr<const void> borrowedOwner;  // keeps body's borrowed runs in place
};

}  // namespace hessiancln
