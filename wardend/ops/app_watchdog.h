// The management-link watchdog and the reboot path.
//
// Every acknowledged INFORM re-arms the scheduler's connect timer to APP_LINK_TIMEOUT; the
// watchdog, run by the scheduler on every tick, reads its remaining time R, so that
// APP_LINK_TIMEOUT - R is the silence of the management link. It warns beyond APP_LINK_WARNING,
// rolls a pending WAN change back (and reboots) beyond the configured rollback time, and reboots
// when the timer has run out. The reboot path is also the end of a firmware installation.
// Runs on the scheduler task (watchdog) or the update thread (installation).
#pragma once

#include <cstdint>


constexpr long APP_LINK_TIMEOUT = 3600;   // seconds without an acknowledged INFORM
constexpr long APP_LINK_WARNING = 1800;
constexpr uint32_t APP_ROLLBACK_MIN_MINUTES = 5;
constexpr uint32_t APP_ROLLBACK_MAX_MINUTES = 59;
// The installer may take long on a slow flash; the bound only keeps a hung one from keeping the
// gateway from ever rebooting.
constexpr uint32_t APP_INSTALL_BOUND_TICKS = 6u * 3600u * 50u;   // 6 h
constexpr const char* APP_WAN_BACKUP_COMMAND = "python3 /usr/libexec/wardend/cfg_backup_restore.py -b";
constexpr const char* APP_WAN_RESTORE_COMMAND = "python3 /usr/libexec/wardend/cfg_backup_restore.py -r";

// 1 when the command's status is 0, else -1.
int app_wan_configuration_backup();
int app_wan_configuration_restore();
// restore 1: roll the WAN configuration back first. Closes the context, runs "reboot"; returns
// (the system stops the process).
void app_reboot(int restore);
// One watchdog pass.
void app_link_watchdog();
// Runs "trelimd -u", waits until it exits, then reboots without restoration.
void app_update_install_and_reboot();

// Provided by the scheduler: the connect timer's remaining seconds (0 success; -1 with errno
// when there is no timer).
int app_scheduler_connect_remaining(long* seconds);

