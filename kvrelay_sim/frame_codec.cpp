/*
 * Builds and checks the byte layout of request and response frames, with big-endian integers and a
 * CRC-32 at the end. The parse functions report a refusal as text, empty meaning good. The
 * checksum leaves out the magic and the CRC field itself, so both builders fill in the other
 * fields before they compute it.
 */
#include "frame_codec.h"

#include <cstring>

#include "big_endian_data_encode.h"
#include "crc32.h"

namespace kvrelay {

namespace fmt = frame_format;

std::uint32_t crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lengthB) {
    // One cache per thread, so no lock is needed. The slots start as valid combiners for length 0,
    // which makes a lookup of that length correct from the first call.
    thread_local CCrc32::CCombiner cache[4] = {CCrc32::CCombiner(0), CCrc32::CCombiner(0), CCrc32::CCombiner(0),
                                               CCrc32::CCombiner(0)};
    thread_local unsigned next = 0;
    for (const CCrc32::CCombiner& combiner : cache)
        if (combiner.lengthB() == lengthB)
            return combiner(crcA, crcB);
    // Slots are replaced in turn, whichever was used last; a fifth new length overwrites the
    // first.
    CCrc32::CCombiner& slot = cache[next++ % 4];
    slot = CCrc32::CCombiner(lengthB);
    return slot(crcA, crcB);
}

std::string parseRequestHead(const unsigned char* head, CRequestHead& out) {
    if (std::memcmp(head, fmt::kRequestMagic, fmt::kMagicSize) != 0)
        return "not a request frame";
    out.m_nId = hessianser::be_read_int32(head + fmt::kIdOffset);
    // Read as unsigned, a length of FF FF FF FF becomes 4294967295 and fails the limit below
    // instead of passing as -1.
    out.m_nUrlLength = static_cast<std::uint32_t>(hessianser::be_read_int32(head + fmt::kUrlLengthOffset));
    if (out.m_nUrlLength > kMaxUrlBytes)
        return "URL length " + std::to_string(out.m_nUrlLength) + " exceeds " + std::to_string(kMaxUrlBytes);
    return std::string();
}

std::string parseBodyLength(const unsigned char* field, std::uint64_t maxBody, std::uint64_t& out) {
    const std::int64_t length = hessianser::be_read_int64(field);
    // The sign is tested before the cast, and out stays unchanged on a refusal.
    if (length < 0 || static_cast<std::uint64_t>(length) > maxBody)
        return "body length " + std::to_string(length) + " outside 0.." + std::to_string(maxBody);
    out = static_cast<std::uint64_t>(length);
    return std::string();
}

std::uint32_t storedRequestCrc(const unsigned char* frame, std::size_t size) {
    return static_cast<std::uint32_t>(hessianser::be_read_int32(frame + size - fmt::kCrcSize));
}

bool requestCrcMatches(const unsigned char* frame, std::size_t size) {
    // Must come before the subtraction below, which would wrap round for a frame shorter than its
    // fixed fields.
    if (size < fmt::kRequestOverhead)
        return false;
    const std::size_t checksummed = size - fmt::kChecksummedFrom - fmt::kCrcSize;
    return CCrc32::update(0, frame + fmt::kChecksummedFrom, checksummed) == storedRequestCrc(frame, size);
}

void finishResponseFrame(std::string& frame, std::int32_t id, bool corrupt) {
    // Taken before the CRC is appended, so it counts the reply alone. The frame must already hold
    // the room for the header, or this would wrap round.
    const std::size_t dataLength = frame.size() - fmt::kResponseHeadSize;
    char* p = &frame[0];
    std::memcpy(p, fmt::kResponseMagic, fmt::kMagicSize);
    hessianser::be_write_int32(p + fmt::kIdOffset, id);
    hessianser::be_write_int64(p + fmt::kDataLengthOffset, static_cast<std::int64_t>(dataLength));
    std::uint32_t crc = CCrc32::update(0, p + fmt::kChecksummedFrom, frame.size() - fmt::kChecksummedFrom);
    if (corrupt)
        crc ^= 1u;
    char tail[fmt::kCrcSize];
    hessianser::be_write_int32(tail, static_cast<std::int32_t>(crc));
    // Appending may move the string's storage, so p must not be used after this.
    frame.append(tail, fmt::kCrcSize);
}

std::string buildRequestFrame(std::int32_t id, const std::string& url, const std::string& body) {
    std::string frame;
    // Sized once for the whole frame, which keeps p valid through all the writes below.
    frame.resize(fmt::requestSize(url.size(), body.size()));
    char* p = &frame[0];
    std::memcpy(p, fmt::kRequestMagic, fmt::kMagicSize);
    hessianser::be_write_int32(p + fmt::kIdOffset, id);
    hessianser::be_write_int32(p + fmt::kUrlLengthOffset, static_cast<std::int32_t>(url.size()));
    std::memcpy(p + fmt::kRequestHeadSize, url.data(), url.size());
    hessianser::be_write_int64(p + fmt::bodyLengthOffset(url.size()), static_cast<std::int64_t>(body.size()));
    std::memcpy(p + fmt::bodyOffset(url.size()), body.data(), body.size());
    const std::size_t crcAt = frame.size() - fmt::kCrcSize;
    const std::uint32_t crc = CCrc32::update(0, p + fmt::kChecksummedFrom, crcAt - fmt::kChecksummedFrom);
    hessianser::be_write_int32(p + crcAt, static_cast<std::int32_t>(crc));
    return frame;
}

}  // namespace kvrelay
