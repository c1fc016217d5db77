// Remote references, lists, typed maps, calls, replies and faults.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "hessian_serialize.h"
#include "test_bytes.h"
#include "failure_text.h"

using vqktest_support::failureText;

using namespace hessianser;
using hessianser_test::bytes;
using hessianser_test::Cursor;
using hessianser_test::header;
using hessianser_test::S;

namespace {

// 35 characters long; the map error cases below depend on this length.
const std::string kSetType = "com.tarsel.api.private.sbt_set_info";

// Builds the type chunk by hand rather than with write_type, so the expected bytes do not come
// from the code under test.
std::string typeChunk(const std::string& type) { return header('t', static_cast<unsigned int>(type.size())) + type; }

// Uses the real int32 writer, so tests built on it check the framing around the number and not the
// number's own encoding.
std::string int32Wire(std::int32_t v) {
    std::string out;
    write_int32(v, out);
    return out;
}

}  // namespace

TEST(HessianCalls, KeepAliveCallIsByteExact) {
    std::string out;
    // The size functions are meant for reserving space like this, so their sum must equal what is
    // written; the last check holds them to it.
    out.reserve(size_remote_call_start("keepAlive") + size_remote_call_end());
    write_remote_call_start("keepAlive", out);
    write_remote_call_end(out);
    // 16 bytes in all: the 3-byte call start, a 3-byte chunk head with length 9, the nine letters
    // and the end marker.
    EXPECT_EQ(out, bytes({'c', 1, 0, 'm', 0, 9}) + "keepAlive" + "z");
    EXPECT_EQ(size_remote_call_start("keepAlive") + size_remote_call_end(), out.size());
}

TEST(HessianCalls, CommitBackupCallIsByteExact) {
    std::string out;
    write_remote_call_start("CommitBackup", out);
    write_int64(1000, out);
    write_int32(7, out);
    write_remote_call_end(out);
    // Arguments follow the method name directly, with no count before them. The name has 12
    // letters, hence 0x0C, and 1000 is 0x03E8 in the last two of the eight int64 bytes.
    EXPECT_EQ(out, bytes({'c', 1, 0, 'm', 0, 0x0C}) + "CommitBackup" +
                       bytes({'L', 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 'I', 0, 0, 0, 7, 'z'}));
    EXPECT_EQ(size_remote_call_start("CommitBackup") + size_int64() + size_int32() + size_remote_call_end(),
              out.size());
}

TEST(HessianCalls, ServingPeerReadsACall) {
    std::string wire;
    write_remote_call_start("StartBackup", wire);
    write_string("piece1", wire);
    write_int64(4096, wire);
    write_remote_call_end(wire);
    Cursor c(wire);
    std::string method, name;
    std::int64_t size = 0;
    // The readers must be called in the order of the writers: the wire gives each value's tag, but
    // no argument names.
    read_remote_call_start(method, c.ptr, c.len);
    read_string(name, c.ptr, c.len);
    read_int64(size, c.ptr, c.len);
    read_remote_call_end(c.ptr, c.len);
    EXPECT_EQ(method, "StartBackup");
    EXPECT_EQ(name, "piece1");
    EXPECT_EQ(size, 4096);
    // Nothing left means that the end marker was consumed too.
    EXPECT_EQ(c.len, 0u);
}

TEST(HessianCalls, MethodNameIsOneChunkOfBytes) {
    std::string out;
    write_remote_call_start(std::string(0x7FFF, 'm'), out);
    // Three bytes of call start, three of chunk head and 32767 of name make 32773.
    EXPECT_EQ(out.size(), 3u + 3u + 0x7FFF);
    EXPECT_EQ(size_remote_call_start(std::string(0x7FFF, 'm')), out.size());
    // One byte more does not spill into a second chunk, as a method name may have only one; the
    // writer raises instead.
    EXPECT_EQ(failureText<serialize_exception>([] {
                  std::string o;
                  write_remote_call_start(std::string(0x8000, 'm'), o);
              }),
              "Cannot serialize data: chunk too large for 16-bit length (and only 1 chunk allowed)");
}

