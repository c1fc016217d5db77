/* What a host sees of the SBT media-management library: item lists, error
 * record, the version-2 entry table and the codes exchanged through them.
 * Shared by the library, the test program and the host program; it holds
 * declarations only and must never depend on the library's internals. */
#ifndef VQK_SBT_API_H
#define VQK_SBT_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One 16-byte item of an item list: a type code and a pointer to its value. */
typedef struct sbt_item {
    uint64_t code;
    void* value;
} sbt_item;

typedef sbt_item sbtinit_input;
typedef sbt_item sbtinit_output;
typedef sbt_item sbtinit2_input;
typedef sbt_item sbtinit2_output;
typedef sbt_item sbtobject;
typedef sbt_item sbtbfinfo;

/* Error record filled by sbtinit and the version-1 calls. */
typedef struct sbt_error_record {
    int32_t oracle_error;
    int32_t system_error;
} sbt_error_record;

/* List end codes. */
enum {
    SBT_INIT_END = 1,         /* sbtinit input and output lists */
    SBT_INIT2_END = 9999,     /* sbtinit2 input list */
    SBT_OBJECT_END = 32,      /* sbtbackup file information */
    SBT_BFINFO_END = 9999     /* sbtinfo2 result */
};

/* sbtinit input codes. */
enum { SBT_INIT_TRACE_NAME = 2 };

/* sbtinit output codes. */
enum {
    SBT_INIT_MAX_FILE_SIZE = 3,
    SBT_INIT_API_VERSION = 4,
    SBT_INIT_MEDIA_NAME = 5,
    SBT_INIT_FUNC_TABLE = 6,
    SBT_INIT_CTX_SIZE = 7,
    SBT_INIT_MMS_VERSION = 8
};

/* sbtinit2 input codes. */
enum { SBT_INIT2_TRACE_LEVEL = 1 };

/* sbtbackup file information codes. */
enum {
    SBT_OBJECT_DB_NAME = 2,
    SBT_OBJECT_DB_ID = 3,
    SBT_OBJECT_FILE_TYPE = 5
};

/* sbtinfo2 result codes. */
enum {
    SBT_BFINFO_NAME = 1,
    SBT_BFINFO_METHOD = 2,
    SBT_BFINFO_LABEL = 5,
    SBT_BFINFO_SHARE = 6,
    SBT_BFINFO_ORDER = 7,
    SBT_BFINFO_NOT_FOUND = 8
};

/* SBT error codes reported through sbterror. */
enum {
    SBT_ERROR_MM = 7501,
    SBT_ERROR_NOT_FOUND = 7502,
    SBT_ERROR_EOF = 7504
};

/* Flag bit of sbtclose2 (abandon the transfer) and of sbtend. */
enum { SBT_FLAG_ABORT = 1 };

/* The session context is allocated by the host with the size sbtinit reports
 * and is opaque to it. */
struct _tag_sbt_backup_ctx;
typedef struct _tag_sbt_backup_ctx sbt_ctx;

typedef int (*sbtinit_fn)(sbt_error_record* error, sbtinit_input* input, sbtinit_output** output);

typedef int (*sbtbackup_fn)(sbt_ctx* ctx, uint64_t flags, const char* file_name, sbtobject* file_info,
                            uint64_t block_size, uint64_t max_size, uint32_t copy_number, uint32_t media_pool);
typedef int (*sbtclose2_fn)(sbt_ctx* ctx, uint64_t flags);
typedef int (*sbtcommand_fn)(sbt_ctx* ctx, uint64_t flags, char* command);
typedef int (*sbtend_fn)(sbt_ctx* ctx, uint64_t flags);
typedef int (*sbterror_fn)(sbt_ctx* ctx, uint64_t flags, uint64_t* code, char** native_text, char** utf8_text);
typedef int (*sbtinfo2_fn)(sbt_ctx* ctx, uint64_t flags, char** file_names, sbtbfinfo** result);
typedef int (*sbtinit2_fn)(sbt_ctx* ctx, uint64_t flags, sbtinit2_input* input, sbtinit2_output* output);
typedef int (*sbtread2_fn)(sbt_ctx* ctx, uint64_t flags, void* buffer);
typedef int (*sbtremove2_fn)(sbt_ctx* ctx, uint64_t flags, char** file_names);
typedef int (*sbtrestore_fn)(sbt_ctx* ctx, uint64_t flags, const char* file_name, uint64_t block_size);
typedef int (*sbtwrite2_fn)(sbt_ctx* ctx, uint64_t flags, void* buffer);

/* The version-2 entry table handed out by sbtinit: 21 slots, the first eleven
 * in this order, the rest null. */
typedef struct sbt_func_table {
    sbtbackup_fn sbtbackup;
    sbtclose2_fn sbtclose2;
    sbtcommand_fn sbtcommand;
    sbtend_fn sbtend;
    sbterror_fn sbterror;
    sbtinfo2_fn sbtinfo2;
    sbtinit2_fn sbtinit2;
    sbtread2_fn sbtread2;
    sbtremove2_fn sbtremove2;
    sbtrestore_fn sbtrestore;
    sbtwrite2_fn sbtwrite2;
    void* reserved[10];
} sbt_func_table;

#ifdef __cplusplus
}
#endif

#endif
