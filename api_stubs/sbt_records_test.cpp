/*
 * Pins down the wire form of the file and set records, of their lists and of the id list. Writers
 * are compared byte for byte with encodings put together from the chunk helpers, and the size
 * functions with the length written. Readers are run through a Cursor whose pointer and length
 * they move on, so a length of 0 afterwards shows that the value was consumed up to and including
 * its end marker.
 */
#include "sbt_records.h"

#include <gtest/gtest.h>

#include <list>
#include <string>

#include "hessian_serialize.h"
#include "test_bytes.h"
#include "failure_text.h"

using vqktest_support::failureText;

using namespace hessiancln;
using hessianser_test::bytes;
using hessianser_test::Cursor;
using hessianser_test::header;
using hessianser_test::S;

namespace {

// The header carries the byte count of the name that follows, so a changed type name changes both
// parts.
std::string typeChunk(const std::string& type) { return header('t', static_cast<unsigned int>(type.size())) + type; }

std::string int32Wire(int v) {
    std::string out;
    hessianser::write_int32(v, out);
    return out;
}

// The two names are 32 and 35 bytes long; the length mismatch case in ReaderErrors depends on that
// difference.
const std::string kFileType = "com.tarsel.api.private.file_info";
const std::string kSetType = "com.tarsel.api.private.sbt_set_info";

}  // namespace

TEST(SbtRecords, SetInfoWireForm) {
    _tag_sbt_set_info info;
    info.id = 12;
    info.name = "nightly";
    std::string out;
    write_sbt_set_info(info, out);
    EXPECT_EQ(out, "M" + typeChunk(kSetType) + S("id") + int32Wire(12) + S("name") + S("nightly") + "z");
    EXPECT_EQ(size_sbt_set_info(info), out.size());
}

TEST(SbtRecords, FileInfoWireForm) {
    _tag_sbt_file_info info;
    info.write_time = 100;
    info.create_time = 90;
    info.id = 7;
    info.name = "piece_1";
    std::string out;
    write_sbt_file_info(info, out);
    // The writer's member order is fixed, although the reader takes members in any order. The four
    // values differ, so two swapped members would show.
    EXPECT_EQ(out, "M" + typeChunk(kFileType) + S("write_time") + int32Wire(100) + S("create_time") + int32Wire(90) +
                       S("id") + int32Wire(7) + S("name") + S("piece_1") + "z");
    EXPECT_EQ(size_sbt_file_info(info), out.size());
}

TEST(SbtRecords, ListsRoundTripAndSizesMatch) {
    std::list<_tag_sbt_file_info> files;
    // The names come to 1, 20001 and 40001 bytes, so both short and long strings pass through the
    // size function, the writer and the reader.
    for (int i = 0; i < 3; ++i) files.push_back({i * 10, i * 5, i, "f" + std::string(i * 20000, 'x')});
    std::string out;
    write_sbt_file_info_list(files, out);
    EXPECT_EQ(size_sbt_file_info_list(files), out.size());
    Cursor c(out);
    std::list<_tag_sbt_file_info> back;
    read_sbt_file_info_list(back, c.ptr, c.len);
    ASSERT_EQ(back.size(), 3u);
    auto it = back.begin();
    for (int i = 0; i < 3; ++i, ++it) {
        EXPECT_EQ(it->write_time, i * 10);
        EXPECT_EQ(it->create_time, i * 5);
        EXPECT_EQ(it->id, i);
        EXPECT_EQ(it->name, "f" + std::string(i * 20000, 'x'));
    }
    EXPECT_EQ(c.len, 0u);

    const std::list<_tag_sbt_set_info> sets = {{1, "a"}, {2, "b"}};
    std::string setWire;
    write_sbt_set_info_list(sets, setWire);
    EXPECT_EQ(size_sbt_set_info_list(sets), setWire.size());
    Cursor sc(setWire);
    std::list<_tag_sbt_set_info> setsBack;
    read_sbt_set_info_list(setsBack, sc.ptr, sc.len);
    ASSERT_EQ(setsBack.size(), 2u);
    EXPECT_EQ(setsBack.back().id, 2);
    EXPECT_EQ(setsBack.back().name, "b");

    // -1 sets the bits of all four bytes and 1 << 30 only one in the highest byte, which would
    // reveal a lost sign or a wrong byte order.
    const std::list<int> ids = {5, -1, 1 << 30};
    std::string idWire;
    write_list_of_ids(ids, idWire);
    // An id list has no type chunk and no length: the elements follow the "V" directly, so an
    // empty list is just "Vz".
    EXPECT_EQ(idWire, "V" + int32Wire(5) + int32Wire(-1) + int32Wire(1 << 30) + "z");
    // Stub calls reserve their buffer once from this size; a value too small would make the buffer
    // move while it is being written.
    EXPECT_EQ(size_list_of_ids(ids), idWire.size());
    Cursor ic(idWire);
    std::list<int> idsBack;
    read_list_of_ids(idsBack, ic.ptr, ic.len);
    EXPECT_EQ(idsBack, ids);
    std::string emptyWire;
    write_list_of_ids({}, emptyWire);
    EXPECT_EQ(emptyWire, "Vz");
}