TEST(HessianCalls, ReplyEnvelope) {
    std::string out;
    write_reply_start(out);
    write_NULL(out);
    write_reply_end(out);
    // The null value stands between the 3-byte start and the end marker, which makes the shortest
    // reply with a value 5 bytes.
    EXPECT_EQ(out, bytes({'r', 1, 0, 'N', 'z'}));
    Cursor c(out);
    read_reply_start(c.ptr, c.len);
    read_NULL(c.ptr, c.len);
    read_reply_end(c.ptr, c.len);
    EXPECT_EQ(c.len, 0u);
}

TEST(HessianCalls, EnvelopeErrors) {
    using Read = std::function<void(Cursor&)>;
    // Each reader is wrapped to take just a cursor, so that one table can drive all four.
    Read callStart = [](Cursor& c) {
        std::string m;
        read_remote_call_start(m, c.ptr, c.len);
    };
    Read callEnd = [](Cursor& c) { read_remote_call_end(c.ptr, c.len); };
    Read replyStart = [](Cursor& c) { read_reply_start(c.ptr, c.len); };
    Read replyEnd = [](Cursor& c) { read_reply_end(c.ptr, c.len); };
    // The call start cases fail one stage later in turn: too few bytes for the start, wrong start
    // bytes, a chunk tag that is not a method's, and a chunk that promises 5 bytes but holds 1.
    struct Case {
        Read read;
        std::string wire;
        std::string error;
    } cases[] = {
        {callStart, bytes({'c', 1}), "Not enough space to decode a method call"},
        {callStart, bytes({'c', 2, 0, 'm', 0, 0}), "Not a method call start"},
        {callStart, bytes({'r', 1, 0, 'm', 0, 0}), "Not a method call start"},
        {callStart, bytes({'c', 1, 0, 'S', 0, 0}), "Invalid data stream part - unexpected data block type"},
        {callStart, bytes({'c', 1, 0, 'm', 0, 5, 'a'}), "Data stream truncated (block contents truncated)"},
        {callEnd, "", "Not enough space to read a call end"},
        {callEnd, "N", "Not a remote call end"},
        {replyStart, bytes({'r', 1}), "Not enough space to decode a reply"},
        {replyStart, bytes({'r', 1, 1}), "Not a reply start"},
        {replyStart, bytes({'c', 1, 0}), "Not a reply start"},
        {replyEnd, "", "Not enough space to read a reply end"},
        {replyEnd, "T", "Not a remote call end"},
    };
    for (Case& c : cases) {
        Cursor cur(c.wire);
        EXPECT_EQ(failureText<serialize_exception>([&] { c.read(cur); }), c.error);
    }
}

TEST(HessianRemote, WrittenWithTypeAndUrl) {
    const std::string type = "com.tarsel.api.private.SBTAccess";
    const std::string url = "https://relay:4411/private/s1";
    std::string out;
    write_remote(type, url, out);
    EXPECT_EQ(out, "r" + typeChunk(type) + S(url));
    EXPECT_EQ(size_remote(type, url), out.size());
    Cursor c(out);
    // Starts with other text, so the check on the type also shows that the old content is
    // replaced.
    std::string t = "x", u;
    read_remote(t, u, c.ptr, c.len);
    EXPECT_EQ(t, type);
    EXPECT_EQ(u, url);
    EXPECT_EQ(c.len, 0u);
}

TEST(HessianRemote, ReadWithoutType) {
    // The url follows the 'r' at once, which is the form that a sender without a type uses.
    const std::string wire = "r" + S("http://h/o");
    Cursor c(wire);
    // The old text must be gone after the read, since an absent type is reported as an empty one.
    std::string t = "stale", u;
    read_remote(t, u, c.ptr, c.len);
    EXPECT_EQ(t, "");
    EXPECT_EQ(u, "http://h/o");
    EXPECT_EQ(c.len, 0u);
}

