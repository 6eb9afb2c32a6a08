// The typed variable store: every setting and remembered state of wardend, named by dotted
// paths under the root "var", kept as a node tree in memory and saved whole as XML in
// "var.xml" of the store's directory.
//
// Every operation takes the store's mutex "var" for its whole run, file reads and writes
// included; callers in any thread are serialised. Results: set, delete and save give 1 on
// success; getters give 2 (found with that type), 3 (absent, output untouched), -1 (another
// type), -3 (caller's room too small).
#pragma once

#include <cstdint>
#include <cstdio>

constexpr uint32_t VOS_VAR_TYPE_NONE = 0;
constexpr uint32_t VOS_VAR_TYPE_CHAR = 1;
constexpr uint32_t VOS_VAR_TYPE_S32 = 2;
constexpr uint32_t VOS_VAR_TYPE_U32 = 3;
constexpr uint32_t VOS_VAR_TYPE_BYTE = 4;
constexpr uint32_t VOS_VAR_TYPE_VAL = 5;
constexpr uint32_t VOS_VAR_VAL_ROOM = 255;   // text of at most 254 characters and its NUL
constexpr uint32_t VOS_VAR_DIR_MAX = 255;
// The largest char or byte variable: far above any the program keeps (a zvp frame is 5000
// bytes), and small enough that a record's size never wraps. A var.xml record larger than this
// or than the file itself is impossible: the whole file is refused as a broken one.
constexpr uint32_t VOS_VAR_DATA_MAX = 1u << 20;
constexpr const char* VOS_VAR_FILE = "var.xml";
constexpr const char* VOS_VAR_BAD_FILE = "var.xml.bad";   // a file that could not be parsed
constexpr const char* VOS_VAR_DEFAULT_DIR = "/user/wardend";

// Stores the directory, creates the mutex and loads var.xml. A missing or empty file gives an
// empty store; a file that is not well-formed, nests deeper than a store can or holds an
// impossible record is kept as var.xml.bad and an empty store is saved at once. The load
// result (1 success).
int vos_var_init(const char* directory);
// Frees the whole store and the mutex (process end, or before another init).
void vos_var_close();
int vos_var_save();
// From now on every save is refused (-1, traced) and var.xml keeps what it holds, while the
// store in memory goes on: for a closed context, whose store has been emptied while the process
// still runs (a reboot on its way). vos_var_close ends it.
void vos_var_freeze();
// Writes the whole store as var.xml text to an open stream (an export; no sync, no rename).
int vos_var_write_stream(FILE* file);

int vos_var_set_u32(const char* name, uint32_t value);
int vos_var_set_s32(const char* name, int32_t value);
int vos_var_set_val(const char* name, const char* text);
int vos_var_set_char(const char* name, const void* data, uint32_t size);   // 1 <= size <= VOS_VAR_DATA_MAX
int vos_var_set_byte(const char* name, const void* data, uint32_t size);   // size <= VOS_VAR_DATA_MAX
int vos_var_delete(const char* name);
int vos_var_exists(const char* name);
uint32_t vos_var_get_type(const char* name);
int vos_var_get_u32(const char* name, uint32_t* value);
int vos_var_get_s32(const char* name, int32_t* value);
int vos_var_get_val(const char* name, char* text);   // room for VOS_VAR_VAL_ROOM bytes
int vos_var_get_char(const char* name, void* buffer, uint32_t room);
int vos_var_get_byte(const char* name, void* buffer, uint32_t room);   // as vos_var_get_char
// The size N of a char or byte variable; 2, 3 or -1 as the getters.
int vos_var_get_size(const char* name, uint32_t* size);
