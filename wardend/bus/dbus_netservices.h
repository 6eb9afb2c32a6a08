// wardend's D-Bus clients of ConnMan (following the Ethernet service's IPv4 and name-server
// configuration into the variable store) and oFono (reading the modem's network-registration
// properties). Signals arrive on the main-loop task of wardendDbusCommonInit.
// Results: 0 success, 1 bad argument or missing client, 2 a D-Bus call failed, 4 no such item.
#pragma once

#include <cstddef>

constexpr size_t DBUS_CONNMAN_PATTERN_MAX = 63;

struct app_connman;
struct app_ofono;

int wardendDbusConnmanInit(app_connman** context);
// The first service whose object path begins, ignoring case, with
// "/net/connman/service/" + prefix + "_": a heap copy in *name (free()), or 4.
int wardendDbusConnmanGetFullServiceName(app_connman* ctx, const char* prefix, char** name);
void wardendDbusConnmanRelease(app_connman** context);

int wardendDbusOfonoInit(app_ofono** context);
// The property's value as text into out (room bytes).
int wardendDbusOfonoGetNetworkRegistrationProperty(app_ofono* ctx, const char* name, char* out, size_t room);
// The same property read through the process's client (the last one initialised, for the
// periodic GSM signal reading), which its release waits for: 0, 1 without a client, 2 or 4 as
// above.
int wardendDbusOfonoProcessProperty(const char* name, char* out, size_t room);
void wardendDbusOfonoRelease(app_ofono** context);
