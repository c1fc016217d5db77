// The byte layout of the framed stream, the one home of its magic words,
// offsets and sizes. Every reader and writer of frames uses these names: the
// client's frames (stream_frame), the KV-Relay stand-in's codec, its benchmark
// and the test peers. Layout facts only; each side keeps its own code.
//
// Request:  "@REQ" | id (4) | URL length U (4) | URL (U) | body length B (8) | body (B) | CRC-32 (4)
//           The CRC-32 covers everything after the magic up to the end of the body.
// Response: "@RSP" | id (4) | data length D (8) | data (D) | CRC-32 (4)
//           The CRC-32 covers head bytes 4..15 and the data.
// Integers are big-endian; lengths are signed on the wire.
#pragma once

#include <cstddef>

namespace frame_format {

constexpr std::size_t kMagicSize = 4;
constexpr char kRequestMagic[] = "@REQ";
constexpr char kResponseMagic[] = "@RSP";

// Both frames carry the request id right after the magic, and both
// checksums start there.
constexpr std::size_t kIdOffset = 4;
constexpr std::size_t kIdSize = 4;
constexpr std::size_t kChecksummedFrom = kIdOffset;
constexpr std::size_t kCrcSize = 4;

// Request: the fixed head before the URL, then the body length after it.
constexpr std::size_t kUrlLengthOffset = 8;
constexpr std::size_t kUrlLengthSize = 4;
constexpr std::size_t kRequestHeadSize = 12;  // magic, id, U
constexpr std::size_t kBodyLengthSize = 8;
// Bytes of a request frame besides its URL and body.
constexpr std::size_t kRequestOverhead = kRequestHeadSize + kBodyLengthSize + kCrcSize;

constexpr std::size_t bodyLengthOffset(std::size_t urlLength) { return kRequestHeadSize + urlLength; }
constexpr std::size_t bodyOffset(std::size_t urlLength) { return bodyLengthOffset(urlLength) + kBodyLengthSize; }
constexpr std::size_t requestSize(std::size_t urlLength, std::size_t bodyLength) {
    return kRequestOverhead + urlLength + bodyLength;
}

// Response: a fixed head, then the data and the CRC-32.
constexpr std::size_t kDataLengthOffset = 8;
constexpr std::size_t kDataLengthSize = 8;
constexpr std::size_t kResponseHeadSize = 16;  // magic, id, D

static_assert(kIdOffset == kMagicSize && kUrlLengthOffset == kIdOffset + kIdSize &&
                  kRequestHeadSize == kUrlLengthOffset + kUrlLengthSize,
              "the request head is magic, id, URL length");
static_assert(kDataLengthOffset == kIdOffset + kIdSize && kResponseHeadSize == kDataLengthOffset + kDataLengthSize,
              "the response head is magic, id, data length");

}  // namespace frame_format
