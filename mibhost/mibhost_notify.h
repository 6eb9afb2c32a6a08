// The notification sender: SNMPv2 notifications built from the station cache, sent as traps
// through the agent (its own notification destinations) or as INFORMs to the management
// station of the agent configuration's informsink line, whose outcome goes back to wardend as
// set_ranConnectionState (1 acknowledged, 0 timed out).
//
// INFORMs are asynchronous: the agent's main loop receives the answer or notices the time-out
// and calls back, so the agent's thread never waits for a manager. Everything here runs on the
// agent's thread (alarms, jobs posted by the other threads).
#pragma once

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

constexpr unsigned MIBHOST_HELLO_PERIOD_S = 900;
constexpr unsigned MIBHOST_INTERFACE_VERSION = 4;

// Registers the hello alarm; its registration number.
unsigned init_notifications();
// Appends interfaceVersion, serialNumber, wanCurrentInterface and deviceType to list (which
// already holds snmpTrapOID.0); the last varbind added.
netsnmp_variable_list* add_commonVarbinds(netsnmp_variable_list** list);
// Sends a copy of list (sysUpTime.0 put in front when missing; snmpTrapOID.0 next) as an
// INFORM to the configured management station. 0 when it went out (the outcome comes later),
// -1 when it could not be built or sent (logged; nothing reported to wardend).
int vnx_send_inform(netsnmp_variable_list* list);
// Reports an INFORM outcome to wardend: 0 when written, -2 otherwise.
int send_connstate_to_wardend(int state);
// The start-up INFORM (nsNotifyStart) and the periodic hello INFORM.
int send_nsNotifyStart_trap();
int send_hello_trap();
