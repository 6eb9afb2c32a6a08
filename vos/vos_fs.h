// Paths, files and directories. Paths may use "/" or '\' as separator.
//
// Only vos_fs_chreldir and vos_fs_chdir change the process's current directory (they walk a
// path into it, creating what is missing). Every other helper works on absolute paths and
// leaves the current directory alone, so threads may copy, move and open files at once.
// Texts returned through result slots are counted blocks: release them with vos_os_free.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr uint32_t VOS_FS_TYPE_FILE = 1;
constexpr uint32_t VOS_FS_TYPE_DIR = 2;

char* vos_fs_cat_name(const char* a, const char* b, int trailing);
// Close-on-exec is added to mode.
FILE* vos_fs_open(const char* path, const char* mode);
int vos_fs_close_file(FILE** file);
int vos_fs_unlink(const char* path);
// Walks a relative path into the current directory, creating missing directories. With
// filename, the last component is a file name: its position in path is stored there.
int vos_fs_chreldir(const char* path, const char** filename);
int vos_fs_chdir(const char* path);
// Opens dir/file (dir absolute, file relative), creating the directories of both.
int vos_fs_open_file(FILE** file, const char* dir, const char* relative, const char* mode);
int vos_fs_filestat(const char* dir, const char* name, uint32_t* type, uint32_t* size,
                    uint32_t* permissions, uint32_t* mtime);
int vos_fs_filesize(const char* path, uint32_t* size);
// The destination is absolute; its directories are created.
int vos_fs_copy(const char* source, const char* destination);
int vos_fs_mv(const char* source, const char* destination);
int vos_fs_mv_dir(const char* source_dir, const char* name, const char* destination_dir);
int vos_fs_cp_dir(const char* source_dir, const char* name, const char* destination_dir);

struct vos_dir_t;
vos_dir_t* vos_fs_opendir(char* path);
const char* vos_fs_readdir(vos_dir_t* dir);
const char* vos_fs_readdir_and_type(vos_dir_t* dir, uint8_t* type);   // type: the d_type code
void vos_fs_closedir(vos_dir_t** dir);

int vos_fs_change_extension(const char* name, const char* extension, char** result, int unique);
int vos_fs_change_filename(const char* path, const char* name, char** result);
// One block: the directory part (with its last separator), NUL, the file name, NUL.
int vos_fs_extract_both_dir_and_filename(const char* path, char** result);
int vos_fs_extract_dir_and_filename(const char* path, char** dir, char** name);
