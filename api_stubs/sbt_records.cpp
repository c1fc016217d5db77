/*
 * Sizes, writes and reads the two record types as Hessian maps, and lists of them and of ids. Each
 * type has three functions that belong together: the size function adds up exactly what the writer
 * appends, and the reader takes the same members in any order. The list functions pass the
 * function for a single record to a shared list helper. Readers move the caller's data and len
 * forward, so calls can follow one another on the same reply.
 */
#include "sbt_records.h"

#include "hessian_serialize.h"

namespace hessiancln {

using namespace hessianser;

// A namespace-level const is local to its source file by default. The extern declarations in the
// header are what make these two visible elsewhere.
const char* const kSbtSetInfoType = "com.tarsel.api.private.sbt_set_info";
const char* const kSbtFileInfoType = "com.tarsel.api.private.file_info";

namespace {

// Size, write and read functions share these names, so a changed name stays consistent among them.
// The id and name members occur in both records.
const std::string kId = "id";
const std::string kName = "name";
const std::string kWriteTime = "write_time";
const std::string kCreateTime = "create_time";

// Called with the member's name read but its value still waiting, so the loop could not simply
// carry on with the next member.
[[noreturn]] void unknownMember() { throw serialize_exception("Unknown map field type"); }

}  // namespace

unsigned int size_sbt_set_info(const _tag_sbt_set_info& info) {
    // Each term matches one line of the writer below. A member added to one has to be added to the
    // other.
    return size_map_start(kSbtSetInfoType) + size_string(kId) + size_int32() + size_string(kName) +
           size_string(info.name) + size_map_end();
}

void write_sbt_set_info(const _tag_sbt_set_info& info, std::string& out) {
    write_map_start(kSbtSetInfoType, out);
    write_string(kId, out);
    write_int32(info.id, out);
    write_string(kName, out);
    write_string(info.name, out);
    write_map_end(out);
}

void read_sbt_set_info(_tag_sbt_set_info& info, const void*& data, unsigned int& len) {
    read_map_start(kSbtSetInfoType, data, len);
    std::string member;
    // Each round gets a member name, and the matching branch must consume its value before the
    // next round. If a read throws, the fields already filled in keep their new values.
    while (read_another_map_member(member, data, len)) {
        if (member == kId)
            read_int32(info.id, data, len);
        else if (member == kName)
            read_string(info.name, data, len);
        else
            unknownMember();
    }
}

unsigned int size_sbt_set_info_list(const std::list<_tag_sbt_set_info>& list) {
    return size_list(list, size_sbt_set_info);
}

void write_sbt_set_info_list(const std::list<_tag_sbt_set_info>& list, std::string& out) {
    write_list(list, out, write_sbt_set_info);
}

void read_sbt_set_info_list(std::list<_tag_sbt_set_info>& list, const void*& data, unsigned int& len) {
    read_list(list, data, len, read_sbt_set_info);
}

unsigned int size_sbt_file_info(const _tag_sbt_file_info& info) {
    // The three int members have a fixed size; only the name makes the result vary.
    return size_map_start(kSbtFileInfoType) + size_string(kWriteTime) + size_int32() + size_string(kCreateTime) +
           size_int32() + size_string(kId) + size_int32() + size_string(kName) + size_string(info.name) +
           size_map_end();
}

void write_sbt_file_info(const _tag_sbt_file_info& info, std::string& out) {
    write_map_start(kSbtFileInfoType, out);
    write_string(kWriteTime, out);
    write_int32(info.write_time, out);
    write_string(kCreateTime, out);
    write_int32(info.create_time, out);
    write_string(kId, out);
    write_int32(info.id, out);
    write_string(kName, out);
    write_string(info.name, out);
    write_map_end(out);
}

void read_sbt_file_info(_tag_sbt_file_info& info, const void*& data, unsigned int& len) {
    read_map_start(kSbtFileInfoType, data, len);
    std::string member;
    // The branches follow the order in which the writer sends members, but the result does not
    // depend on it.
    while (read_another_map_member(member, data, len)) {
        if (member == kWriteTime)
            read_int32(info.write_time, data, len);
        else if (member == kCreateTime)
            read_int32(info.create_time, data, len);
        else if (member == kId)
            read_int32(info.id, data, len);
        else if (member == kName)
            read_string(info.name, data, len);
        else
            unknownMember();
    }
}

unsigned int size_sbt_file_info_list(const std::list<_tag_sbt_file_info>& list) {
    return size_list(list, size_sbt_file_info);
}

void write_sbt_file_info_list(const std::list<_tag_sbt_file_info>& list, std::string& out) {
    write_list(list, out, write_sbt_file_info);
}

void read_sbt_file_info_list(std::list<_tag_sbt_file_info>& list, const void*& data, unsigned int& len) {
    read_list(list, data, len, read_sbt_file_info);
}

// An int has the same size whatever its value, so size_int32 takes no element and the fixed-size
// helper is used. The ids 7 and 8 take 12 bytes: 'V', twice five, and 'z'.
unsigned int size_list_of_ids(const std::list<int>& ids) { return size_fixed_list(ids, size_int32); }

void write_list_of_ids(const std::list<int>& ids, std::string& out) { write_list(ids, out, write_int32); }

void read_list_of_ids(std::list<int>& ids, const void*& data, unsigned int& len) {
    read_list(ids, data, len, read_int32);
}

}  // namespace hessiancln
