/*
 * Drives CDataPipeAccessor over real kernel pipes inside one process and checks results, the exact
 * bytes on the wire and the state left behind. Most tests write with one accessor and read with
 * another, while raw descriptors let a test forge a damaged stream or inspect what was sent. Reads
 * that must leave the stream in step are followed by a known integer or marker, which comes back
 * intact only if the call consumed exactly its own bytes. Transfers that can outgrow the pipe run
 * one side on a second thread, since a single thread would block on itself. Tests that change a
 * signal's disposition put the old one back, because it belongs to the whole process.
 */
#include "data_pipe_accessor.h"
#include "pipe_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<unsigned char>;

// One pipe: `writer` writes into it, `reader` reads from it, and the test can
// reach both raw descriptors to see or forge the exact bytes.
class PipePair : public ::testing::Test {
protected:
    void SetUp() override { openPipe(); }
    void TearDown() override { closeAll(); }

    // Replaces the pipe with a fresh one.
    void openPipe() {
        // Closes the previous pipe first, so a test can call this once per case without leaking
        // descriptors. On the first call both raw descriptors are -1 and nothing is closed.
        closeAll();
        int fds[2];
        // A failed ASSERT returns from this helper only; the calling test goes on with both raw
        // descriptors still at -1.
        ASSERT_EQ(::pipe(fds), 0);
        m_nRawRead = fds[0];
        m_nRawWrite = fds[1];
        // Each accessor gets one end and -1 for the other. The same number is now held by the
        // fixture and by an accessor that would close it on destruction, so the ends have to be
        // closed through closeWriter and closeReader, which detach the accessor first.
        reader.reset(m_nRawRead, -1);
        writer.reset(-1, m_nRawWrite);
    }

    void closeAll() {
        closeWriter();
        closeReader();
    }

    // Everything written so far, without blocking once the pipe is empty.
    Bytes drain() {
        ::fcntl(m_nRawRead, F_SETFL, ::fcntl(m_nRawRead, F_GETFL) | O_NONBLOCK);
        // The read end is non-blocking during the loop, so an empty pipe makes read fail instead
        // of waiting for a writer that is this same thread. Blocking mode is put back afterwards
        // because the reader accessor uses the same descriptor and relies on read waiting for
        // data.
        Bytes out;
        unsigned char chunk[4096];
        for (;;) {
            ssize_t got = ::read(m_nRawRead, chunk, sizeof chunk);
            // Stops on -1 (pipe empty for now) as well as on 0 (the write end is closed), so it
            // works before and after closeWriter.
            if (got <= 0)
                break;
            out.insert(out.end(), chunk, chunk + got);
        }
        ::fcntl(m_nRawRead, F_SETFL, ::fcntl(m_nRawRead, F_GETFL) & ~O_NONBLOCK);
        return out;
    }

