// What wardend's defaults take from the system-settings service. The service's D-Bus client lives
// above this library (wardend_bus): the program hands its readers in as app_tconf_readers
// (app_config_set_hooks), a test its stand-in's. Every text handed out is a heap copy from malloc:
// the caller frees it with free(). Results: 0 success, nonzero failure (logged by the provider).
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

// The client's readers. method: 1 DHCP, 2 manual, the texts only for method 2; null texts when
// there is no Wi-Fi service or the text is absent; bearer priorities are 1-based positions in the
// preferred-technology list; count 0 and no list when the service has no NTP server.
struct app_tconf_readers {
  int (*get_ethernet_service)(app_tconf* ctx, int* method, char* address, char* netmask, char* gateway, char* dns1,
                              char* dns2);
  int (*get_first_wifi_service)(app_tconf* ctx, char** ssid, char** passphrase);
  int (*get_gsm_contexts)(app_tconf* ctx, app_gsm_context** records, int* count);
  int (*get_bearer_priority)(app_tconf* ctx, int* ethernet, int* wifi, int* gsm);
  int (*get_ntp_servers)(app_tconf* ctx, app_ntp_server** list, int* count);
};
