// The response side of one stream connection: where the next "@RSP" head and
// each step of a response's data are read into, the checks of the head, the
// length and the checksum, and the growth policy of the response buffer.
// It does no I/O: the connection reads into the buffers handed out here and
// reports each read that completed. Used by the connection's I/O thread only.
#pragma once

#include "stream/frame_format.h"

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace hessiancln {

class CStreamResponseReader {
public:
    // Largest response data accepted; a longer (or negative) length fails the
    // connection before anything is allocated.
    static constexpr std::int64_t kMaxResponseLength = std::int64_t(1) << 30;
    // Response data is read in steps of at most this many bytes, and the
    // buffer grows only as they arrive: an announced length alone commits no
    // more memory than one step (or the largest response already received).
    static constexpr std::size_t kResponseReadStep = std::size_t(4) << 20;

    // The bytes the next response head is read into.
    boost::asio::mutable_buffer headBuffer() { return boost::asio::buffer(m_aResponseHeader); }
    // Checks the head read into headBuffer() and starts its response. Raises
    // invoke_exception "Remote side did not send a response back. (...)"
    // for another magic, and "Failed to allocate N bytes for data receiving"
    // for a length out of range.
    void headReceived();
    // Makes room for the next step of the response's data and checksum and
    // returns the bytes to read it into; the step ends at the buffer's
    // capacity, so a buffer set up for the whole response takes it in one
    // read. Raises "Failed to allocate ..." when the buffer cannot grow.
    boost::asio::mutable_buffer nextStep();
    // Records that the step nextStep() handed out has been read whole; true
    // once the whole response is in.
    bool stepReceived();
    // Checks the whole response's checksum and cuts the checksum off. The data
    // is returned in place: the caller may take the string over; otherwise
    // its capacity stays for the next response. Raises "Response checksums
    // mismatch: A != B".
    std::string& verifiedData();
    std::int32_t responseId() const { return m_nCurrentResponseId; }

    // Bytes of the current response in the buffer, and how many the buffer
    // holds allocated (tests look at both).
    std::size_t received() const { return m_nResponseReceived; }
    std::size_t capacity() const { return m_sResponseBuff.capacity(); }
    // Frees the buffer; a stopped connection keeps no response memory.
    void release() { std::string().swap(m_sResponseBuff); }

private:
    // Raises the "Failed to allocate" failure for a length out of range.
    static void checkResponseLength(std::int64_t dataLength);
    // Makes the buffer's capacity at least `size` bytes (those received so
    // far and the next step), growing it no faster than data arrives.
    void ensureResponseBuffAllocated(std::size_t size);

    unsigned char m_aResponseHeader[frame_format::kResponseHeadSize] = {};
    std::int32_t m_nCurrentResponseId = 0;
    std::int64_t m_nCurrentResponseLength = 0;
    // The response being read, then its checksum. The checksum is cut off
    // before the caller gets the string itself, so no reply is copied.
    std::string m_sResponseBuff;
    // Data and checksum bytes of the response being read, how many of them
    // are in the buffer, and where the step being read ends (the buffer may
    // be longer: the step being read, or a previous response's bytes).
    std::size_t m_nResponseTotal = 0;
    std::size_t m_nResponseReceived = 0;
    std::size_t m_nStepEnd = 0;
    // The largest response (data and checksum) received whole: a buffer of
    // that size may be set up before the next response's data arrives, so a
    // peer that answers with blocks of one size costs no regrowing, even when
    // the callers take every reply over.
    std::size_t m_nLargestResponse = 0;
};

}  // namespace hessiancln
