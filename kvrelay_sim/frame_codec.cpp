#include "frame_codec.h"

#include <cstring>

#include "big_endian_data_encode.h"
#include "crc32.h"

namespace kvrelay {

std::uint32_t crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lengthB) {
    thread_local CCrc32::CCombiner cache[4] = {CCrc32::CCombiner(0), CCrc32::CCombiner(0), CCrc32::CCombiner(0),
                                               CCrc32::CCombiner(0)};
    thread_local unsigned next = 0;
    for (const CCrc32::CCombiner& combiner : cache)
        if (combiner.lengthB() == lengthB)
            return combiner(crcA, crcB);
    CCrc32::CCombiner& slot = cache[next++ % 4];
    slot = CCrc32::CCombiner(lengthB);
    return slot(crcA, crcB);
}

std::string parseRequestHead(const unsigned char* head, CRequestHead& out) {
    if (std::memcmp(head, "@REQ", 4) != 0)
        return "not a request frame";
    out.m_nId = hessianser::be_read_int32(head + 4);
    out.m_nUrlLength = static_cast<std::uint32_t>(hessianser::be_read_int32(head + 8));
    if (out.m_nUrlLength > kMaxUrlBytes)
        return "URL length " + std::to_string(out.m_nUrlLength) + " exceeds " + std::to_string(kMaxUrlBytes);
    return std::string();
}

std::string parseBodyLength(const unsigned char* field, std::uint64_t maxBody, std::uint64_t& out) {
    const std::int64_t length = hessianser::be_read_int64(field);
    if (length < 0 || static_cast<std::uint64_t>(length) > maxBody)
        return "body length " + std::to_string(length) + " outside 0.." + std::to_string(maxBody);
    out = static_cast<std::uint64_t>(length);
    return std::string();
}

std::uint32_t storedRequestCrc(const unsigned char* frame, std::size_t size) {
    return static_cast<std::uint32_t>(hessianser::be_read_int32(frame + size - kCrcBytes));
}

bool requestCrcMatches(const unsigned char* frame, std::size_t size) {
    if (size < kRequestHeadBytes + kBodyLengthBytes + kCrcBytes)
        return false;
    return CCrc32::update(0, frame + 4, size - 4 - kCrcBytes) == storedRequestCrc(frame, size);
}

void finishResponseFrame(std::string& frame, std::int32_t id, bool corrupt) {
    const std::size_t dataLength = frame.size() - kResponseHeadBytes;
    char* p = &frame[0];
    std::memcpy(p, "@RSP", 4);
    hessianser::be_write_int32(p + 4, id);
    hessianser::be_write_int64(p + 8, static_cast<std::int64_t>(dataLength));
    std::uint32_t crc = CCrc32::update(0, p + 4, frame.size() - 4);
    if (corrupt)
        crc ^= 1u;
    char tail[kCrcBytes];
    hessianser::be_write_int32(tail, static_cast<std::int32_t>(crc));
    frame.append(tail, kCrcBytes);
}

std::string buildRequestFrame(std::int32_t id, const std::string& url, const std::string& body) {
    std::string frame;
    frame.resize(kRequestHeadBytes + url.size() + kBodyLengthBytes + body.size() + kCrcBytes);
    char* p = &frame[0];
    std::memcpy(p, "@REQ", 4);
    hessianser::be_write_int32(p + 4, id);
    hessianser::be_write_int32(p + 8, static_cast<std::int32_t>(url.size()));
    std::memcpy(p + kRequestHeadBytes, url.data(), url.size());
    hessianser::be_write_int64(p + kRequestHeadBytes + url.size(), static_cast<std::int64_t>(body.size()));
    std::memcpy(p + kRequestHeadBytes + url.size() + kBodyLengthBytes, body.data(), body.size());
    const std::size_t crcAt = frame.size() - kCrcBytes;
    hessianser::be_write_int32(p + crcAt, static_cast<std::int32_t>(CCrc32::update(0, p + 4, crcAt - 4)));
    return frame;
}

}  // namespace kvrelay