// The reader assigns a member when its name turns up. One that is absent keeps the caller's value,
// and of a repeated one the last value stays: id 3 followed by id 4 gives 4.
TEST(SbtRecords, MembersInAnyOrderMissingOrRepeated) {
    struct Case {
        std::string members;
        _tag_sbt_file_info expected;
    } cases[] = {
        {S("name") + S("n") + S("id") + int32Wire(3) + S("create_time") + int32Wire(2) + S("write_time") +
             int32Wire(1),
         {1, 2, 3, "n"}},
        {S("id") + int32Wire(3), {-1, -1, 3, "old"}},
        {"", {-1, -1, -1, "old"}},
        {S("id") + int32Wire(3) + S("id") + int32Wire(4), {-1, -1, 4, "old"}},
    };
    for (const Case& c : cases) {
        const std::string wire = "M" + typeChunk(kFileType) + c.members + "z";
        Cursor cur(wire);
        // Starting from -1 and "old" tells a member left alone from one reset to zero or to an
        // empty string.
        _tag_sbt_file_info info{-1, -1, -1, "old"};
        read_sbt_file_info(info, cur.ptr, cur.len);
        EXPECT_EQ(info.write_time, c.expected.write_time);
        EXPECT_EQ(info.create_time, c.expected.create_time);
        EXPECT_EQ(info.id, c.expected.id);
        EXPECT_EQ(info.name, c.expected.name);
        EXPECT_EQ(cur.len, 0u);
    }
}

// The type is checked by length before content: the set type fails with 35 bytes against 32, while
// "file_infx" has the right 32 and fails on its last letter. The final case stops after a complete
// member, where either another name or the end marker has to follow.
TEST(SbtRecords, ReaderErrors) {
    struct Case {
        std::string wire;
        std::string error;
    } cases[] = {
        {"M" + typeChunk(kFileType) + S("id") + int32Wire(1) + S("size") + int32Wire(2) + "z", "Unknown map field type"},
        {"M" + typeChunk(kSetType) + "z", "Map type different than the expected type (length difference)"},
        {"M" + typeChunk("com.tarsel.api.private.file_infx") + "z",
         "Map type different than the expected type (content difference)"},
        {"M" + typeChunk(kFileType) + S("id") + S("7") + "z", "Not an int32 value"},
        {"M" + typeChunk(kFileType) + S("name") + int32Wire(7) + "z",
         "Invalid data stream part - unexpected data block type"},
        {"M" + typeChunk(kFileType) + S("id") + int32Wire(1), "Not enough space to read a map end marker (or member name)"},
    };
    for (const Case& c : cases) {
        Cursor cur(c.wire);
        _tag_sbt_file_info info;
        EXPECT_EQ(failureText([&] { read_sbt_file_info(info, cur.ptr, cur.len); }), c.error);
    }
}
