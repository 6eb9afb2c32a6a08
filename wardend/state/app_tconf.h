// What wardend's defaults take from the system-settings service. The D-Bus client of the
// settings service provides these functions; the program links it (a stand-in may take its
// place). Every text handed out is a heap copy from malloc: the caller frees it with free().
// Results: 0 success, nonzero failure (logged by the provider).
#pragma once

#include <cstdint>

constexpr unsigned APP_TCONF_ADDRESS_ROOM = 16;   // 15 characters and a NUL

struct app_tconf;   // the client context

struct app_gsm_context {
  char* mcc;
  char* mnc;
  char* apn;
  char* login;
  char* password;
};

struct app_ntp_server {
  char* server;
  int period;
};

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
