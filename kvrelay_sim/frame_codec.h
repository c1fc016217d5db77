// The stand-in's reading and writing of the framed stream: "@REQ" request
// frames in, "@RSP" response frames out, in the layout of
// stream/frame_format.h. Pure functions on buffers the caller owns; nothing
// here reads or writes a socket.
#pragma once

#include "stream/frame_format.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvrelay {

// The longest URL a request may carry.
const std::uint32_t kMaxUrlBytes = 8192;

struct CRequestHead {
    std::int32_t m_nId = 0;
    std::uint32_t m_nUrlLength = 0;
};

// Checks the magic and the URL length of the request head. Returns an
// empty string when good, otherwise why the frame is refused.
std::string parseRequestHead(const unsigned char* head, CRequestHead& out);

// Reads the body length after the URL; refuses a negative one or one above
// maxBody. Returns an empty string when good.
std::string parseBodyLength(const unsigned char* field, std::uint64_t maxBody, std::uint64_t& out);

// True when the CRC-32 at the end of a whole request frame of `size` bytes
// matches its content.
bool requestCrcMatches(const unsigned char* frame, std::size_t size);
// The CRC-32 field at the end of a whole request frame of `size` bytes.
std::uint32_t storedRequestCrc(const unsigned char* frame, std::size_t size);

// Turns `frame`, which holds frame_format::kResponseHeadSize bytes of room followed by the
// reply, into a complete response frame: fills the header and appends the
// CRC-32 (with its lowest bit flipped when corrupt is set).
void finishResponseFrame(std::string& frame, std::int32_t id, bool corrupt);

// Builds a whole request frame; used by test and benchmark clients.
std::string buildRequestFrame(std::int32_t id, const std::string& url, const std::string& body);

// CRC-32 of A followed by B, from the CRC-32s of A and B and B's length.
// Caches the combining operator of the few lengths a thread sees (block
// chunks), which makes it about ten times cheaper than CCrc32::combine.
std::uint32_t crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lengthB);

}  // namespace kvrelay
