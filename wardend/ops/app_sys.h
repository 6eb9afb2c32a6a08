// Small system services that wardend's features share: shell commands with their output in a
// file, the remote-command runner, package and process queries, the count of failed SSH logins,
// UTC date forms, the unique-identifier generator and small file readers. No state of their
// own; temporary files get unique names, so concurrent callers do not collide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

constexpr const char* APP_SYS_COMMAND_OUTPUT = "/tmp/commandOutput-%s.txt";
// Looked up on PATH, as every distribution tool wardend runs.
constexpr const char* APP_SYS_OPKG = "opkg";
constexpr size_t APP_SYS_UNIQUE_ID_LENGTH = 16;

// Runs command with /bin/sh -c, its standard output and error on fd, and waits for it; *status:
// the wait status. 0; -1 for fd -1, -2 for no command, -3 when the shell cannot be started.
int execute_and_write_result_in_file(int fd, const char* command, int* status);
// The remote-command runner. A command containing "more ", "vi " or "tail -f " (they wait for a
// terminal or never end) is refused with the fail cause "not allowed". Otherwise its output goes
// to APP_SYS_COMMAND_OUTPUT named after "command.transid" ('/' written as '_'), a new file that
// replaces whatever had the name (never through a symbolic link), and is answered gzip'd as
// get_commandOutput. A command that ends with a status other than 0 or by a signal, or a run that
// fails, fails with the fail cause "execution failure", followed by " (exit status N)" or
// " (signal N)" when the command ran. 0 success, 1 refused or failed.
int shell_exec(const char* command);
// The first process id pidof gives for name (letters, digits, '.', '_', '-' only), or -1.
int pidof_first(const char* name);
// Sends sig to pid only when that process is the program name (its /proc comm), so that a
// stale or planted process id never signals another program. 0 sent; -1 not sent (logged).
int app_signal_named(int pid, const char* name, int sig);
// The same for the process id written in path (decimal).
int app_signal_pidfile(const char* path, const char* name, int sig);
// Lines of "opkg list-installed" (modulo 256); one of them without its line end (0, or -1 when
// the listing is shorter; line counts from 1).
uint8_t opkg_count_installed();
int opkg_installed_line(int line, char* out, size_t size);
// Lines of /var/log/auth* of the hour that starts at hour_start that contain "invalid user" or
// "Failed password".
int count_failed_ssh_logins(time_t hour_start);
// The first line of path matching the basic regular expression (free() it), *end: the end
// offset of the match; null when none matches or the file or expression is unusable.
char* grep_regex_in_file(const char* path, const char* regex, int* end);

int utc_minute_of_day(time_t t);
uint32_t utc_instant(time_t t);   // YYYYMMDDHH
// "%FT%H:" of t in UTC; the text's length.
int _formatLogDate(time_t t, char* out, size_t size);
uint32_t get_uptime();
int read_count_file(const char* path);
// Reads lines 1 to n of path into out (the last one stays); 0, -1 when the file is shorter,
// 0 also when it cannot be opened.
int read_nth_line(const char* path, int n, char* out, size_t size);
// An identifier of length (even) upper-case hexadecimal digits from an MD5-crypt hash salted
// with the time and the process id; out: room for length + 1. 0, or 1 when crypt fails.
int app_make_unique_id(char* out, size_t length);
// The text variable name, or fallback when the store has no text variable of that name.
// out: room for VOS_VAR_VAL_ROOM bytes.
void app_get_string_var_or_default(const char* name, char* out, const char* fallback);
