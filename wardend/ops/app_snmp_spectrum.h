// Spectrum records as the MIB's spectrum table sees them: one row per radio modem, indexed by the
// modem's location. Checks and accepts the row's settings, starts and aborts records through the
// modem manager, and uploads a finished record file to the row's destination.
//
// Row variables "spectrum.id-%d.*" are numbered by modem index (0 to 3), not by location.
// Row status: 1 idle, 2 recording, 3 uploaded, 4 aborted, 5 failed.
// The commands run on the zvp receive thread; each upload on a thread of its own.
#pragma once

constexpr unsigned APP_SPECTRUM_STATUS_IDLE = 1;
constexpr unsigned APP_SPECTRUM_STATUS_RECORDING = 2;
constexpr unsigned APP_SPECTRUM_STATUS_UPLOADED = 3;
constexpr unsigned APP_SPECTRUM_STATUS_ABORTED = 4;
constexpr unsigned APP_SPECTRUM_STATUS_FAILED = 5;
constexpr int APP_SPECTRUM_NOTIFICATION = 14;
constexpr int APP_SPECTRUM_NOTIFICATION_ABORTED = 15;
constexpr int APP_SPECTRUM_NOTIFICATION_EXT = 23;
constexpr unsigned APP_SPECTRUM_DEFAULT_DURATION = 10;   // s, when the row has none

int app_snmp_spectrum_number();
int app_snmp_spectrum_available(int modem);
int app_snmp_spectrum_modemid_check(int modem, const char* text);
int app_snmp_spectrum_transid_check(int modem, const char* text);
// 1 accepted (the value is stored), 0 refused.
int app_snmp_spectrum_command(int location, int command);
int app_snmp_spectrum_fail(const char* extra, const char* cause);
int app_snmp_spectrum_push(int modem);
