// Device information computed when the SNMP side asks: the device description from the platform
// identification and the modems, and the modem type text of the region.
#pragma once

#include <cstddef>

constexpr size_t APP_DEVINFO_TYPE_MAX = 255;   // a description of at most 254 characters

// "868", "915", "923" or "unknown".
const char* get_modem_type();
// The description into out (at most APP_DEVINFO_TYPE_MAX bytes with the NUL).
void app_devinfo_device_type(char* out, size_t size);
// Answers get_deviceType; 1 sent.
int snmp_get_devicetype();
