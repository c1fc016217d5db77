// The client's frames of the stream transport: "@REQ" request frames built
// for the socket and "@RSP" response headers and checksums read from it, in
// the layout of frame_format.h. Pure functions over buffers the caller owns;
// never reads past a given size.
#pragma once

#include "dispatch/encoded_call.h"
#include "stream/frame_format.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace hessiancln {

class CStreamFrame {
public:
    // A request frame whose id and checksum are filled in later by stamp().
    // It goes to the socket as one gathered write: the head (magic, id, URL
    // length, URL, body length), the runs of the call's body, which are taken
    // over and not copied again, and the checksum. The CRC-32 of the bytes
    // after the id is precomputed, so the I/O thread only writes 8 bytes per
    // frame. Dropping the request drops the call's hold on borrowed bytes.
    struct CPendingRequest {
        std::string head;
        CEncodedCall call;
        unsigned char checksum[frame_format::kCrcSize] = {};
        std::uint32_t tailCrc = 0;  // CRC-32 of the bytes after the id, up to the checksum

        CPendingRequest() : call(std::string()) {}
        // The frame's parts in order, for a gathered write.
        template <typename Buffer, typename Sequence>
        void appendParts(Sequence& parts) const {
            parts.push_back(Buffer(head.data(), head.size()));
            for (std::size_t i = 0; i < call.body.runCount(); ++i) {
                const hessianser::CGatheredBytes::CRun run = call.body.run(i);
                parts.push_back(Buffer(run.m_pData, run.m_nSize));
            }
            parts.push_back(Buffer(checksum, sizeof checksum));
        }
        // The whole frame in one string.
        std::string bytes() const;
    };
    // The call is taken over; when it carries the body's CRC-32 the body is
    // not read a second time for its checksum.
    static CPendingRequest buildRequest(const std::string& url, CEncodedCall call);
    // Writes the request id and the frame's CRC-32.
    static void stamp(CPendingRequest& request, std::int32_t id);

    // True when the response head starts with "@RSP".
    static bool isResponseHeader(const unsigned char* header);
    static std::int32_t responseId(const unsigned char* header);
    static std::int64_t responseLength(const unsigned char* header);
    // CRC-32 of header bytes 4..15 followed by the data bytes.
    static std::uint32_t responseChecksum(const unsigned char* header, const unsigned char* data, std::size_t length);
    // The 4 checksum bytes stored after the data, as read from the wire.
    static std::uint32_t storedChecksum(const unsigned char* afterData);

    // The response head as upper-case hexadecimal digits, two per byte.
    static std::string headerHex(const unsigned char* header);

    // CRC-32 (zlib's) continued over any number of bytes.
    static std::uint32_t crc32Update(std::uint32_t crc, const void* data, std::size_t length);
};

}  // namespace hessiancln