TEST(HessianRemote, Errors) {
    // The second wire is one byte short of the smallest remote. In the last, 'B' is not a type
    // tag, so it goes to the url reader, which refuses it as no string chunk.
    struct Case {
        std::string wire;
        std::string error;
    } cases[] = {
        {"", "Not enough space to decode a remote"},
        {bytes({'r', 'S', 0}), "Not enough space to decode a remote"},
        {bytes({'N', 'S', 0, 0}), "Not a remote object"},
        {bytes({'r', 't', 0, 9, 'a'}), "Data stream truncated (block contents truncated)"},
        {bytes({'r', 'B', 0, 0}), "Invalid data stream part - unexpected data block type"},
    };
    for (const Case& c : cases) {
        Cursor cur(c.wire);
        std::string t, u;
        EXPECT_EQ(failureText<serialize_exception>([&] { read_remote(t, u, cur.ptr, cur.len); }), c.error);
    }
}

TEST(HessianList, WrittenWithoutTypeOrLength) {
    const std::list<std::int32_t> ids = {1, 2, 3};
    std::string out;
    write_list(ids, out, write_int32);
    EXPECT_EQ(out, "V" + int32Wire(1) + int32Wire(2) + int32Wire(3) + "z");
    // Each int32 takes 5 bytes, so three of them with 'V' and 'z' make 17. This size function
    // multiplies one fixed size, while size_list asks for the size of every element.
    EXPECT_EQ(size_fixed_list(ids, size_int32), out.size());
    EXPECT_EQ(size_list(ids, [](std::int32_t) { return size_int32(); }), out.size());

    // Lengths of 1, 32768 and 0 characters, so the size has to be summed element by element.
    const std::list<std::string> names = {"a", std::string(0x8000, 'b'), ""};
    std::string named;
    write_list(names, named, write_string);
    EXPECT_EQ(size_list(names, size_string), named.size());

    std::string empty;
    write_list(std::list<std::int32_t>(), empty, write_int32);
    EXPECT_EQ(empty, "Vz");
    // An empty list still has its 'V' and 'z'.
    EXPECT_EQ(size_fixed_list(std::list<std::int32_t>(), size_int32), 2u);
}

TEST(HessianList, TypeAndLengthAreSkipped) {
    const std::string elements = int32Wire(5) + int32Wire(-6);
    // The same two elements with neither prefix, with a type, with a length, and with both. The
    // last claims 99 elements but holds two: the end marker decides where the list stops, not the
    // length.
    const std::string variants[] = {
        "V" + elements + "z",
        "V" + typeChunk("[int") + elements + "z",
        "V" + bytes({'l', 0, 0, 0, 2}) + elements + "z",
        "V" + typeChunk("[int") + bytes({'l', 0, 0, 0, 99}) + elements + "z",
    };
    for (const std::string& wire : variants) {
        // The extra byte shows that the reader stops right after the end marker; exactly this one
        // byte must remain.
        std::string withTail = wire + "Q";
        Cursor c(withTail);
        // The old element must not survive, as reading replaces the list and does not add to it.
        std::list<std::int32_t> ids = {42};
        read_list(ids, c.ptr, c.len, read_int32);
        EXPECT_EQ(ids, (std::list<std::int32_t>{5, -6}));
        EXPECT_EQ(c.len, 1u);
    }
}

TEST(HessianList, Errors) {
    struct Case {
        std::string wire;
        std::string error;
        // Size of the list after the failure. The list starts with two elements, so 2 in the first
        // two cases means untouched, 0 means emptied, and other values count the elements read
        // before the error.
        std::size_t elementsRead;
    } cases[] = {
        // Refused before the destination is touched.
        {"", "Not enough space to decode a list", 2},
        {"V", "Not enough space to decode a list", 2},
        {"Nz", "Not a list value", 0},
        {"V" + typeChunk("[int"), "List stream truncated (not enough space for end marker after type).", 0},
        {"V" + bytes({'l', 0, 0, 0, 1}), "Not enough space for list content after list length", 0},
        {"V" + int32Wire(1), "List stream truncated (not enough space for end marker).", 1},
        {"V" + int32Wire(1) + int32Wire(2), "List stream truncated (not enough space for end marker).", 2},
        {"V" + int32Wire(1) + bytes({'L', 0, 0, 0, 0, 0, 0, 0, 0, 'z'}), "Not an int32 value", 1},
        {"V" + int32Wire(1) + bytes({'I', 0}), "Not enough space to decode an int32", 1},
        {"V" + bytes({'t', 0, 9}) + "z", "Data stream truncated (block contents truncated)", 0},
    };
    for (const Case& c : cases) {
        Cursor cur(c.wire);
        std::list<std::int32_t> ids = {42, 43};
        EXPECT_EQ(failureText<serialize_exception>([&] { read_list(ids, cur.ptr, cur.len, read_int32); }), c.error) << c.wire.size();
        EXPECT_EQ(ids.size(), c.elementsRead) << c.error;
        // The cursor stays at the start of the list even when the error comes after some elements
        // were read, so a caller sees the position unchanged.
        EXPECT_EQ(cur.len, c.wire.size());
    }
}

