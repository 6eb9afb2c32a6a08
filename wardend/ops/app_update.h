// The firmware update: download of the file the manager names, its check, the wait for the
// installation date, the hand-over to the distribution's installer and the report of the
// outcome after the reboot.
//
// The update folder APP_UPDATE_DIR is made when it is missing. An update that fails or is
// aborted removes what it wrote there (the file, the folders made for its name, what its archive
// unpacked); an archive that would unpack to more than the free space is refused unpacked.
//
// Commands come on the zvp receive thread; the download, check and wait run on one detached
// update thread. Only one update runs at a time: a start while one runs is logged and changes
// nothing. Status changes go through the variable store ("update.status").
#pragma once

#include <cstdint>
#include <ctime>

constexpr const char* APP_UPDATE_DIR = "/user/.updates/";
constexpr const char* APP_UPDATE_RESULT = "/user/.update";
constexpr const char* APP_UPDATE_BACKUP_RESTORED = "/user/.backup_restored";
constexpr const char* APP_UPDATE_STOCK_RESTORED = "/user/.stock_restored";
constexpr uint32_t APP_UPDATE_WAIT_TICKS = 500;      // 10 s between looks at the date
constexpr uint32_t APP_UPDATE_INSTALL_DELAY_TICKS = 250;   // 5 s between status 6 and the installer

enum app_update_status_t : uint32_t {
  APP_UPDATE_IDLE = 1,
  APP_UPDATE_DOWNLOADING = 2,
  APP_UPDATE_ABORTED = 4,
  APP_UPDATE_DOWNLOADED = 5,
  APP_UPDATE_INSTALLING = 6,
  APP_UPDATE_INSTALLED = 7,
  APP_UPDATE_FAILED = 8,
};

// "update.command": 1 start, 2 abort, others only stored. Always 1.
int app_snmp_update_command(int value);
// Keeps the transaction id (at most 255 characters). Always 1.
int app_snmp_update_transid_check(const char* transid);
// At scheduler start: an update left in status 2 or 5 starts again (5 skips the download).
void app_snmp_update_resume();
// At scheduler start: the outcome of an installation made before this start, and the
// restoration markers.
void app_snmp_firmware_check();
// 1 while the update thread runs.
int app_snmp_update_running();
// "%FT%TZ" as UTC: 0 with *seconds; 1 (logged, *seconds untouched) when it does not parse.
int _iso8601date_to_timestamp(const char* text, time_t* seconds);
