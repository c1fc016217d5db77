/*
 * Compares what a gathered message puts into a real pipe with what the accessor's separate write
 * calls put there. Both sides run through bytesWritten, which gives each writer a fresh pipe and
 * reads it to the end, so the comparison covers every byte and the reported count. Further cases
 * check that a refused field leaves the pipe empty, and that a buffer split into spans cannot be
 * told from a whole one.
 */
#include "pipe_message.h"

#include "data_pipe_accessor.h"
#include "pipe_protocol.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

// The code of the request the library sends as one gathered message.
const unsigned char kCode = pipe_protocol::kSbtWriteBuffer;

// Everything one writer puts into a fresh pipe.
std::string bytesWritten(const std::function<int(CDataPipeAccessor&)>& write, int& result) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    CDataPipeAccessor writer(-1, fds[1]);
    // Nothing reads until the writer has finished, so the enlarged pipe must hold the whole
    // message or the write would block for ever. The largest message here is 300012 bytes, against
    // a requested capacity of 1 MiB.
    result = write(writer);
    writer.reset(-1, -1);
    ::close(fds[1]);
    std::string out;
    char chunk[65536];
    // read returns 0 only once the write end is closed, which is why that happens before this
    // loop.
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;)
        out.append(chunk, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return out;
}

typedef std::function<void(CPipeMessage&)> Gather;

// Everything a message gathered by `gather` puts into a fresh pipe; result
// gets what send returned.
std::string bytesSent(const Gather& gather, int& result) {
    return bytesWritten(
        [&](CDataPipeAccessor& p) {
            // The message is built and sent inside the callback, so whatever gather points it to
            // has to outlive only this call.
            CPipeMessage message;
            gather(message);
            return message.send(p);
        },
        result);
}

}  // namespace

TEST(PipeMessage, GivesTheBytesOfTheSeparatePrimitives) {
    const std::string block(300000, '\x6B');
    struct Case {
        const char* name;
        Gather gather;
        std::function<void(CDataPipeAccessor&)> separate;
    } cases[] = {
        {"operation, count and block",
         [&](CPipeMessage& m) { m.oper(kCode).longLong(262144).buffer(block.data(), 262144); },
         [&](CDataPipeAccessor& p) {
             p.SendOper(kCode);
             p.write_long_long(262144);
             p.write_buffer(block.data(), 262144);
         }},
        {"count and block", [&](CPipeMessage& m) { m.longLong(-5).buffer(block.data(), 300000); },
         [&](CDataPipeAccessor& p) { p.write_long_long(-5); p.write_buffer(block.data(), 300000); }},
        {"count alone", [](CPipeMessage& m) { m.longLong(0); }, [](CDataPipeAccessor& p) { p.write_long_long(0); }},
        {"empty buffer between fields", [](CPipeMessage& m) { m.oper(kCode).buffer("", 0).longLong(1); },
         [](CDataPipeAccessor& p) { p.SendOper(kCode); p.write_buffer("", 0); p.write_long_long(1); }},
    };
    for (const Case& c : cases) {
        int gatheredResult = 0;
        int ignored = 0;
        const std::string gathered = bytesSent(c.gather, gatheredResult);
        const std::string separate = bytesWritten(
            [&](CDataPipeAccessor& p) {
                c.separate(p);
                return 0;
            },
            ignored);
        // EXPECT_TRUE on the comparison keeps a mismatch from printing hundreds of thousands of
        // bytes.
        EXPECT_TRUE(gathered == separate) << c.name;
        // send reports lengths and fields as well as data: the first case gives 1 + 8 + 4 + 262144
        // = 262157.
        EXPECT_EQ(gatheredResult, static_cast<int>(separate.size())) << c.name;
    }
}

TEST(PipeMessage, ARefusedFieldSendsNothing) {
    struct Case {
        const char* name;
        Gather gather;
    } cases[] = {
        {"negative buffer length", [](CPipeMessage& m) { m.oper(kCode).longLong(-1).buffer("x", -1); }},
        {"more field bytes than a message holds",
         [](CPipeMessage& m) {
             // Eight values use up the 64 field bytes, so the ninth is the one refused.
             for (int i = 0; i < 9; ++i)
                 m.longLong(i);
         }},
        {"more buffers than a message holds",
         [](CPipeMessage& m) {
             // Each buffer takes two parts, its length and its data. Four buffers fill the eight
             // parts, and the length of the fifth is refused.
             for (int i = 0; i < 9; ++i)
                 m.buffer("ab", 2);
         }},
    };
    for (const Case& c : cases) {
        int result = 0;
        const std::string written = bytesSent(c.gather, result);
        EXPECT_EQ(result, -1) << c.name;
        // The fields accepted before the refused one must not reach the pipe either, since a
        // reader would take them for the start of a request.
        EXPECT_TRUE(written.empty()) << c.name;
    }
}

TEST(PipeMessage, ABufferGatheredFromSpansGivesTheBytesOfOneBuffer) {
    const std::string data(200000, '\0');
    std::string pattern = data;
    // 13 is odd, so the values repeat only every 256 bytes and a span that is swapped, lost or
    // shifted by less than that shows up.
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<char>(i * 13 + 5);
    for (std::size_t spanSize : {std::size_t(200000), std::size_t(32767), std::size_t(100), std::size_t(7)}) {
        // 7-byte spans make more parts than one gathered write takes.
        std::vector<struct iovec> spans;
        // The last span is cut to what is left: with 32767-byte spans, six full ones are followed
        // by one of 3398 bytes. Spans of 7 bytes make 28572 entries.
        for (std::size_t at = 0; at < pattern.size(); at += spanSize)
            spans.push_back(iovec{&pattern[at], std::min(spanSize, pattern.size() - at)});
        // Inserted after the first span, which for the 200000-byte size is also the end of the
        // list.
        spans.insert(spans.begin() + 1, iovec{nullptr, 0});  // an empty span counts nothing
        int gatheredResult = 0;
        int ignored = 0;
        const std::string gathered = bytesSent(
            [&](CPipeMessage& m) { m.longLong(200000).buffer(spans.data(), static_cast<int>(spans.size())); },
            gatheredResult);
        const std::string separate = bytesWritten(
            [&](CDataPipeAccessor& p) {
                p.write_long_long(200000);
                return p.write_buffer(pattern.data(), 200000);
            },
            ignored);
        EXPECT_TRUE(gathered == separate) << spanSize;
        // The total is the same for every span size: 8 + 4 + 200000 = 200012, also when send needs
        // several runs and adds up their results.
        EXPECT_EQ(gatheredResult, static_cast<int>(separate.size())) << spanSize;
    }
}