    // Puts bytes into the pipe without the accessor, which is how a test sends a length that the
    // writer would refuse or a message that breaks off. Nobody reads meanwhile, so the bytes must
    // fit in the pipe or the call blocks.
    void rawWrite(const Bytes& bytes) {
        ASSERT_EQ(::write(m_nRawWrite, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // The peer goes away: the write end closes.
    void closeWriter() {
        // reset forgets the number without closing it, so the accessor's destructor cannot close
        // it a second time, or close an unrelated descriptor that has since taken the number. The
        // -1 check and assignment make a repeated call harmless, as when TearDown follows a test
        // that closed this end itself.
        writer.reset(-1, -1);
        if (m_nRawWrite >= 0)
            ::close(m_nRawWrite);
        m_nRawWrite = -1;
    }

    // Same order as closeWriter: detach the accessor, then close. With no read end left, later
    // writes meet a broken pipe.
    void closeReader() {
        reader.reset(-1, -1);
        if (m_nRawRead >= 0)
            ::close(m_nRawRead);
        m_nRawRead = -1;
    }

    // The fixture owns both raw descriptors; -1 means closed. TearDown closes them and leaves the
    // accessors at -1 before the accessors are destroyed.
    int m_nRawRead = -1;
    int m_nRawWrite = -1;
    CDataPipeAccessor reader{-1, -1};
    CDataPipeAccessor writer{-1, -1};
};

// Copies the integer's own memory, so the prefix has the host's byte order, as the accessor's
// does. On a little-endian host 3 becomes 03 00 00 00.
Bytes lengthPrefix(std::int32_t n) {
    Bytes out(4);
    std::memcpy(out.data(), &n, 4);
    return out;
}

// The first argument is taken by value, so appending changes a copy and constants such as a shared
// marker stay as they are.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Takes the characters only, with no terminating NUL, matching how strings travel.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

// Expected bytes are spelled out low byte first, so this holds on little-endian hosts only. It
// pins the wire format itself, which a round trip cannot do: a writer and reader that were wrong
// in the same way would still agree.
TEST_F(PipePair, FixedWidthWritersPutNativeLittleEndianBytes) {
    struct Case {
        const char* name;
        std::function<int(CDataPipeAccessor&)> write;
        Bytes expected;
    };
    // Values are picked so that a swapped order or wrong width shows: 262144 is 0x40000, so the
    // only non-zero byte is the third of eight, and -2 gives FE followed by FF up to the type's
    // width.
    const std::vector<Case> cases = {
        {"SendOper 127", [](CDataPipeAccessor& p) { return p.SendOper(127); }, {0x7F}},
        {"SendOper 0xFF", [](CDataPipeAccessor& p) { return p.SendOper(0xFF); }, {0xFF}},
        {"write_char", [](CDataPipeAccessor& p) { return p.write_char('A'); }, {0x41}},
        {"write_bool true", [](CDataPipeAccessor& p) { return p.write_bool(true); }, {0x01}},
        {"write_bool false", [](CDataPipeAccessor& p) { return p.write_bool(false); }, {0x00}},
        {"write_int", [](CDataPipeAccessor& p) { return p.write_int(0x01020304); }, {0x04, 0x03, 0x02, 0x01}},
        {"write_int negative", [](CDataPipeAccessor& p) { return p.write_int(-2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
        {"write_int16", [](CDataPipeAccessor& p) { return p.write_int16(-2); }, {0xFE, 0xFF}},
        {"write_int32", [](CDataPipeAccessor& p) { return p.write_int32(0x7FFFFFFF); }, {0xFF, 0xFF, 0xFF, 0x7F}},
        {"write_uint32", [](CDataPipeAccessor& p) { return p.write_uint32(0xFFFFFFFEu); }, {0xFE, 0xFF, 0xFF, 0xFF}},
        {"write_long", [](CDataPipeAccessor& p) { return p.write_long(-1); }, Bytes(8, 0xFF)},
        {"write_int64", [](CDataPipeAccessor& p) { return p.write_int64(0x0102030405060708LL); },
         {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {"write_long_long", [](CDataPipeAccessor& p) { return p.write_long_long(262144); },
         {0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.write(writer), static_cast<int>(c.expected.size()));
        // Compares everything in the pipe, so surplus bytes fail too, and leaves it empty for the
        // next case.
        EXPECT_EQ(drain(), c.expected);
    }
}

TEST_F(PipePair, FixedWidthValuesRoundTripWithTheirWidthAsResult) {
    const std::int64_t longs[] = {0, 1, -1, INT64_MIN, INT64_MAX, 0x0102030405060708LL};
    for (std::int64_t v : longs) {
        std::int64_t a = 0, b = 0, c = 0;
        // Three writes are queued before the first read, 24 bytes in all. The reads must follow in
        // the same order with the same widths, as nothing in the stream marks where a value
        // starts.
        ASSERT_EQ(writer.write_long(v), 8);
        ASSERT_EQ(writer.write_int64(v), 8);
        ASSERT_EQ(writer.write_long_long(v), 8);
        EXPECT_EQ(reader.read_long(a), 8);
        EXPECT_EQ(reader.read_int64(b), 8);
        EXPECT_EQ(reader.read_long_long(c), 8);
        EXPECT_EQ(a, v);
        EXPECT_EQ(b, v);
        EXPECT_EQ(c, v);
    }
    const std::int32_t ints[] = {0, 1, -1, INT32_MIN, INT32_MAX};
    for (std::int32_t v : ints) {
        std::int32_t a = 0, b = 0;
        std::uint32_t u = 0;
        std::int16_t s = 0;
        ASSERT_EQ(writer.write_int(v), 4);
        ASSERT_EQ(writer.write_int32(v), 4);
        ASSERT_EQ(writer.write_uint32(static_cast<std::uint32_t>(v)), 4);
        // Narrowing keeps the low 16 bits, so INT32_MAX travels as -1 and INT32_MIN as 0; the
        // check below narrows the same way.
        ASSERT_EQ(writer.write_int16(static_cast<std::int16_t>(v)), 2);
        EXPECT_EQ(reader.read_int(a), 4);
        EXPECT_EQ(reader.read_int32(b), 4);
        EXPECT_EQ(reader.read_uint32(u), 4);
        EXPECT_EQ(reader.read_int16(s), 2);
        EXPECT_EQ(a, v);
        EXPECT_EQ(b, v);
        EXPECT_EQ(u, static_cast<std::uint32_t>(v));
        EXPECT_EQ(s, static_cast<std::int16_t>(v));
    }
    char ch = 0;
    bool flag = false;
    ASSERT_EQ(writer.write_char('\xFF'), 1);
    ASSERT_EQ(writer.write_bool(true), 1);
    EXPECT_EQ(reader.read_char(ch), 1);
    // Plain char may be signed or unsigned depending on the platform; going through signed char
    // gives -1 for the byte FF on both.
    EXPECT_EQ(static_cast<int>(static_cast<signed char>(ch)), -1);
    EXPECT_EQ(reader.read_bool(flag), 1);
    EXPECT_TRUE(flag);
}

// The result counts the data without its prefix: "abc" puts seven bytes in the pipe and returns 3.
TEST_F(PipePair, StringsTravelAsLengthAndBytesWithoutTerminator) {
    EXPECT_EQ(writer.write_string("abc"), 3);
    EXPECT_EQ(drain(), concat(lengthPrefix(3), text("abc")));

    EXPECT_EQ(writer.write_buffer("\x01\x02", 2), 2);
    EXPECT_EQ(drain(), concat(lengthPrefix(2), {0x01, 0x02}));
}

TEST_F(PipePair, EmptyStringIsAZeroLengthAndReadsBackEmptyWithResultZero) {
    EXPECT_EQ(writer.write_string(""), 0);
    EXPECT_EQ(drain(), lengthPrefix(0));

    ASSERT_EQ(writer.write_string(""), 0);
    // A result of 0 from a read can also mean end of file, so the result alone does not prove
    // success. Getting 42 back shows that the empty string took its four length bytes and nothing
    // more.
    ASSERT_EQ(writer.write_int(42), 4);
    std::string value = "left over";
    EXPECT_EQ(reader.read_string(value), 0);
    EXPECT_EQ(value, "");
    std::int32_t next = 0;
    EXPECT_EQ(reader.read_int(next), 4);
    EXPECT_EQ(next, 42);
}

TEST_F(PipePair, EmbeddedNulIsSentWholeAndTheStringReadStopsAtIt) {
    // The explicit size is needed: built from the literal alone, the string would end at the first
    // NUL and hold just "ab".
    const std::string withNul("ab\0cd", 5);
    EXPECT_EQ(writer.write_string(withNul), 5);
    EXPECT_EQ(drain(), concat(lengthPrefix(5), {'a', 'b', 0, 'c', 'd'}));

    ASSERT_EQ(writer.write_string(withNul), 5);
    ASSERT_EQ(writer.write_int(7), 4);
    std::string value;
    // The result is the five bytes transferred, not the two kept, so a caller must not take it for
    // the length of the text.
    EXPECT_EQ(reader.read_string(value), 5);
    EXPECT_EQ(value, "ab");
    std::int32_t next = 0;
    EXPECT_EQ(reader.read_int(next), 4);
    EXPECT_EQ(next, 7) << "the bytes after the NUL must have been consumed";
}

TEST_F(PipePair, BoundedStringReadConsumesEverythingAndKeepsWhatFits) {
    const std::string twenty = "ABCDEFGHIJKLMNOPQRST";
    struct Case {
        std::size_t capacity;
        std::string kept;
    };
    // Capacities around the edge for 20 characters: 20 keeps 19 and the NUL, 21 is the first that
    // holds the whole text, and 1 has room for the NUL alone.
    const std::vector<Case> cases = {
        {8, "ABCDEFG"}, {1, ""}, {20, "ABCDEFGHIJKLMNOPQRS"}, {21, twenty}, {64, twenty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        ASSERT_EQ(writer.write_string(twenty), 20);
        ASSERT_EQ(writer.write_int(99), 4);
        // Eight guard bytes follow the stated capacity; any of them losing its '#' reveals a write
        // past the bound.
        std::vector<char> destination(c.capacity + 8, '#');
        // The result is the full 20 even when less is kept, so truncation shows as a result of
        // capacity or more: 20 with capacity 8, or with capacity 20.
        EXPECT_EQ(reader.read_string(destination.data(), c.capacity), 20);
        EXPECT_EQ(std::string(destination.data()), c.kept);
        for (std::size_t i = c.capacity; i < destination.size(); ++i)
            ASSERT_EQ(destination[i], '#') << "wrote past the capacity at " << i;
        std::int32_t next = 0;
        EXPECT_EQ(reader.read_int(next), 4);
        EXPECT_EQ(next, 99);
    }
}

TEST_F(PipePair, BoundedStringReadWithNoRoomStoresNothingButConsumes) {
    ASSERT_EQ(writer.write_string("hello"), 5);
    ASSERT_EQ(writer.write_int(5), 4);
    char untouched = '#';
    // With capacity 0 not even the NUL may be stored, so the single byte passed here has to keep
    // its '#'.
    EXPECT_EQ(reader.read_string(&untouched, 0), 5);
    EXPECT_EQ(untouched, '#');
    std::int32_t next = 0;
    EXPECT_EQ(reader.read_int(next), 4);
    EXPECT_EQ(next, 5);
}

TEST_F(PipePair, BufferReadFillsTheCallersBlockWhenItFits) {
    const std::string block = "0123456789";
    ASSERT_EQ(writer.write_buffer(block.data(), 10), 10);
    char buffer[10];
    std::int32_t n = 0;
    EXPECT_EQ(reader.read_buffer(buffer, sizeof buffer, n), 10);
    EXPECT_EQ(n, 10);
    EXPECT_EQ(std::string(buffer, 10), block);

    // A null pointer is acceptable with length 0, as there are no bytes to fetch from it; just the
    // length goes out.
    ASSERT_EQ(writer.write_buffer(nullptr, 0), 0);
    EXPECT_EQ(reader.read_buffer(buffer, sizeof buffer, n), 0);
    EXPECT_EQ(n, 0);
}

TEST_F(PipePair, BufferLongerThanTheBlockIsDroppedAndTheBlockLeftAlone) {
    const std::string block(100, 'x');
    ASSERT_EQ(writer.write_buffer(block.data(), 100), 100);
    ASSERT_EQ(writer.write_int(3), 4);
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    std::int32_t n = 0;
    // The stated capacity is 10 although the array has 16 bytes, so the comparison below covers
    // the block and the space behind it. The result is 100, the number of bytes dropped, and looks
    // like success; n against capacity is what tells the two apart.
    EXPECT_EQ(reader.read_buffer(buffer, 10, n), 100);
    EXPECT_EQ(n, 100) << "the announced length tells the caller it did not fit";
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(16, '#'));
    std::int32_t next = 0;
    EXPECT_EQ(reader.read_int(next), 4);
    EXPECT_EQ(next, 3);
}

// One MiB is far beyond the usual capacity of a pipe, so the writer has to block and resume many
// times and the reader has to join many short reads. Either side alone on one thread would hang.
TEST_F(PipePair, BlocksLargerThanThePipeCrossWhole) {
    std::string block(1 << 20, '\0');
    // The pattern runs through all 256 byte values before repeating, because 7 is odd, so a lost
    // or repeated stretch shows unless its length is a multiple of 256.
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 7 + 3);
    int written = 0;
    std::thread peer([&] { written = writer.write_buffer(block.data(), static_cast<std::int32_t>(block.size())); });
    std::string received(block.size(), '\0');
    std::int32_t n = 0;
    int result = reader.read_buffer(&received[0], static_cast<std::int32_t>(received.size()), n);
    // The join comes before written is read; until then the other thread may still be storing it.
    peer.join();
    EXPECT_EQ(written, 1 << 20);
    EXPECT_EQ(result, 1 << 20);
    EXPECT_EQ(received, block);
}

TEST_F(PipePair, AllocatingReadReturnsATerminatedCopyTheCallerFrees) {
    ASSERT_EQ(writer.write_string("error text"), 10);
    char* text = nullptr;
    std::int32_t n = 0;
    EXPECT_EQ(reader.read_buffer_alloc(text, n), 10);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(n, 10);
    EXPECT_STREQ(text, "error text");
    std::free(text);

    ASSERT_EQ(writer.write_string(""), 0);
    // An empty string still yields an allocated block holding one NUL, although the result is 0.
    // Ownership follows the pointer and not the result, hence the free below.
    EXPECT_EQ(reader.read_buffer_alloc(text, n), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    std::free(text);
}

TEST_F(PipePair, NegativeLengthIsAPipeFailureWithNothingReadOrAllocated) {
    const Bytes marker = {0xAB, 0xCD};
    struct Case {
        const char* name;
        std::function<int(CDataPipeAccessor&)> read;
    };
    // A non-null marker that is never dereferenced: the null check after the loop passes only if
    // read_buffer_alloc itself cleared the pointer.
    char* allocated = reinterpret_cast<char*>(1);
    char bounded[8] = "#######";
    char block[8];
    const std::vector<Case> cases = {
        {"read_buffer", [&](CDataPipeAccessor& p) { std::int32_t n = 0; return p.read_buffer(block, 8, n); }},
        {"read_buffer_alloc", [&](CDataPipeAccessor& p) { std::int32_t n = 0; return p.read_buffer_alloc(allocated, n); }},
        {"read_string", [](CDataPipeAccessor& p) { std::string s; return p.read_string(s); }},
        {"read_secret", [](CDataPipeAccessor& p) { SecretBytes s; return p.read_secret(s); }},
        {"bounded read_string", [&](CDataPipeAccessor& p) { return p.read_string(bounded, sizeof bounded); }},
    };
    for (std::int32_t length : {-1, -5, INT32_MIN}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(length));
            // The marker stands where data would follow. A reader that went on past the bad length
            // would take some of it, and draining it also empties the pipe for the next reader.
            rawWrite(concat(lengthPrefix(length), marker));
            EXPECT_EQ(c.read(reader), -1);
            EXPECT_EQ(drain(), marker) << "nothing after the length may be consumed";
        }
        EXPECT_EQ(allocated, nullptr);
    }
}

TEST_F(PipePair, StringLengthAboveTheBoundIsAPipeFailureWithNothingReadOrAllocated) {
    // A damaged length must not make a reader allocate (up to 2 GiB) before
    // any data arrives.
    const Bytes marker = {0x5A, 0xA5};
    char* allocated = reinterpret_cast<char*>(1);
    char bounded[8] = "#######";
    // read_buffer is not in this list: it allocates nothing and treats a length above its caller's
    // capacity as a block to drop, not as a failure.
    const std::vector<std::pair<const char*, std::function<int(CDataPipeAccessor&)>>> readers = {
        {"read_buffer_alloc", [&](CDataPipeAccessor& p) { std::int32_t n = 0; return p.read_buffer_alloc(allocated, n); }},
        {"read_string", [](CDataPipeAccessor& p) { std::string s; return p.read_string(s); }},
        {"read_secret", [](CDataPipeAccessor& p) { SecretBytes s; return p.read_secret(s); }},
        {"bounded read_string", [&](CDataPipeAccessor& p) { return p.read_string(bounded, sizeof bounded); }},
    };
    // The first length past the bound and the largest a signed 32-bit prefix can hold.
    for (std::int32_t length : {pipe_protocol::kMaxStringBytes + 1, INT32_MAX}) {
        for (const auto& entry : readers) {
            SCOPED_TRACE(std::string(entry.first) + " " + std::to_string(length));
            rawWrite(concat(lengthPrefix(length), marker));
            EXPECT_EQ(entry.second(reader), -1);
            EXPECT_EQ(drain(), marker) << "nothing after the length may be consumed";
        }
        EXPECT_EQ(allocated, nullptr);
    }
}

// Counterpart of the test above: the bound itself is still accepted, so the check must reject only
// lengths greater than it.
TEST_F(PipePair, StringOfExactlyTheBoundCrossesWhole) {
    const std::string longest(static_cast<std::size_t>(pipe_protocol::kMaxStringBytes), 'n');
    // The sender has its own thread because a string this long may not fit in the pipe, and the
    // write would then wait for the read below. Each accessor is still used by one thread only.
    std::thread sender([&] { EXPECT_EQ(writer.write_string(longest), pipe_protocol::kMaxStringBytes); });
    std::string got;
    EXPECT_EQ(reader.read_string(got), pipe_protocol::kMaxStringBytes);
    sender.join();
    EXPECT_EQ(got, longest);
}

TEST_F(PipePair, WriterClosingMidIntegerGivesZeroAndKeepsTheValue) {
    struct Case {
        const char* name;
        std::size_t sent;
        std::function<int(CDataPipeAccessor&)> read;
    };
    // Distinct starting values, checked after the loop: the bytes of a broken-off integer must not
    // reach the caller's variable.
    std::int16_t s = 11;
    std::int32_t i = 22;
    std::int64_t l = 33;
    // The second field is how many bytes arrive, always fewer than the read needs: 1 of 2, 3 of 4,
    // 5 or 7 of 8, 2 of a 4-byte length, and none for read_char.
    const std::vector<Case> cases = {
        {"read_int16", 1, [&](CDataPipeAccessor& p) { return p.read_int16(s); }},
        {"read_int", 3, [&](CDataPipeAccessor& p) { return p.read_int(i); }},
        {"read_long", 5, [&](CDataPipeAccessor& p) { return p.read_long(l); }},
        {"read_long_long", 7, [&](CDataPipeAccessor& p) { return p.read_long_long(l); }},
        {"read_buffer length", 2, [](CDataPipeAccessor& p) { char b[4]; std::int32_t n = 0; return p.read_buffer(b, 4, n); }},
        {"bounded read_string length", 2, [](CDataPipeAccessor& p) { char b[4]; return p.read_string(b, 4); }},
        {"read_char", 0, [](CDataPipeAccessor& p) { char c; return p.read_char(c); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case closed its write end for good, so each case needs a new pipe.
        openPipe();
        rawWrite(Bytes(c.sent, 0x01));
        closeWriter();
        EXPECT_EQ(c.read(reader), 0);
    }
    EXPECT_EQ(s, 11);
    EXPECT_EQ(i, 22);
    EXPECT_EQ(l, 33);
}

TEST_F(PipePair, WriterClosingInsideAStringGivesNoText) {
    // The allocating readers report a missing length as -1 and missing data
    // as 0 with an empty text.
    rawWrite(Bytes{0x01});
    closeWriter();
    std::string value = "unchanged";
    // With the length incomplete the string is not assigned at all; in the next step, where the
    // length arrives but the data does not, it is cleared. A caller cannot count on an empty
    // string after every failure.
    EXPECT_EQ(reader.read_string(value), -1);
    EXPECT_EQ(value, "unchanged");

    openPipe();
    // Ten bytes are announced and three arrive before the end of file. The three must not surface
    // as a shortened text.
    rawWrite(concat(lengthPrefix(10), text("abc")));
    closeWriter();
    EXPECT_EQ(reader.read_string(value), 0);
    EXPECT_EQ(value, "");

    openPipe();
    rawWrite(concat(lengthPrefix(10), text("abc")));
    closeWriter();
    char bounded[32];
    EXPECT_EQ(reader.read_string(bounded, sizeof bounded), 0);
    // The bounded form also ends as an empty text, so the three bytes that did arrive are not left
    // there as a string.
    EXPECT_STREQ(bounded, "");
}

// A password is read into a SecretBytes with the result and the bytes a
// string read gives, and the next field starts in place.
TEST_F(PipePair, SecretReadKeepsWhatAStringReadKeeps) {
    struct Case {
        const char* name;
        Bytes sent;
        bool writerCloses;
        int result;
        std::string kept;
    };
    // Results follow the transfer and not what is kept: the NUL case returns 5 while two bytes
    // remain. A length that breaks off gives -1, missing data gives 0.
    const std::vector<Case> cases = {
        {"plain", concat(lengthPrefix(6), text("s3cret")), false, 6, "s3cret"},
        {"empty", lengthPrefix(0), false, 0, ""},
        {"stops at a NUL", concat(lengthPrefix(5), {'p', 'w', 0, 'x', 'y'}), false, 5, "pw"},
        {"writer gone inside", concat(lengthPrefix(10), text("abc")), true, 0, ""},
        {"writer gone inside the length", Bytes{0x01}, true, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openPipe();
        rawWrite(c.sent);
        if (c.writerCloses) {
            closeWriter();
        } else {
            // Possible only while the write end is open, so the check that the next field starts
            // in place is limited to these cases.
            ASSERT_EQ(writer.write_int(42), 4);
        }
        // Old content must vanish on every outcome. This differs from read_string, which leaves
        // its target as it was when the length cannot be read.
        SecretBytes secret("left over");
        EXPECT_EQ(reader.read_secret(secret), c.result);
        EXPECT_EQ(secret.view(), c.kept);
        if (!c.writerCloses) {
            std::int32_t next = 0;
            EXPECT_EQ(reader.read_int(next), 4);
            EXPECT_EQ(next, 42);
        }
    }
}

TEST_F(PipePair, EmptyWriteSendsNothing) {
    EXPECT_EQ(writer.full_write("x", 0), 0);
    EXPECT_TRUE(drain().empty());
    // A negative size must be caught before the prefix is written; otherwise the peer would
    // receive a length it has to treat as a pipe failure.
    EXPECT_EQ(writer.write_buffer("x", -1), -1);
    EXPECT_TRUE(drain().empty());
}

namespace {
// Atomic because a signal handler changes it, possibly in the middle of the test's own code.
std::atomic<int> g_sigPipeCount{0};
void countSigPipe(int) { g_sigPipeCount++; }
}  // namespace

TEST_F(PipePair, WriteToAVanishedReaderFailsWithoutSignallingTheProcess) {
    closeReader();
    // The default disposition would end the program, and the counting handler would record a
    // delivery the default run cannot report. Running both also shows that whichever disposition
    // was set survives the writes.
    for (auto disposition : {SIG_DFL, &countSigPipe}) {
        struct sigaction wanted {}, before {}, after {};
        wanted.sa_handler = disposition;
        sigemptyset(&wanted.sa_mask);
        ASSERT_EQ(sigaction(SIGPIPE, &wanted, &before), 0);
        g_sigPipeCount = 0;

        // With the default disposition a SIGPIPE reaching the process would
        // end this test program here.
        EXPECT_EQ(writer.write_int(1), -1);
        EXPECT_EQ(writer.write_string("more"), -1);

        // Blocking the signal is not enough: one left pending would be delivered as soon as the
        // thread unblocked it, so the writes must also have removed it.
        sigset_t pending;
        sigpending(&pending);
        EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
        EXPECT_EQ(g_sigPipeCount.load(), 0);
        sigset_t mask;
        // With a null new set the call changes nothing and just reports the current mask.
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "the thread's mask must be restored";
        // Puts back the disposition from before the test and, in the same call, fetches the one in
        // force until now for the comparison.
        ASSERT_EQ(sigaction(SIGPIPE, &before, &after), 0);
        EXPECT_EQ(after.sa_handler, disposition) << "the disposition must be left as it was";
    }
}

TEST_F(PipePair, GatheredWriteSendsThePartsInOrderThroughPartialWrites) {
    // Far more than the pipe holds, so writev returns short counts that end
    // inside a part as well as on part boundaries.
    std::string a(3, 'a'), b(200000, 'b'), c(1, 'c'), d(70001, 'd');
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<char>(i * 7);
    // Sizes 3, 200000, 0, 1 and 70001, 270005 bytes in all. The null part of size 0 sits in the
    // middle, so resuming after a short write has to step over it.
    struct iovec parts[] = {{&a[0], a.size()}, {&b[0], b.size()}, {nullptr, 0}, {&c[0], c.size()}, {&d[0], d.size()}};
    const std::size_t total = a.size() + b.size() + c.size() + d.size();
    std::string received(total, '\0');
    std::thread slowReader([&] {
        std::size_t got = 0;
        while (got < total) {
            // The pause and the 5000-byte limit keep the pipe nearly full, so the writer finds
            // little room and has to continue from many different offsets.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            const ssize_t n = ::read(m_nRawRead, &received[got], std::min<std::size_t>(total - got, 5000));
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
    });
    EXPECT_EQ(writer.full_writev(parts, 5), static_cast<int>(total));
    slowReader.join();
    // Compared inside EXPECT_TRUE so that a mismatch does not print both 270005-byte strings.
    EXPECT_TRUE(received == a + b + c + d);
}

TEST_F(PipePair, GatheredWriteOfNothingOrOfTooManyPartsWritesNothing) {
    struct iovec empty[] = {{nullptr, 0}, {nullptr, 0}};
    EXPECT_EQ(writer.full_writev(empty, 2), 0);
    EXPECT_EQ(writer.full_writev(empty, 0), 0);
    // A negative part count is an error, -1, while no parts or only empty parts are a normal write
    // of nothing, 0.
    EXPECT_EQ(writer.full_writev(empty, -1), -1);
    EXPECT_TRUE(drain().empty());
}

// Repeats the broken pipe check for the gathered write, with a single one-byte part, so the
// failure comes from the missing reader and not from a full pipe.
TEST_F(PipePair, GatheredWriteToAVanishedReaderFailsWithoutSignallingTheProcess) {
    closeReader();
    struct sigaction wanted {}, before {};
    wanted.sa_handler = SIG_DFL;  // a SIGPIPE reaching the process would end it
    sigemptyset(&wanted.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &wanted, &before), 0);
    char byte = 'x';
    struct iovec part = {&byte, 1};
    EXPECT_EQ(writer.full_writev(&part, 1), -1);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    ASSERT_EQ(sigaction(SIGPIPE, &before, nullptr), 0);
}

TEST_F(PipePair, PollReportsDataEndOfFileTimeOutAndMissingDescriptor) {
    EXPECT_EQ(reader.pollRead(10), 0);
    ASSERT_EQ(writer.write_char('x'), 1);
    EXPECT_GT(reader.pollRead(10), 0);
    // Takes the byte out before the write end closes, so the next positive result can come only
    // from end of file.
    drain();
    closeWriter();
    EXPECT_GT(reader.pollRead(10), 0) << "end of file counts as ready";

    CDataPipeAccessor none(-1, -1);
    // The long time-out makes a mistake obvious: a call that waited instead of returning at once
    // would hold the test for a minute.
    EXPECT_EQ(none.pollRead(60000), -1);
}

namespace {
// An empty handler is enough to interrupt a system call. With the default disposition SIGUSR1
// would end the process, and an ignored signal would interrupt nothing.
void wakeOnly(int) {}
}  // namespace

TEST_F(PipePair, PollInterruptedBySignalKeepsWaiting) {
    struct sigaction wanted {}, before {};
    wanted.sa_handler = &wakeOnly;
    sigemptyset(&wanted.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &wanted, &before), 0);
    // Taken on the polling thread, so that pthread_kill reaches this thread; a signal sent to the
    // process could be handled by another one and leave the poll undisturbed.
    const pthread_t self = pthread_self();
    std::thread interrupter([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_kill(self, SIGUSR1);
    });
    const auto start = std::chrono::steady_clock::now();
    int result = reader.pollRead(300);
    const auto waited = std::chrono::steady_clock::now() - start;
    // Joined before the old disposition returns, or a late SIGUSR1 could arrive when the default
    // action applies again.
    interrupter.join();
    sigaction(SIGUSR1, &before, nullptr);
    EXPECT_EQ(result, 0);
    // The signal comes after about 50 ms, so a poll that gave up on it would fall well short of
    // 300. Only the lower limit is checked, as a busy machine may add any delay.
    EXPECT_GE(waited, std::chrono::milliseconds(300));
}

TEST(DataPipeAccessor, DestructorClosesBothDescriptorsAndResetClosesNone) {
    int a[2], b[2];
    ASSERT_EQ(::pipe(a), 0);
    ASSERT_EQ(::pipe(b), 0);
    {
        CDataPipeAccessor pipe(a[0], b[1]);
        // Resets to the very same numbers: had reset closed the old ones, the accessor would now
        // hold dead descriptors. The scope's end then closes both.
        pipe.reset(a[0], b[1]);
        EXPECT_EQ(pipe.readDescriptor(), a[0]);
        EXPECT_EQ(pipe.writeDescriptor(), b[1]);
    }
    // F_GETFD changes nothing and fails with -1 on a closed number, which makes it a simple test
    // for whether a descriptor is open.
    EXPECT_EQ(::fcntl(a[0], F_GETFD), -1);
    EXPECT_EQ(::fcntl(b[1], F_GETFD), -1);
    {
        CDataPipeAccessor pipe(a[1], b[0]);
        // After this the accessor owns nothing, so its destructor leaves both ends open and the
        // test has to close them itself.
        pipe.reset(-1, -1);
    }
    EXPECT_NE(::fcntl(a[1], F_GETFD), -1);
    EXPECT_NE(::fcntl(b[0], F_GETFD), -1);
    ::close(a[1]);
    ::close(b[0]);
}

TEST(DataPipeAccessor, CloseClosesBothDescriptorsOnceAndThePeerSeesTheEnd) {
    int request[2], reply[2];
    ASSERT_EQ(::pipe(request), 0);
    ASSERT_EQ(::pipe(reply), 0);
    {
        // Set up like one side of a conversation: it reads from the reply pipe and writes to the
        // request pipe, while the test keeps the two opposite ends.
        CDataPipeAccessor accessor(reply[0], request[1]);
        accessor.close();
        EXPECT_EQ(-1, accessor.readDescriptor());
        EXPECT_EQ(-1, accessor.writeDescriptor());
        EXPECT_EQ(-1, ::fcntl(reply[0], F_GETFD));
        EXPECT_EQ(-1, ::fcntl(request[1], F_GETFD));
        char byte = 0;
        // This read returns 0 only because the accessor held the sole write end of the request
        // pipe; if it were still open, the call would block.
        EXPECT_EQ(0, ::read(request[0], &byte, 1)) << "the other end sees the end of the pipe";
        // A descriptor opened now may take a closed one's number; neither a
        // second close nor the destructor may close it.
        const int reused = ::dup(request[0]);
        // Both members are -1 by now, so the second call has no number left to close. dup takes
        // the lowest free number, which is why a stale one would be likely to hit it.
        accessor.close();
        EXPECT_NE(-1, ::fcntl(reused, F_GETFD));
        ::close(reused);
    }
    ::close(request[0]);
    ::close(reply[1]);
}
