// The records the KV-Relay's private API exchanges (backup sets and stored
// files) and the id lists, with their Hessian codecs. Readers accept members
// in any order and refuse unknown ones; they never read past the reply.
#pragma once

#include <cstdint>
#include <list>
#include <string>

namespace hessiancln {

// One backup set, sent as map "com.tarsel.api.private.sbt_set_info".
struct _tag_sbt_set_info {
    int id = 0;
    std::string name;
};

// One stored backup file, sent as map "com.tarsel.api.private.file_info".
struct _tag_sbt_file_info {
    int write_time = 0;   // seconds since 1970, as received
    int create_time = 0;  // seconds since 1970, as received
    int id = 0;           // what "delete_files" takes
    std::string name;     // the name given to StartBackup
};

extern const char* const kSbtSetInfoType;
extern const char* const kSbtFileInfoType;

unsigned int size_sbt_set_info(const _tag_sbt_set_info& info);
void write_sbt_set_info(const _tag_sbt_set_info& info, std::string& out);
// A member left out keeps its field's value; a repeated one overwrites it.
void read_sbt_set_info(_tag_sbt_set_info& info, const void*& data, unsigned int& len);
unsigned int size_sbt_set_info_list(const std::list<_tag_sbt_set_info>& list);
void write_sbt_set_info_list(const std::list<_tag_sbt_set_info>& list, std::string& out);
void read_sbt_set_info_list(std::list<_tag_sbt_set_info>& list, const void*& data, unsigned int& len);

unsigned int size_sbt_file_info(const _tag_sbt_file_info& info);
void write_sbt_file_info(const _tag_sbt_file_info& info, std::string& out);
void read_sbt_file_info(_tag_sbt_file_info& info, const void*& data, unsigned int& len);
unsigned int size_sbt_file_info_list(const std::list<_tag_sbt_file_info>& list);
void write_sbt_file_info_list(const std::list<_tag_sbt_file_info>& list, std::string& out);
void read_sbt_file_info_list(std::list<_tag_sbt_file_info>& list, const void*& data, unsigned int& len);

unsigned int size_list_of_ids(const std::list<int>& ids);
void write_list_of_ids(const std::list<int>& ids, std::string& out);
void read_list_of_ids(std::list<int>& ids, const void*& data, unsigned int& len);

}  // namespace hessiancln