TEST(HessianMap, TypedMapIsWrittenAndRead) {
    std::string out;
    write_map_start(kSetType, out);
    write_string("id", out);
    write_int32(3, out);
    write_map_end(out);
    // 50 bytes: 'M', a 38-byte type chunk, 5 bytes of name, 5 of value and the end marker.
    EXPECT_EQ(out, "M" + typeChunk(kSetType) + S("id") + int32Wire(3) + "z");
    EXPECT_EQ(size_map_start(kSetType) + size_string("id") + size_int32() + size_map_end(), out.size());

    Cursor c(out);
    read_map_start(kSetType, c.ptr, c.len);
    std::string name;
    // An assertion that stops the test, because the reads below make sense only if a member was
    // found.
    ASSERT_TRUE(read_another_map_member(name, c.ptr, c.len));
    EXPECT_EQ(name, "id");
    std::int32_t id = 0;
    read_int32(id, c.ptr, c.len);
    EXPECT_EQ(id, 3);
    // The cursor now stands on the 'z'; this call consumes it, which the zero length below
    // confirms.
    EXPECT_FALSE(read_another_map_member(name, c.ptr, c.len));
    EXPECT_EQ(c.len, 0u);
}

TEST(HessianMap, Errors) {
    using Read = std::function<void(Cursor&)>;
    Read start = [](Cursor& c) { read_map_start(kSetType, c.ptr, c.len); };
    // A byte other than 'z' is taken as the start of a name, so the lone "I" below fails in the
    // string reader for want of a full chunk head.
    Read member = [](Cursor& c) {
        std::string name;
        read_another_map_member(name, c.ptr, c.len);
    };
    // Differs from the expected type only in its last letter, so it passes the length check and
    // reaches the comparison of contents.
    const std::string otherSameLength = "com.tarsel.api.private.sbt_set_infx";
    // A map start with the expected type needs 39 bytes, and the first wire has 38. The file_info
    // type has only 32 characters, so ten bytes of padding lift its wire from 36 to 46; without
    // them it would fail for lack of space before the lengths are compared.
    struct Case {
        Read read;
        std::string wire;
        std::string error;
    } cases[] = {
        {start, "M" + typeChunk(kSetType).substr(0, kSetType.size() + 2), "Not enough space to decode a map start"},
        {start, "", "Not enough space to decode a map start"},
        {start, "V" + typeChunk(kSetType), "Not a map start"},
        {start, "M" + S(kSetType), "Map does not start with a type"},
        {start, "M" + typeChunk(kSetType + "X"), "Map type different than the expected type (length difference)"},
        {start, "M" + typeChunk("com.tarsel.api.private.file_info") + std::string(10, 'z'),
         "Map type different than the expected type (length difference)"},
        {start, "M" + typeChunk(otherSameLength), "Map type different than the expected type (content difference)"},
        {member, "", "Not enough space to read a map end marker (or member name)"},
        {member, "I", "Data stream truncated (too short for block header)"},
    };
    for (Case& c : cases) {
        Cursor cur(c.wire);
        EXPECT_EQ(failureText<serialize_exception>([&] { c.read(cur); }), c.error) << c.wire.size();
    }
}

