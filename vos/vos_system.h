// Running commands with a bounded wait, and a one-line grep.
//
// Every child starts with an empty signal mask, default dispositions for every signal, no
// descriptor beyond 0, 1 and 2, and a process group of its own. A child still running at the
// bound is killed with its whole group and collected, so no command outlives its wait.
#pragma once

#include <cstdint>

constexpr uint32_t VOS_SYSTEM_BOUND_TICKS = 6000;   // 120 s
constexpr int VOS_SYSTEM_TIMEOUT = -5;

// Runs a fixed command text through /bin/sh. Callers never paste values into it: commands
// that carry values go through vos_util_system_argv.
// Result: the command's exit status (128 + signal when a signal ended it), -1 when it cannot
// be started (or 127, as from a shell, when the program is found missing after the fork),
// VOS_SYSTEM_TIMEOUT when it was killed at the bound.
int vos_util_system(const char* command);
// argv[0] is looked up on PATH; argv ends with a null pointer. No shell.
int vos_util_system_argv(const char* const argv[]);
int vos_util_system_bounded(const char* const argv[], uint32_t bound_ticks);
// The first line of the file (newline kept) that contains text, from the system allocator
// (release with free()); null when there is none.
char* vos_util_grep(const char* path, const char* text);
