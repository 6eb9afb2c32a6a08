// vos trace output: one dated line per event on standard output and, after vos_trace_init,
// in trace files (one per day, or a rotating set of bounded size).
// Any thread may trace. Failures inside tracing go to standard output only.
#pragma once

#include <cstdint>

// Level: 0 errors and warnings, 1 also information lines, 2 or more also debug and dump lines.
constexpr uint32_t VOS_TRACE_DEFAULT_LEVEL = 2;
constexpr uint32_t VOS_TRACE_DEFAULT_NB_FILE = 10;
constexpr uint32_t VOS_TRACE_DEFAULT_SIZE_FILE = 100000;
constexpr unsigned VOS_TRACE_LINE_MAX = 1023;   // characters before the newline
constexpr unsigned VOS_TRACE_PREFIX_MAX = 32;

void vos_trace_error(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void vos_trace_warning(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void vos_trace_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void vos_trace_debug(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void vos_trace_dump(const char* file, int line, const void* bytes, uint32_t count);
// Writes the line, closes the current file and ends the process with status 1.
[[noreturn]] void vos_trace_fatal(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Standard output only, under the trace mutex.
void vos_trace_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// root and sub are directories; the trace directory is root/sub/ (created, one level).
void vos_trace_init(const char* root, const char* sub);
void vos_trace_init_prefixe(const char* root, const char* sub, const char* prefix);
void vos_trace_level(uint32_t level);
void vos_trace_nb_file(uint32_t count);     // 0: one file per day; n: rotation over n files
void vos_trace_size_file(uint32_t bytes);
void vos_trace_flush();
void vos_trace_end();
void vos_trace_swap_file();
const char* vos_trace_get_full_path();
const char* vos_trace_get_path();
const char* vos_trace_get_root_path();

// Each vos source names itself with VOS_TRACE_MODULE before using these.
#define VOS_ERROR(...) vos_trace_error(VOS_TRACE_MODULE, __LINE__, __VA_ARGS__)
#define VOS_WARNING(...) vos_trace_warning(VOS_TRACE_MODULE, __LINE__, __VA_ARGS__)
#define VOS_DEBUG(...) vos_trace_debug(VOS_TRACE_MODULE, __LINE__, __VA_ARGS__)
#define VOS_INFO(...) vos_trace_info(__VA_ARGS__)
