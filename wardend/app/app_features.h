// What the zvp dispatcher, the variable answers and the process frame call in wardend's feature
// and device modules (update, file exchange, remote command, spectrum records, device
// information, statistics, configuration files, LEDs, WAN backup, GPS survey, modems,
// scheduler, and the settings-service client of app_tconf.h). Each module that owns one of these provides it.
#pragma once

#include <cstddef>
#include <cstdint>

struct vos_thread_t;

// Update: always 1 (the value is stored).
int app_snmp_update_command(int command);
int app_snmp_update_transid_check(const char* transid);
// File exchange and remote command: 1 accept (store), 0 refuse; available: 1 free, 0 busy.
int app_snmp_filexchange_command(int command);
int app_snmp_filexchange_available();
int app_snmp_filexchange_transid_check(const char* transid);
int app_snmp_command_command(int command);
int app_snmp_command_available();
int app_snmp_command_transid_check(const char* transid);
// Spectrum records, by modem index (found from the location, the row index of the feature).
int app_modem_find_by_location(int8_t location);   // -1 when no modem is there
int app_snmp_spectrum_number();                    // answers get_spectrumsNumber
int app_snmp_spectrum_available(int modem);
int app_snmp_spectrum_modemid_check(int modem, const char* text);
int app_snmp_spectrum_transid_check(int modem, const char* text);
int app_snmp_spectrum_command(int location, int command);
// Device information answers (system measurements, versions, WAN and LAN modules) of keyword
// for row; 1 when answered.
int app_info_answer(const char* feature, const char* keyword, int row);
// Statistics: exports slot (1..24) and answers it; sends the list of slots.
int app_get_stats(int slot);
int app_send_stats_list();
// Configuration files carried in the envelope's file: send the current one, install a new one.
int app_get_radio_config();
int app_apply_radio_config(const char* file);
int app_get_vpn_config();
int app_apply_vpn_config(const char* file);
// A fresh identifier of length characters (even) into out (length + 1 bytes); 0, or 1 failed.
int app_make_unique_id(char* out, size_t length);
// Status LED: 0 off, 1 starting, 2 linked, 3 stopped.
int set_led_state(int state);   // -1 for an unknown state
// Keeps the current WAN configuration as the rollback fallback; 1 success, -1 failure.
int app_wan_configuration_backup();
// One position sample from the extension's GPS report.
void app_gps_survey(int fix, int32_t latitude, int32_t longitude, int16_t altitude, uint8_t satellites);
// Modem tasks on SIGUSR1 / SIGUSR2.
void app_modem_suspend();
void app_modem_resume();
// The scheduler task's entry: message words are 8-byte blocks whose first byte is the code
// (0 stop, 1 management connection confirmed).
uint32_t _start_action(vos_thread_t* self, void* argument);
