// wardend's D-Bus client of the system-settings service "com.varnex.trelim.conf" (through the
// generated proxy library libsettingsbus), with the GLib main loop that delivers its signal.
//
// Contract: wardendDbusCommonInit, then wardendDbusTconfInit, once at start-up; release in the
// reverse order at stop. The read and write operations run synchronously on the caller's thread
// (apply tasks, scheduler, start-up); the "configuration-changed" handler runs on the main-loop
// task. The getters are what the defaults' synchronisation reads (app_tconf_readers).
// Results: 0 success, 1 bad argument or missing client, 2 a D-Bus call failed, 4 no such item.
//
// Every call of wardend's D-Bus clients (this one, ConnMan and oFono) waits at most
// DBUS_CALL_TIMEOUT_MS for its answer and takes only an answer of the type it expects: a service
// that never answers costs the start-up seconds, not D-Bus's 25 s a call, and one that answers
// something else gives a failed call (its error logged once, where it is seen), never a crash.
#pragma once

#include <gio/gio.h>

#include "app_tconf.h"

constexpr int DBUS_CALL_TIMEOUT_MS = 5000;

constexpr int DBUS_TCONF_OK = 0;
constexpr int DBUS_TCONF_BAD_ARGUMENT = 1;
constexpr int DBUS_TCONF_CALL_FAILED = 2;
constexpr int DBUS_TCONF_NOT_FOUND = 4;
constexpr const char* DBUS_TCONF_NAME = "com.varnex.trelim.conf";
constexpr const char* DBUS_TCONF_PATH = "/com/varnex/trelim/conf";
constexpr const char* DBUS_TCONF_ETH_SERVICE = "wardend";
constexpr const char* DBUS_TCONF_WIFI_SERVICE = "wardend_wifi";

// The process's client context (created by wardendDbusTconfInit).
app_tconf* wardendDbusTconfContext();

int wardendDbusCommonInit();
void wardendDbusCommonRelease();
// The cancellable every call and proxy creation of the clients carries. wardendDbusCancelCalls
// (any thread; the process is stopping) ends the calls under way and fails every later one at
// once.
GCancellable* wardendDbusCancellable();
void wardendDbusCancelCalls();
// One method call of the proxy's interface at its name and path, whose answer must be of
// reply_type: the answer, or null with *error set (a D-Bus error, the time-out, the cancel, or
// an answer of another type).
GVariant* wardendDbusCall(GDBusProxy* proxy, const char* method, GVariant* parameters, const GVariantType* reply_type,
                          GError** error);
int wardendDbusTconfInit(app_tconf** context);
void wardendDbusTconfRelease(app_tconf** context);

// method: 1 DHCP, 2 manual; the texts only for method 2.
int wardendDbusTconfGetEthernetService(app_tconf* ctx, int* method, char* address, char* netmask,
                                       char* gateway, char* dns1, char* dns2);
// Null texts when there is no Wi-Fi service or the text is absent.
int wardendDbusTconfGetFirstWifiService(app_tconf* ctx, char** ssid, char** passphrase);
int wardendDbusTconfGetGsmContexts(app_tconf* ctx, app_gsm_context** records, int* count);
// 1-based positions in the preferred-technology list.
int wardendDbusTconfGetBearerPriority(app_tconf* ctx, int* ethernet, int* wifi, int* gsm);
// count 0 and no list when the service has none.
int wardendDbusTconfGetNtpServers(app_tconf* ctx, app_ntp_server** list, int* count);
int wardendDbusTconfSetEthernetService(app_tconf* ctx, int method, const char* address, const char* netmask,
                                       const char* gateway, const char* dns1, const char* dns2, int* changed);
int wardendDbusTconfSetWifiService(app_tconf* ctx, const char* ssid, const char* passphrase, int* changed);
int wardendDbusTconfSetGsmContexts(app_tconf* ctx, const app_gsm_context* records, int count, int* changed);
int wardendDbusTconfSetNtpServers(app_tconf* ctx, const app_ntp_server* list, int count, int* changed);
int wardendDbusTconfSetBearerPriority(app_tconf* ctx, int ethernet, int wifi, int gsm, int* changed);
