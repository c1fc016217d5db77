/*
 * Builds a request frame in two phases and takes response heads apart. buildRequest() lays out the
 * head with a zeroed id and works out the CRC-32 of what follows the id; stamp() writes the id
 * later and joins its CRC to that one, so the body is not read again. Until stamp() has run, id
 * and checksum hold zeros, so it must come before bytes() or appendParts(). The response functions
 * read at fixed offsets and check no sizes, so the caller must pass a full head.
 */
#include "stream/stream_frame.h"

#include "big_endian_data_encode.h"
#include "crc32.h"
#include "hex.h"

#include <cstring>
#include <utility>

namespace hessiancln {

using hessianser::be_read_int32;
using hessianser::be_read_int64;
using hessianser::be_write_int32;
using hessianser::be_write_int64;
namespace fmt = frame_format;

std::uint32_t CStreamFrame::crc32Update(std::uint32_t crc, const void* data, std::size_t length) {
    return CCrc32::update(crc, data, length);
}

std::string CStreamFrame::CPendingRequest::bytes() const {
    std::string frame;
    frame.reserve(head.size() + call.body.size() + fmt::kCrcSize);
    frame.append(head).append(call.body.flatten()).append(reinterpret_cast<const char*>(checksum), fmt::kCrcSize);
    return frame;
}

namespace {

// Passing the CRC on from run to run gives the value of the joined body without flattening it; a
// body with no runs gives 0.
std::uint32_t crcOfRuns(const hessianser::CGatheredBytes& body) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < body.runCount(); ++i) {
        const hessianser::CGatheredBytes::CRun run = body.run(i);
        crc = CCrc32::update(crc, run.m_pData, run.m_nSize);
    }
    return crc;
}

}  // namespace

CStreamFrame::CPendingRequest CStreamFrame::buildRequest(const std::string& url, CEncodedCall call) {
    CPendingRequest request;
    std::string& head = request.head;
    const std::size_t urlLength = url.size();
    const std::size_t bodyLength = call.body.size();
    head.reserve(fmt::bodyOffset(urlLength));
    char field[fmt::kBodyLengthSize];
    head.append(fmt::kRequestMagic, fmt::kMagicSize);
    head.append(fmt::kIdSize, '\0');  // request id, stamped on the I/O thread
    be_write_int32(field, static_cast<std::int32_t>(urlLength));
    head.append(field, fmt::kUrlLengthSize);
    head.append(url);
    be_write_int64(field, static_cast<std::int64_t>(bodyLength));
    head.append(field, fmt::kBodyLengthSize);
    const std::size_t afterId = fmt::kIdOffset + fmt::kIdSize;
    // Covers URL length, URL and body length: a 10-byte URL makes a head of 30 bytes, of which the
    // last 22 are summed here.
    const std::uint32_t headCrc = crc32Update(0, head.data() + afterId, head.size() - afterId);
    const std::uint32_t crcOfBody = call.crc ? *call.crc : crcOfRuns(call.body);
    // The length belongs to the second part, the body. The call is moved only after this, since
    // its body and CRC are needed up to here.
    request.tailCrc = CCrc32::combine(headCrc, crcOfBody, bodyLength);
    request.call = std::move(call);
    return request;
}

void CStreamFrame::stamp(CPendingRequest& request, std::int32_t id) {
    be_write_int32(&request.head[fmt::kIdOffset], id);
    const std::size_t afterId = fmt::kIdOffset + fmt::kIdSize;
    // Must be the exact number of bytes behind tailCrc: for a 10-byte URL and a 3-byte body, 30 -
    // 8 + 3 = 25.
    const std::size_t tailLength = request.head.size() - afterId + request.call.body.size();
    const std::uint32_t idCrc = CCrc32::update(0, request.head.data() + fmt::kIdOffset, fmt::kIdSize);
    const std::uint32_t crc = CCrc32::combine(idCrc, request.tailCrc, tailLength);
    be_write_int32(reinterpret_cast<char*>(request.checksum), static_cast<std::int32_t>(crc));
}

bool CStreamFrame::isResponseHeader(const unsigned char* header) {
    return std::memcmp(header, fmt::kResponseMagic, fmt::kMagicSize) == 0;
}

std::int32_t CStreamFrame::responseId(const unsigned char* header) { return be_read_int32(header + fmt::kIdOffset); }

// Signed, so a length with its top bit set comes out negative; CStreamResponseReader checks the
// range before converting it to a size.
std::int64_t CStreamFrame::responseLength(const unsigned char* header) {
    return be_read_int64(header + fmt::kDataLengthOffset);
}

std::uint32_t CStreamFrame::responseChecksum(const unsigned char* header, const unsigned char* data,
                                             std::size_t length) {
    const std::uint32_t headCrc = crc32Update(0, header + fmt::kChecksummedFrom,
                                              fmt::kResponseHeadSize - fmt::kChecksummedFrom);
    return crc32Update(headCrc, data, length);
}

std::uint32_t CStreamFrame::storedChecksum(const unsigned char* afterData) {
    return static_cast<std::uint32_t>(be_read_int32(afterData));
}

std::string CStreamFrame::headerHex(const unsigned char* header) {
    return Bytes2Hex(header, fmt::kResponseHeadSize);
}

}  // namespace hessiancln