TEST(HessianFault, WrittenWithCodeMessageAndDetail) {
    std::string out;
    write_fault("E1", "gone", out);
    EXPECT_EQ(out, "f" + S("code") + S("E1") + S("message") + S("gone") + S("detail") + S("<Internal Error Code>") + "z");
    EXPECT_EQ(size_fault("E1", "gone"), out.size());
    // An empty code and a message of 36864 characters, to hold the size function to the writer at
    // both ends.
    EXPECT_EQ(size_fault("", std::string(0x9000, 'm')), [] {
        std::string o;
        write_fault("", std::string(0x9000, 'm'), o);
        return o.size();
    }());
}

TEST(HessianFault, ReadInEitherPlace) {
    std::string fault;
    write_fault("E1", "gone", fault);
    // A fault can come inside a reply or in its place, so both forms are read by the same steps.
    const std::string replies[] = {bytes({'r', 1, 0}) + fault + "z", fault};
    for (const std::string& reply : replies) {
        Cursor c(reply);
        // isFault does not move the cursor, so a bare fault is still whole here, and only the
        // wrapped one has a reply start to skip.
        if (!isFault(c.ptr, c.len)) read_reply_start(c.ptr, c.len);
        ASSERT_TRUE(isFault(c.ptr, c.len));
        std::string code, message;
        // No check on the remaining length follows, since the scan ends at the "detail" key and
        // leaves its value and the end markers behind.
        read_fault(code, message, c.ptr, c.len);
        EXPECT_EQ(code, "E1");
        EXPECT_EQ(message, "gone");
    }
}

TEST(HessianFault, MembersInAnyOrderAndMissing) {
    struct Case {
        std::string wire;
        std::string code;
        std::string message;
        // Bytes left after the read. It is 1 where the scan reaches the closing 'z', which
        // read_fault leaves in place. In the last case it is 16: the value "d" takes 4, the "code"
        // key 7, its value 4 and the 'z' 1.
        std::size_t left;
    } cases[] = {
        {"f" + S("message") + S("m") + S("code") + S("c") + "z", "c", "m", 1},
        {"f" + S("message") + S("only") + "z", "<Code could not be parsed>", "only", 1},
        {"f" + S("code") + S("c") + "z", "c", "<Message could not be parsed>", 1},
        {"fz", "<Code could not be parsed>", "<Message could not be parsed>", 1},
        // Another key ends the scan; its value stays unread.
        {"f" + S("detail") + S("d") + S("code") + S("c") + "z", "<Code could not be parsed>",
         "<Message could not be parsed>", 3 + 1 + 3 + 4 + 3 + 1 + 1},
    };
    for (const Case& c : cases) {
        Cursor cur(c.wire);
        std::string code, message;
        read_fault(code, message, cur.ptr, cur.len);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(cur.len, c.left);
    }
}

TEST(HessianFault, Errors) {
    struct Case {
        std::string wire;
        std::string error;
        // What code holds after the throw. It is "E1" only where that value had been read in full
        // before the stream ended; a value cut short leaves the placeholder.
        std::string code;
    } cases[] = {
        {"", "Not enough space to decode a fault start", "<Code could not be parsed>"},
        {"r", "Not a fault object", "<Code could not be parsed>"},
        {"f", "Data stream truncated (too short for block header)", "<Code could not be parsed>"},
        {"f" + S("code") + S("E1"), "Data stream truncated (too short for block header)", "E1"},
        {"f" + S("code") + bytes({'S', 0, 5, 'a'}), "Data stream truncated (block contents truncated)",
         "<Code could not be parsed>"},
        {"f" + bytes({'I', 0, 0, 0, 1}), "Invalid data stream part - unexpected data block type",
         "<Code could not be parsed>"},
    };
    for (const Case& c : cases) {
        Cursor cur(c.wire);
        // Both start with other text, so a placeholder found afterwards was set by this call, even
        // where the very first check failed.
        std::string code = "x", message = "y";
        EXPECT_EQ(failureText<serialize_exception>([&] { read_fault(code, message, cur.ptr, cur.len); }), c.error);
        EXPECT_EQ(code, c.code);
    }
    // The byte is an 'f', but a length of 0 means that it does not belong to the data.
    EXPECT_FALSE(isFault("f", 0));
    EXPECT_FALSE(isFault("r", 1));
    EXPECT_TRUE(isFault("f", 1));
}
