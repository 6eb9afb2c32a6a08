// The notification sender: SNMPv2 notifications built from the station cache, sent as traps
// through the agent (its own notification destinations) or as INFORMs to the management
// station of the agent configuration's informsink line, whose outcome goes back to wardend as
// set_ranConnectionState (1 acknowledged, 0 timed out).
//
// INFORMs are asynchronous: the agent's main loop receives the answer or notices the time-out
// and calls back, so the agent's thread never waits for a manager. Everything here runs on the
// agent's thread (alarms, jobs posted by the other threads).
#pragma once

#include "mibhost_dispatch.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdint>
#include <string>

constexpr unsigned MIBHOST_HELLO_PERIOD_S = 900;
constexpr unsigned MIBHOST_INTERFACE_VERSION = 4;
constexpr const char* MIBHOST_VPN_CONF = "/etc/openvpn/client-openvpn-trelim.conf";
constexpr unsigned MIBHOST_VPN_DOWN_PAUSE_S = 60;

constexpr const char* MIBHOST_INTEGRATION_TEST_ENV = "INTEGRATION_TEST_ENABLE";
constexpr unsigned MIBHOST_EXAMPLE_PERIOD_S = 60;

// Whether the value of INTEGRATION_TEST_ENABLE (null when unset) turns the integration-test
// mode on: its decimal value, leading blanks skipped and read up to the first non-digit, is 1.
bool mibhost_integration_test_enabled(const char* value);
// Registers the hello alarm and, in the integration-test mode, the two example alarms (first the
// notifications, then the alarms); the hello alarm's registration number.
unsigned init_notifications();
// The hello alarm, every 900 s: sends the hello INFORM.
void send_hello_alarm(unsigned int reg, void* arg);
// The integration-test mode's alarms, every 60 s: every notification of the catalogue but the
// file-transfer, command and spectrum Ext forms, each as in normal operation (the INFORMs report
// their outcome, the deferred ones wait, the update notification keeps its backup file); then
// the eight alarms with the cache's current values.
void send_example_notifications(unsigned int reg, void* arg);
void send_example_alarms(unsigned int reg, void* arg);
// Appends interfaceVersion, serialNumber, wanCurrentInterface and deviceType to list (which
// already holds snmpTrapOID.0); the last varbind added.
netsnmp_variable_list* add_commonVarbinds(netsnmp_variable_list** list);
// Sends a copy of list (sysUpTime.0 put in front when missing; snmpTrapOID.0 next) as an
// INFORM to the configured management station. 0 when it went out (the outcome comes later;
// on_ack, when given, runs after an acknowledgement), -1 when it could not be built or sent
// (logged; nothing reported to wardend).
int vnx_send_inform(netsnmp_variable_list* list, void (*on_ack)() = nullptr);
// Reports an INFORM outcome to wardend: 0 when written, -2 otherwise.
int send_connstate_to_wardend(int state);
// The start-up INFORM (nsNotifyStart) and the periodic hello INFORM.
int send_nsNotifyStart_trap();
int send_hello_trap();

// Reads the update backup file a previous agent process may have left; its notification is sent
// again once this process's start-up INFORM is acknowledged. Call before anything can rewrite it.
void mibhost_notify_load_backup();
// Agent's thread, once the module is ready: sends the notifications that waited for it.
void mibhost_notify_module_ready();

// The notifications of wardend (receive thread): the cache values they carry are stored, the
// notification is built and sent on the agent's thread, at once or once the module is ready.
void mibhost_notify_from_wardend(const char* name, const char* value, int row,
                                 const mibhost_notification_details* details);

// The catalogue, agent's thread. Rows 1..8.
int send_powerLost_trap();
int send_networkEvent_trap();
int send_previousConfigRestoration_trap();
int send_fileTransferNotification_trap();
int send_fileTransferNotificationExt_trap(const char* transaction_id, uint8_t status, const char* fail_cause);
int send_fileTransferAborted_trap();
int send_specificCommandNotification_trap();
int send_specificCommandNotificationExt_trap(const char* transaction_id, uint8_t status, const char* fail_cause);
int send_specificCommandAborted_trap();
int send_spectrumNotification_trap(int row);
int send_spectrumNotificationExt_trap(int row, const char* transaction_id, const char* modem_id, uint8_t status,
                                      const char* fail_cause);
int send_spectrumAborted_trap(int row);
// Deferred: queued for the agent's thread, sent once the module is ready (updateAborted at once).
int send_automaticSystemRestorationExt_trap();
int send_automaticSystemRestorationFactoryExt_trap();
int send_updateNotificationExt_trap(const char* transaction_id, uint8_t status, const char* fail_cause);
int send_updateAborted_trap();
// The alarms, by wardend's notification name (cpuAlarm ... temperatureAlarm); -1 for another name.
int send_alarm_trap(const char* name);
