// The stand-in's call reader: the input is a run of "@REQ" frames, each read
// as a stream connection reads one (its head, body length, the preview of a
// block argument and the CRC-32 over both) and its call served by a call
// processor over a fresh store, in order, so that a session opened by one
// frame is used by the next. A frame whose CRC-32 does not match is served
// all the same: the checksum would stop almost every fuzzed call before the
// code that reads it. Reading stops at the first frame that is cut short or
// refused, as the connection closes there.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/filesystem.hpp>

#include "binary_preview.h"
#include "call_log.h"
#include "call_processor.h"
#include "frame_codec.h"
#include "object_registry.h"
#include "piece_store.h"
#include "scratch_dir.h"
#include "sim_context.h"
#include "sim_options.h"
#include "user_config.h"

using namespace kvrelay;
namespace fmt = frame_format;

namespace {

const char kUsers[] =
    "user alice secret\n"
    "user bob pw\n"
    "set 7 Daily\n"
    "set 9 \"Month End\"\n"
    "grant alice 7 9\n"
    "grant bob 9\n";

// Serves the frames at the front of data; returns how many were served.
int serveFrames(const unsigned char* data, std::size_t size, const CSimOptions& options, CCallProcessor& processor) {
    int served = 0;
    std::size_t at = 0;
    for (;;) {
        const std::size_t left = size - at;
        CRequestHead head;
        if (left < fmt::kRequestHeadSize || !parseRequestHead(data + at, head).empty())
            return served;
        const std::size_t urlAt = at + fmt::kRequestHeadSize;
        if (size - urlAt < std::size_t(head.m_nUrlLength) + fmt::kBodyLengthSize)
            return served;
        std::uint64_t bodyLength = 0;
        if (!parseBodyLength(data + urlAt + head.m_nUrlLength, options.m_nMaxFrameBytes, bodyLength).empty())
            return served;
        const std::size_t bodyAt = at + fmt::bodyOffset(head.m_nUrlLength);
        if (size - bodyAt < bodyLength + fmt::kCrcSize)
            return served;
        const std::size_t frameSize = bodyAt - at + bodyLength + fmt::kCrcSize;
        const unsigned char* body = data + bodyAt;
        const unsigned int len = static_cast<unsigned int>(bodyLength);

        CBinaryPreview preview;
        previewBinaryArgument(body, len, preview);
        const std::size_t checksummed = frameSize - fmt::kChecksummedFrom - fmt::kCrcSize;
        const bool crcMatches = crc32WithSpans(data + at + fmt::kChecksummedFrom, checksummed, preview) ==
                                storedRequestCrc(data + at, frameSize);
        (void)crcMatches;
        std::string answer(fmt::kResponseHeadSize, '\0');
        processor.process(std::string(reinterpret_cast<const char*>(data + urlAt), head.m_nUrlLength), body, len,
                          answer, &preview);
        finishResponseFrame(answer, head.m_nId, false);
        ++served;
        at += frameSize;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const CUserConfig users = CUserConfig::parse(kUsers, "users");
    static const CSimOptions options;
    const std::string storeDir = fuzzScratchDir() + "/store";
    {
        CPieceStore store(storeDir, false);
        CObjectRegistry registry;
        CCallLog log("");
        CSimContext context(options, users, store, registry, log);
        CCallProcessor processor(context);
        serveFrames(data, size, options, processor);
    }
    boost::filesystem::remove_all(storeDir);
    return 0;
}
