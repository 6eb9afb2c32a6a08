// The two MIB groups that run work of their own: the file exchange (a download of a URL into a
// gateway path, or an upload of a gateway file to a URL) and the remote command (a shell command
// line whose output is answered as a gzip'd file).
//
// The manager sets the parameters and a transaction id, then the command value 1 (start) or 2
// (abort). Each group runs at most one task at a time; a start while it runs is refused with the
// group's extended notification and leaves the running work untouched. An abort marks the group
// aborted: a transfer stops and reports nothing more; a command runs to its end and reports its
// final status. The command operations run on the zvp receive thread, the work on its own vos
// thread; all state goes through the variable store.
#pragma once

#include <cstdint>

constexpr const char* APP_FILEX_TEMP = "/user/download.temp";
// The folders a download may write into: the user partition, where the download itself lands.
// A destination must lie inside one of them after every link is followed, and not be what wardend
// reads there itself: its state folder (var.xml, statistics, records), the update folder, the
// installer's result and the restoration markers, the download file. Nothing goes to /tmp, where
// wardend and the SNMP extension read files of their own (the board description, the backup of
// an update notification, the socket): the manager exchanges files, it does not replace theirs.
constexpr const char* APP_FILEX_FOLDERS[] = {"/user"};
constexpr uint32_t APP_TASK_INPUT_MAX = 500;   // bytes of a command line

enum app_task_status_t : uint32_t {
  APP_TASK_IDLE = 1,
  APP_TASK_RUNNING = 2,
  APP_TASK_DONE = 3,
  APP_TASK_ABORTED = 4,
  APP_TASK_FAILED = 5,
};

// 1 available, 0 busy (status 2; logged).
int app_snmp_filexchange_available();
int app_snmp_command_available();
// 1 accept (available); 0 refuse, the id kept for the "not available" notification.
int app_snmp_filexchange_transid_check(const char* transid);
int app_snmp_command_transid_check(const char* transid);
// 1 accept (the value is stored), 0 refuse.
int app_snmp_filexchange_command(int value);
int app_snmp_command_command(int value);
// 1 when a download may write dest (above), else 0 (logged).
int app_filex_destination_allowed(const char* dest);
// 1 while the group's task runs (its work and its final report).
int app_snmp_filexchange_running();
int app_snmp_command_running();
