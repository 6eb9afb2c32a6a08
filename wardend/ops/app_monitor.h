// wardend's supervision of the gateway itself: alarms with hysteresis on memory, CPU, the two
// file systems, the board temperature, the GSM signal and the GPS fix; the door (light sensor);
// the power monitor task; the hourly accumulators of the statistics sample.
//
// An alarm rises when its measure passes the threshold (memory and CPU: on the 4th tick in a
// row) and falls when the measure is back below |threshold - hysteresis| (GSM: above threshold
// + hysteresis, or an invalid sample; GPS: at the first fix). Raising or clearing stores the flag
// in its variable, answers it, pushes the measure and sends the alarm's notification; otherwise
// the measure is pushed every APP_MONITOR_PUSH_TICKS ticks. In simulation mode only the disk
// alarms work. The per-tick surveys run on the scheduler task, which passes its tick counter;
// the "info" mutex guards the temperature, GSM and GPS figures against the zvp receive thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

constexpr uint32_t APP_MONITOR_PUSH_TICKS = 6;
constexpr uint32_t APP_MONITOR_RAISE_TICKS = 4;   // memory and CPU
constexpr const char* APP_MONITOR_SYSTEM_DISK = "/trelim";
constexpr const char* APP_MONITOR_USER_DISK = "/user";
constexpr uint32_t APP_POWER_LOST_READINGS = 5;   // one a second
constexpr uint32_t APP_POWER_RECHECK_SECONDS = 5;
constexpr const char* APP_POWER_HALT_MARK = "/tmp/halt_because_no_power";
constexpr const char* APP_VPN_PREFIX = "vpn";
constexpr size_t APP_NETLINK_BUFFER = 8192;
constexpr int APP_NETLINK_POLL_MS = 1000;   // the stop flag is seen within this

// Raised flags from the stored alarm variables (an alarm raised before a restart stays raised
// without a new notification), empty accumulators.
void app_monitor_init();

void _app_treat_mem(uint32_t tick);
void _app_treat_cpu(uint32_t tick);
void _app_treat_disksystem(uint32_t tick);
void _app_treat_diskuser(uint32_t tick);
void _app_temperature_survey(uint32_t tick);
// strength in percent, or -1.
void app_gsm_rssi_survey(int strength, uint32_t tick);
// fix quality of the last GGA sentence (-1 none), position.
void app_gps_survey(int quality, int32_t latitude, int32_t longitude, int16_t altitude, uint8_t satellites,
                    uint32_t tick);
void _app_door_survey(time_t now);

// Used memory in percent (0 when /proc/meminfo cannot be read).
int getProcMemInfo(int* percent);
// CPU load in percent since the previous call.
int app_cpu_load(int* percent);
// Used space in percent of the file system of path: 1, or -1 (percent untouched).
int app_disk_usage(int* percent, const char* path);
// 0 no reading, 1 closed, 2 open.
int app_door_state();
// 1 no fix, 2 fix, 0 unknown; from the last fix quality.
int app_gps_status();
void _app_get_rssi_info(int* min, int* avg, int* max);
int app_last_rssi();
void app_temperature_info(int* min, int* avg, int* max);
void app_gps_info(int* status, int* fix_percent, int32_t* latitude, int32_t* longitude, int16_t* altitude,
                  uint8_t* satellites);

// The hourly sample: fills a zeroed statistics slot for time t with the station's health of the
// hour (boot cause, start counters, the RAM, CPU, temperature and GSM accumulators, which it
// empties, disks, GPS, door, supply, failed SSH logins), then its RF statistics, radio counters
// and packet-forwarder values, after a pause of APP_STATS_RADIO_PAUSE_S for the radio counters. Installed
// as the statistics sampler by the program's context set-up.
struct app_stats_slot;
void app_stats_sample(app_stats_slot* slot, uint32_t t);

// The IPv4 address of interface name in dotted decimal: 1, or -1 (out untouched).
int app_interface_ipv4(const char* name, char* out, size_t room);
// 1 with the name of an up interface whose name begins with prefix, else -1.
int app_is_interface_up(const char* prefix, char* name, size_t room);
// The VPN interface's address: a change is announced (networkEvent).
void _app_itf_survey();
// SIGTERM to snmpd, then after a second SIGUSR1 to monit (so that it starts snmpd again).
void app_restart_snmpd();

// The network monitor task: reacts to the kernel's link, address and route events (VPN up or
// down: snmpd restart and status LED; default route change: VPN restart). Started by the
// program's initialisation; app_network_monitor_stop ends it (its receive wait is bounded).
void app_network_monitor_start();
void app_network_monitor_stop();

// Copies at most n characters of src into dst without CR, LF and '"'; dst ends with a NUL.
void app_text_copy_clean(char* dst, const char* src, size_t n);

// The power monitor task: after APP_POWER_LOST_READINGS lost readings in a row it stops the
// radio, announces the loss, and after APP_POWER_RECHECK_SECONDS reboots when the power came back,
// else halts. Started by the scheduler, once per process; never returns to watching once it
// acted.
void app_voltage_monitor_start();
