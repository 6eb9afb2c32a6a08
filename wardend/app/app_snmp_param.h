// Variables of the store answered on the zvp channel (through app_snmp_send_msg), and the values
// the SNMP side sets.
#pragma once

#include <cstdint>

// Answers variable under attribute of feature: numbers in decimal (unsigned ones through a
// signed conversion, as the extension reads them), the WLAN password and SSID and byte-string
// variables in base64, texts escaped. 1 when sent; -1 for a missing variable (logged), a byte
// array (never answered) or a failed send.
int app_snmp_get_param(const char* feature, const char* attribute, const char* variable,
                       const char* extra, const char* file);
// An unsigned variable for internal use: 1 with *value, -1 when value is null, the variable is
// missing (logged) or not unsigned.
int app_snmp_get_param_u32_ext(const char* variable, uint32_t* value);
// Stores a received value into an existing variable with the conversion its type needs (decimal
// numbers as strtol reads them, base64 for byte strings and the WLAN password and SSID, '&' of
// URLs kept as "Jg==" so their echoes stay valid XML, hexadecimal for byte arrays), then saves
// the store, and starts the apply task that the variable's change needs (unless it runs). When
// the store cannot be saved the variable gets its previous value back (what var.xml holds) and
// nothing is started. "internal.ran_connection" is the extension's report on its last INFORM: 1
// confirms the management link (status LED, scheduler message 1, a pending
// previousConfigRestoration notification, the WAN fallback kept; the backup's result is the
// result), anything else shows the link down. value may be rewritten in place. 1 stored; -1
// missing variable (logged), type that takes no value, or not saved (logged). Passwords never
// appear in the log.
int app_snmp_set_param(const char* variable, char* value);
// A value changed outside wardend (the network settings): stored and saved when it differs, and
// the Ethernet settings pushed to the SNMP side as get answers.
void app_snmp_param_update(const char* variable, const char* value);
