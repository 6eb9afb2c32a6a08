/*
 * Builds the SNMP notifications of the enterprise MIB as varbind lists and sends them, either as
 * traps through send_v2trap or, for the start-up and hello notifications, as informs whose answer
 * is awaited. Notifications from wardend enter through mibhost_notify_from_wardend, which picks a
 * sender by name and moves the work to the agent's thread as a job. Some jobs also wait in
 * g_until_ready until the module is ready. The outcome of an inform is reported back to wardend as
 * the connection state, and the acknowledged start-up inform releases an update notification kept
 * on disk by an earlier run.
 */
#include "mibhost_notify.h"

#include "mibhost_backup.h"
#include "mibhost_cache.h"
#include "mibhost_job.h"
#include "mibhost_conf.h"
#include "mibhost_log.h"
#include "mibhost_zvp.h"
#include "zvp_keywords.h"

#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const oid kEnterprise[] = {1, 3, 6, 1, 4, 1, 58213};
constexpr size_t kEnterpriseLen = sizeof kEnterprise / sizeof kEnterprise[0];
// sysUpTime.0 and snmpTrapOID.0, which must be the first two varbinds of an SNMPv2 notification,
// in this order. vnx_send_inform checks both places.
const oid kSysUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const oid kTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};

// The open session and the address it was opened for. inform_session compares the address to
// decide whether the session can be used again.
netsnmp_session* g_inform_session = nullptr;
std::string g_inform_peer;

// An OID under the enterprise: the enterprise, then the given sub-identifiers.
struct enterprise_oid {
  oid id[MAX_OID_LEN];
  size_t len;
  // The tail {1, 0, 8} gives 1.3.6.1.4.1.58213.1.0.8, with len 7 + 3 = 10. The length is not
  // checked here; the tails used in this module have at most five entries.
  enterprise_oid(std::initializer_list<oid> tail) : len(kEnterpriseLen + tail.size()) {
    memcpy(id, kEnterprise, sizeof kEnterprise);
    size_t i = kEnterpriseLen;
    for (oid o : tail) id[i++] = o;
  }
};

// The library copies both name and value and appends at the end of the list, so callers may pass
// temporaries and locals, and the call order is the order on the wire.
void add(netsnmp_variable_list** list, const enterprise_oid& name, u_char type, const void* value, size_t len) {
  snmp_varlist_add_variable(list, name.id, name.len, type, value, len);
}

// "abc" is sent as 4 bytes. An empty text is sent as a single NUL byte, or as zero bytes when
// empty_when_absent is set.
void add_text(netsnmp_variable_list** list, const enterprise_oid& name, const std::string& text, bool empty_when_absent) {
  // The terminating NUL travels with the text, as managers of this MIB expect.
  size_t len = text.empty() && empty_when_absent ? 0 : text.size() + 1;
  add(list, name, ASN_OCTET_STR, text.c_str(), len);
}

// Starts a list with snmpTrapOID.0, whose value is the enterprise OID followed by 1, the group and
// the number. Group 0 holds the general notifications and group 1 the alarms. The caller appends
// its own varbinds and has to free the list.
netsnmp_variable_list* start_list(oid notification_group, oid number) {
  netsnmp_variable_list* list = nullptr;
  enterprise_oid trap({1, notification_group, number});
  // The value length is in bytes, not in sub-identifiers, hence the product with sizeof(oid).
  snmp_varlist_add_variable(&list, kTrapOid, OID_LENGTH(kTrapOid), ASN_OBJECT_ID,
                            reinterpret_cast<const u_char*>(trap.id), trap.len * sizeof(oid));
  return list;
}

// Called by the library once an inform is answered, times out or fails. magic is the on_ack
// pointer given to vnx_send_inform and may be null. Returning 1 tells the library that the request
// is finished.
int on_inform_answer(int op, netsnmp_session* session, int reqid, netsnmp_pdu* response, void* magic) {
  if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE) {
    if (response == nullptr) return 1;
    if (response->errstat == SNMP_ERR_NOERROR) {
      DEBUGMSGTL(("trap", "received the inform response for reqid=%d\n", reqid));
      MIBHOST_LOG_RAW(LOG_INFO, "%s: Acknowledge succeeds \n", "vnx_send_inform");
      // An answer without error shows that the manager is reachable, so wardend gets state 1
      // before on_ack runs. An answer carrying an error changes no state and does not call on_ack.
      send_connstate_to_wardend(1);
      auto on_ack = reinterpret_cast<void (*)()>(magic);
      if (on_ack) on_ack();
    } else {
      MIBHOST_LOG_RAW(LOG_WARNING, "%s: Error in packet.\nReason: %s\n", "vnx_send_inform",
                      snmp_errstring(static_cast<int>(response->errstat)));
    }
  } else if (op == NETSNMP_CALLBACK_OP_TIMED_OUT) {
    // The session or its peer name may be null here, and %s needs a string.
    MIBHOST_LOG_RAW(LOG_INFO, "%s: Timeout: No Response from %s\n", "vnx_send_inform",
                    session && session->peername ? session->peername : "?");
    send_connstate_to_wardend(0);
  } else {
    // Other outcomes, such as a failed send, are logged and leave the last reported state as it
    // is.
    MIBHOST_LOG_RAW(LOG_WARNING, "%s: exchange failed (%d)\n", "vnx_send_inform", op);
  }
  return 1;
}

// The session to the management station the agent runs with (the applied configuration: a
// manager's SETs count only once applied), opened when first needed and again when the applied
// station has changed.
netsnmp_session* inform_session() {
  mibhost_agent_conf conf = mibhost_manager_applied();
  if (!conf.informsink) {
    MIBHOST_LOG_RAW(LOG_WARNING, "%s: no valid session\n", "vnx_send_inform");
    return nullptr;
  }
  std::string peer = mibhost_conf_sink_address(conf);
  // Same address as before: the open session is kept, so requests still waiting for an answer on
  // it are not lost.
  if (g_inform_session != nullptr && peer == g_inform_peer) return g_inform_session;
  if (g_inform_session != nullptr) snmp_close(g_inform_session);
  // Cleared before the new attempt. If snmp_open fails, the pointer stays null and the next inform
  // tries again instead of using a closed session.
  g_inform_session = nullptr;
  netsnmp_session s;
  snmp_sess_init(&s);
  s.version = SNMP_VERSION_2c;
  // peer and conf are locals, which is enough because snmp_open makes its own copy of the session,
  // including the peer name and the community.
  s.peername = const_cast<char*>(peer.c_str());
  s.community = reinterpret_cast<u_char*>(const_cast<char*>(conf.community.c_str()));
  s.community_len = conf.community.size();
  s.callback = on_inform_answer;
  g_inform_session = snmp_open(&s);
  if (g_inform_session == nullptr) {
    MIBHOST_LOG_RAW(LOG_WARNING, "%s: no valid session\n", "vnx_send_inform");
    return nullptr;
  }
  // Recorded only after a successful open, so the address matches the session that is in use.
  g_inform_peer = peer;
  return g_inform_session;
}

// ---- the catalogue's building blocks ----

bool g_have_backup = false;
// Meaningful only while g_have_backup is true.
mibhost_update_record g_backup;
// Notifications held back until mibhost_notify_module_ready, in the order in which they have to go
// out.
std::vector<std::function<void()>> g_until_ready;  // agent's thread only
// Set on the thread that delivers wardend's notifications and never reset here.
std::atomic<bool> g_vpn_down_sent{false};

// Runs as the on_ack of the start-up inform, so the pending update is sent only once the manager
// has answered. The flag is cleared first, which keeps a second acknowledged start-up inform from
// sending it again.
void replay_backup() {
  if (!g_have_backup) return;
  g_have_backup = false;
  send_updateNotificationExt_trap(g_backup.transaction_id.c_str(), g_backup.status, g_backup.fail_cause.c_str());
}

// Takes over the list: send_v2trap does not free it, and the caller must not touch it afterwards.
void send_trap(netsnmp_variable_list* list) {
  send_v2trap(list);
  snmp_free_varbind(list);
}

// A general notification (1.3.6.1.4.1.58213.1.0.number) with the common varbinds.
netsnmp_variable_list* general(oid number, const char* debug) {
  DEBUGMSGTL(("vnx_notifications", "%s", debug));
  netsnmp_variable_list* list = start_list(0, number);
  add_commonVarbinds(&list);
  // The list now holds the trap OID and the common varbinds. The caller appends what is specific
  // to the notification and passes the list to send_trap.
  return list;
}

void add_status(netsnmp_variable_list** list, const enterprise_oid& name, uint8_t status) {
  // An unsigned byte: the manager sees 0..255, never a negative number.
  long value = status;
  add(list, name, ASN_INTEGER, &value, sizeof value);
}

// An operation group (update, file transfer, command): transaction id, status, fail cause.
struct operation_group {
  const char* label;  // in the debug lines
  mibhost_value_id transaction, status_value, cause_value;  // its cache values
  // Sub-identifiers under the enterprise: the group, then its three leaves. With kUpdate (11, 3,
  // 5, 6) the transaction id is 11.3.0, the status 11.5.0 and the fail cause 11.6.0.
  oid group, id, status, cause;
};
const operation_group kUpdate{"update", MVAL_updTransactionId, MVAL_updStatus, MVAL_updFailCause, 11, 3, 5, 6};
const operation_group kCopy{"file transfer", MVAL_copyTransactionId, MVAL_copyStatus, MVAL_copyFailCause, 12, 4, 6, 7};
const operation_group kCommand{"command", MVAL_commandTransactionId, MVAL_commandStatus, MVAL_commandFailCause, 14, 3, 5, 6};

// Works on the values it is given, so the Ext senders can pass wardend's details and
// add_cached_group the cached ones, with the same varbinds in the same order. Both texts must be
// non-null.
void add_group(netsnmp_variable_list** list, const operation_group& g, const char* transaction, uint8_t status,
               const char* cause) {
  DEBUGMSGTL(("vnx_notifications", "sending %s transactionId %s\n", g.label, transaction));
  add_text(list, enterprise_oid({g.group, g.id, 0}), transaction, false);
  DEBUGMSGTL(("vnx_notifications", "sending %s status %d\n", g.label, status));
  add_status(list, enterprise_oid({g.group, g.status, 0}), status);
  DEBUGMSGTL(("vnx_notifications", "sending %s failCause %s\n", g.label, cause));
  add_text(list, enterprise_oid({g.group, g.cause, 0}), cause, false);
}

// An operation group as the cache holds it.
void add_cached_group(netsnmp_variable_list** list, const operation_group& g) {
  // The temporary strings live until add_group returns, by which time the list has its own copies.
  // The status is cut to one byte, so a cached -1 is sent as 255.
  add_group(list, g, mibhost_store_text(g.transaction).c_str(), static_cast<uint8_t>(mibhost_store_number(g.status_value)),
            mibhost_store_text(g.cause_value).c_str());
}

// Shared by the finished (6) and aborted (7) forms, which differ only in the trap number. The
// cache is read when this runs, not when wardend sent the notification.
void send_copy(oid number, const char* debug) {
  netsnmp_variable_list* list = general(number, debug);
  add_cached_group(&list, kCopy);
  send_trap(list);
}

// The command's output first, then its group.
void send_command(oid number, const char* debug) {
  netsnmp_variable_list* list = general(number, debug);
  std::string output = mibhost_store_bytes(MVAL_commandOutput);
  // Gives 0 past the end, so the debug line can show four bytes even when the output is shorter.
  auto byte = [&output](size_t i) { return i < output.size() ? static_cast<unsigned char>(output[i]) : 0; };
  DEBUGMSGTL(("vnx_notifications", "sending command output with %d len begining with 0x%02d 0x%02d 0x%02d 0x%02d\n",
              static_cast<int>(output.size()), byte(0), byte(1), byte(2), byte(3)));
  // Output is binary: it goes out as opaque data with its exact length and, unlike the texts,
  // without an added NUL.
  add(&list, enterprise_oid({14, 2, 0}), ASN_OPAQUE, output.data(), output.size());
  add_cached_group(&list, kCommand);
  send_trap(list);
}

// ext: the Ext form, whose debug line names the fail cause differently.
void add_spectrum(netsnmp_variable_list** list, int row, const std::string& modem, const std::string& transaction,
                  uint8_t status, const std::string& cause, bool ext = false) {
  // The row is the last sub-identifier, where a scalar has 0: the modem id of row 2 is 13.1.1.4.2
  // under the enterprise.
  oid r = static_cast<oid>(row);
  DEBUGMSGTL(("vnx_notifications", "sending spectrum modemId %s\n", modem.c_str()));
  add_text(list, enterprise_oid({13, 1, 1, 4, r}), modem, false);
  DEBUGMSGTL(("vnx_notifications", "sending spectrum transactionId %s\n", transaction.c_str()));
  add_text(list, enterprise_oid({13, 1, 1, 5, r}), transaction, false);
  DEBUGMSGTL(("vnx_notifications", "sending spectrum status %d\n", status));
  add_status(list, enterprise_oid({13, 1, 1, 7, r}), status);
  if (ext) {
    DEBUGMSGTL(("vnx_notifications", "sending spectrum fail cause %s\n", cause.c_str()));
  } else {
    DEBUGMSGTL(("vnx_notifications", "sending spectrum failCause %s\n", cause.c_str()));
  }
  add_text(list, enterprise_oid({13, 1, 1, 8, r}), cause, false);
}

void send_spectrum(oid number, const char* debug, int row) {
  netsnmp_variable_list* list = general(number, debug);
  // Modem id comes before transaction id, the order add_spectrum expects.
  add_spectrum(&list, row, mibhost_store_text(MVAL_spectrumsTableModemId, row),
               mibhost_store_text(MVAL_spectrumsTableTransactionId, row),
               static_cast<uint8_t>(mibhost_store_number(MVAL_spectrumsTableStatus, row)),
               mibhost_store_text(MVAL_spectrumsTableFailCause, row));
  send_trap(list);
}

// One varbind of an alarm: the cached value to read, and whether it is sent as ASN_UNSIGNED or
// ASN_INTEGER.
struct alarm_value {
  mibhost_value_id id;
  bool is_unsigned;
  const char* label;  // in the debug line
};
// Describes one alarm completely, so that send_alarm_trap needs no code per alarm.
struct alarm_group {
  const char* name;   // wardend's notification name
  const char* debug;  // the builder's debug line
  mibhost_value_id cache;  // the cache value it updates
  alarm_value values[4];
  // The entries of values in use; doorEvent and gpsAlarm fill two of the four.
  int count;
};
// The position in this table is part of the OIDs: entry index + 1 is the alarm's number, and a
// value's index + 1 is its leaf. doorEvent at index 3 is trap 1.1.4, and its first value is
// 1.2.4.1.0. Moving or inserting an entry would therefore renumber the alarms after it for the
// manager.
const alarm_group kAlarms[] = {
    {"cpuAlarm", "sending cpuAlarm trap\n", MVAL_cpuAlarm,
     {{MVAL_cpu, true, "cpu current"}, {MVAL_cpuAlarm, false, "cpu alarm state"},
      {MVAL_confDmCpuThreshold, true, "cpu alarm threshold"}, {MVAL_confDmCpuHysteresis, false, "cpu alarm hysteresis"}}, 4},
    {"diskSystemAlarm", "sending diskSystemAlarm trap \n", MVAL_diskVolumeSystemAlarm,
     {{MVAL_diskVolumeSystem, true, "disk system volume current"}, {MVAL_diskVolumeSystemAlarm, false, "disk system alarm state"},
      {MVAL_confDmDiskSystemThreshold, true, "disk system alarm threshold"},
      {MVAL_confDmDiskSystemHysteresis, false, "disk system alarm hysteresis"}}, 4},
    {"diskUserAlarm", "sending diskUserAlarm trap \n", MVAL_diskVolumeUserAlarm,
     {{MVAL_diskVolumeUser, true, "disk user volume current"}, {MVAL_diskVolumeUserAlarm, false, "disk user alarm state"},
      {MVAL_confDmDiskUserThreshold, true, "disk user alarm threshold"},
      {MVAL_confDmDiskUserHysteresis, false, "disk user alarm hysteresis"}}, 4},
    {"doorEvent", "sending doorOpened trap \n", MVAL_doorState,
     {{MVAL_doorState, false, "door state current"}, {MVAL_confDmDoorThreshold, false, "door alarm threshold"}}, 2},
    {"gpsAlarm", "sending gpsAlarm trap \n", MVAL_gpsStatus,
     {{MVAL_gpsStatus, false, "gps status current"}, {MVAL_confDmGpsThreshold, false, "gps alarm threshold"}}, 2},
    {"ramAlarm", "sending ramAlarm trap \n", MVAL_ramAlarm,
     {{MVAL_ram, true, "ram current"}, {MVAL_ramAlarm, false, "ram alarm state"}, {MVAL_confDmRamThreshold, true, "ram alarm threshold"},
      {MVAL_confDmRamHysteresis, false, "ram alarm hysteresis"}}, 4},
    {"rssiAlarm", "sending rssiAlarm trap \n", MVAL_gsmRssiAlarm,
     {{MVAL_gsmRssi, false, "rssi current"}, {MVAL_gsmRssiAlarm, false, "rssi alarm state"},
      {MVAL_confDmRssiThreshold, false, "rssi alarm threshold"}, {MVAL_confDmRssiHysteresis, false, "rssi alarm hysteresis"}}, 4},
    {"temperatureAlarm", "sending temperatureAlarm trap \n", MVAL_temperatureAlarm,
     {{MVAL_temperature, false, "temperature current"}, {MVAL_temperatureAlarm, false, "temperature alarm state"},
      {MVAL_confDmTempThreshold, false, "temperature alarm threshold"},
      {MVAL_confDmTempHysteresis, false, "temperature alarm hysteresis"}}, 4},
};

// Exact match, unlike the prefix test for the spectrum names. The result points into kAlarms, so
// subtracting kAlarms gives the index from which the OIDs are made. Null means that the name is
// not an alarm.
const alarm_group* alarm_of(const char* name) {
  for (const alarm_group& a : kAlarms) {
    if (strcmp(a.name, name) == 0) return &a;
  }
  return nullptr;
}

// Runs job on the agent's thread.
void on_agent(std::function<void()> job) {
  // The job is queued even when the caller is already on the agent's thread, so it runs later,
  // from the agent's loop, after the jobs posted before it.
  if (!mibhost_job_post(std::move(job))) MIBHOST_LOG(LOG_ERR, "notification dropped: the agent's thread cannot take it\n");
}

// Agent's thread: runs job now when the module is ready (after the start-up notification), else
// once it is.
void now_or_when_ready(std::function<void()> job) {
  if (initModule) {
    job();
  } else {
    g_until_ready.push_back(std::move(job));
  }
}

// Runs job on the agent's thread once the module is ready.
void when_ready(std::function<void()> job) {
  // Two steps, so that initModule is tested and g_until_ready changed on the agent's thread,
  // whichever thread calls. That is why the vector needs no lock.
  on_agent([job] { now_or_when_ready(job); });
}

}  // namespace

// Null stands for an unset variable. "1", "01" and "1x" switch the examples on; "0", "10" and
// "yes" do not.
bool mibhost_integration_test_enabled(const char* value) {
  if (value == nullptr) return false;
  // Read as a decimal number: leading blanks skipped, stopping at the first non-digit; a value
  // too large for a long is clamped by strtol and so never equals 1.
  return strtol(value, nullptr, 10) == 1;
}

// Registers the repeating timers and returns the identifier of the hello timer, or 0 when it could
// not be registered. The example timers run only when the environment variable asks for them.
unsigned init_notifications() {
  if (mibhost_integration_test_enabled(getenv(MIBHOST_INTEGRATION_TEST_ENV))) {
    MIBHOST_LOG(LOG_INFO, "%s: example notifications and alarms every %u s\n", MIBHOST_INTEGRATION_TEST_ENV,
                MIBHOST_EXAMPLE_PERIOD_S);
    snmp_alarm_register(MIBHOST_EXAMPLE_PERIOD_S, SA_REPEAT, send_example_notifications, nullptr);
    snmp_alarm_register(MIBHOST_EXAMPLE_PERIOD_S, SA_REPEAT, send_example_alarms, nullptr);
  }
  return snmp_alarm_register(MIBHOST_HELLO_PERIOD_S, SA_REPEAT, send_hello_alarm, nullptr);
}

void send_hello_alarm(unsigned int, void*) { send_hello_trap(); }

// The order on the wire differs from the order here: most senders send at once, while the two
// restoration notifications, the update notification and its aborted form are posted as jobs and
// follow later. The update example also passes through the backup file like a real one.
void send_example_notifications(unsigned int, void*) {
  send_nsNotifyStart_trap();
  send_powerLost_trap();
  send_automaticSystemRestorationExt_trap();
  send_automaticSystemRestorationFactoryExt_trap();
  send_hello_trap();
  send_networkEvent_trap();
  send_previousConfigRestoration_trap();
  send_updateNotificationExt_trap("transIdTest", 1, "");
  send_updateAborted_trap();
  send_fileTransferNotification_trap();
  send_fileTransferAborted_trap();
  send_spectrumNotification_trap(1);
  send_spectrumAborted_trap(1);
  send_specificCommandNotification_trap();
  send_specificCommandAborted_trap();
}

void send_example_alarms(unsigned int, void*) {
  // The catalogue's order: cpu, disk system, disk user, door, GPS, RAM, RSSI, temperature.
  for (const alarm_group& a : kAlarms) send_alarm_trap(a.name);
}

// Appends the interface version, serial number, WAN interface and device type behind whatever the
// list already holds. Called right after start_list, it puts them between the trap OID and the
// specific varbinds. Returns the last varbind of the list.
netsnmp_variable_list* add_commonVarbinds(netsnmp_variable_list** list) {
  u_long version = MIBHOST_INTERFACE_VERSION;
  std::string serial = mibhost_store_text(MVAL_serialNumber);
  long wan = mibhost_store_number(MVAL_wanCurrentInterface);
  std::string device = mibhost_store_text(MVAL_deviceType);
  MIBHOST_LOG_RAW(LOG_DEBUG, "sending interfaceVersion %u\n", MIBHOST_INTERFACE_VERSION);
  add(list, enterprise_oid({2, 0}), ASN_UNSIGNED, &version, sizeof version);
  MIBHOST_LOG_RAW(LOG_DEBUG, "sending serialNumber %s\n", serial.c_str());
  add_text(list, enterprise_oid({3, 0}), serial, false);
  MIBHOST_LOG_RAW(LOG_DEBUG, "sending wanCurrentInterface %ld\n", wan);
  add(list, enterprise_oid({4, 0}), ASN_INTEGER, &wan, sizeof wan);
  MIBHOST_LOG_RAW(LOG_DEBUG, "sending deviceType %s\n", device.c_str());
  // An unknown device type is sent with length zero, whereas an empty serial number above is sent
  // as one NUL byte.
  add_text(list, enterprise_oid({5, 0}), device, true);
  netsnmp_variable_list* last = *list;
  while (last && last->next_variable) last = last->next_variable;
  return last;
}

// Sends list as an inform without waiting for the answer. 0 means handed to the library, not
// received by the manager; -1 means nothing was sent. The list stays the caller's. on_ack, if
// given, runs later from on_inform_answer, and only for an answer without error.
int vnx_send_inform(netsnmp_variable_list* list, void (*on_ack)()) {
  const char* me = "vnx_send_inform";
  if (list == nullptr) {
    MIBHOST_LOG_RAW(LOG_WARNING, "%s: called with NULL v2 information\n", me);
    return -1;
  }
  // The PDU will own and free its varbinds, so it gets a copy and the caller can still free its
  // own list.
  netsnmp_variable_list* copy = snmp_clone_varbind(list);
  if (copy == nullptr) {
    MIBHOST_LOG_RAW(LOG_WARNING, "%s: failed to clone varbind list\n", me);
    return -1;
  }
  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_INFORM);
  if (pdu == nullptr) {
    MIBHOST_LOG_RAW(LOG_WARNING, "%s: failed to construct v2 template PDU\n", me);
    snmp_free_varbind(copy);
    return -1;
  }
  // start_list leaves sysUpTime out, so for its lists it is put in front here. A list that already
  // begins with it is left unchanged.
  if (snmp_oid_compare(copy->name, copy->name_length, kSysUpTime, OID_LENGTH(kSysUpTime)) != 0) {
    u_long uptime = netsnmp_get_agent_uptime();
    netsnmp_variable_list* first = nullptr;
    if (snmp_varlist_add_variable(&first, kSysUpTime, OID_LENGTH(kSysUpTime), ASN_TIMETICKS, &uptime, sizeof uptime) ==
        nullptr) {
      MIBHOST_LOG_RAW(LOG_WARNING, "%s: failed to insert sysUptime varbind\n", me);
      // The copy is not attached to the PDU yet, so each is freed on its own.
      snmp_free_pdu(pdu);
      snmp_free_varbind(copy);
      return -1;
    }
    first->next_variable = copy;
    copy = first;
  }
  // From here the PDU owns the varbinds, and snmp_free_pdu frees them too. Freeing copy as well
  // would free them twice.
  pdu->variables = copy;
  // With sysUpTime in first place, the trap OID has to be second; a list without it is refused
  // before a session is opened.
  netsnmp_variable_list* trap = copy->next_variable;
  if (trap == nullptr || snmp_oid_compare(trap->name, trap->name_length, kTrapOid, OID_LENGTH(kTrapOid)) != 0) {
    MIBHOST_LOG_RAW(LOG_WARNING, "%s: no v2 trapOID varbind provided\n", me);
    snmp_free_pdu(pdu);
    return -1;
  }
  netsnmp_session* session = inform_session();
  if (session == nullptr) {
    snmp_free_pdu(pdu);
    return -1;
  }
  DEBUGMSGTL(("trap", "send_trap "));
  DEBUGMSGOID(("trap", reinterpret_cast<oid*>(trap->val.objid), trap->val_len / sizeof(oid)));
  DEBUGMSG(("trap", "\n"));
  // A non-zero result is the request id, and the library then owns the PDU. On 0 the PDU is still
  // ours and has to be freed.
  if (snmp_async_send(session, pdu, on_inform_answer, reinterpret_cast<void*>(on_ack)) == 0) {
    snmp_sess_perror("trap", session);
    snmp_free_pdu(pdu);
    return -1;
  }
  return 0;
}

// Tells wardend whether the manager answers: 1 after an acknowledged inform, 0 after a timeout.
// Returns 0 when the request went out and -2 when mibhost_zvp_request gave zero or less.
int send_connstate_to_wardend(int state) {
  const char* keyword = zvp_keywords_object_name(ZVP_OBJECT_ranConnectionState, true);
  int rc = mibhost_zvp_request(ZVP_FEATURE_system, 0, keyword, std::to_string(state).c_str());
  if (rc > 0) return 0;
  MIBHOST_LOG_RAW(LOG_DEBUG, "zvp_nixsocket_write error (%d) sending %s %d\n", rc, keyword, state);
  return -2;
}

// Announces the agent's start as general notification 1. It goes as an inform because its
// acknowledgement triggers replay_backup; a trap would give no sign that the manager is listening.
int send_nsNotifyStart_trap() {
  DEBUGMSGTL(("vnx_notifications", "sending nsNotifyStart trap \n"));
  netsnmp_variable_list* list = start_list(0, 1);
  add_commonVarbinds(&list);
  // The port as the MIB shows it, which may include a SET not applied yet, while the inform itself
  // goes to the applied station.
  long port = mibhost_manager_conf().agent_port;
  DEBUGMSGTL(("vnx_notifications", "sending agentPort %ld\n", port));
  add(&list, enterprise_oid({10, 5, 0}), ASN_INTEGER, &port, sizeof port);
  int rc = vnx_send_inform(list, replay_backup);
  MIBHOST_LOG_RAW(LOG_DEBUG, "send nsNotifyStart returns %d\n", rc);
  // vnx_send_inform worked on a copy, so this list is freed whether or not the inform went out.
  snmp_free_varbind(list);
  return 0;
}

// The periodic sign of life, general notification 8. As an inform its answer or timeout also
// refreshes the connection state that wardend is told.
int send_hello_trap() {
  DEBUGMSGTL(("vnx_notifications", "sending hello trap \n"));
  netsnmp_variable_list* list = start_list(0, 8);
  add_commonVarbinds(&list);
  long door = mibhost_store_number(MVAL_doorState);
  long gps = mibhost_store_number(MVAL_gpsStatus);
  DEBUGMSGTL(("vnx_notifications", "sending door current state %ld\n", door));
  // The same OIDs as the first values of doorEvent and gpsAlarm, the fourth and fifth entries of
  // kAlarms. The numbers are written out here, so they have to follow that table.
  add(&list, enterprise_oid({1, 2, 4, 1, 0}), ASN_INTEGER, &door, sizeof door);
  DEBUGMSGTL(("vnx_notifications", "sending gps current status %ld\n", gps));
  add(&list, enterprise_oid({1, 2, 5, 1, 0}), ASN_INTEGER, &gps, sizeof gps);
  int rc = vnx_send_inform(list);
  MIBHOST_LOG_RAW(LOG_DEBUG, "send hello returns %d\n", rc);
  snmp_free_varbind(list);
  return 0;
}

// Has to run before the start-up inform is acknowledged, otherwise replay_backup finds nothing to
// send. The record stays in memory until then.
void mibhost_notify_load_backup() {
  g_have_backup = mibhost_backup_load(g_backup) == 0;
  if (g_have_backup) MIBHOST_LOG(LOG_INFO, "pending update notification %s kept for the start-up\n", g_backup.transaction_id.c_str());
}

// Runs the held notifications in the order they were queued. They are swapped out first, so a job
// that defers another one adds to the emptied vector and does not disturb this loop.
void mibhost_notify_module_ready() {
  std::vector<std::function<void()>> jobs;
  jobs.swap(g_until_ready);
  for (auto& job : jobs) job();
}

int send_powerLost_trap() {
  send_trap(general(10, "sending powerLost trap \n"));
  return 0;
}

int send_networkEvent_trap() {
  send_trap(general(9, "sending networkEvent trap \n"));
  return 0;
}

int send_previousConfigRestoration_trap() {
  send_trap(general(11, "sending previousConfigRestoration trap \n"));
  return 0;
}

int send_fileTransferNotification_trap() {
  send_copy(6, "sending fileTransferNotification trap \n");
  return 0;
}

// Uses the trap number of fileTransferNotification, with the same varbinds. Only the source
// differs: the arguments instead of the cache.
int send_fileTransferNotificationExt_trap(const char* transaction_id, uint8_t status, const char* fail_cause) {
  netsnmp_variable_list* list = general(6, "sending fileTransferNotificationExt trap \n");
  add_group(&list, kCopy, transaction_id, status, fail_cause);
  send_trap(list);
  return 0;
}

int send_fileTransferAborted_trap() {
  send_copy(7, "sending fileTransferAborted trap \n");
  return 0;
}

int send_specificCommandNotification_trap() {
  send_command(12, "sending specificCommandNotification trap \n");
  return 0;
}

// Unlike the plain form with the same trap number 12, it carries no command output, only the
// command group.
int send_specificCommandNotificationExt_trap(const char* transaction_id, uint8_t status, const char* fail_cause) {
  netsnmp_variable_list* list = general(12, "sending specificCommandNotificationExt trap \n");
  add_group(&list, kCommand, transaction_id, status, fail_cause);
  send_trap(list);
  return 0;
}

int send_specificCommandAborted_trap() {
  send_command(13, "sending specificCommandAborted trap \n");
  return 0;
}

int send_spectrumNotification_trap(int row) {
  send_spectrum(14, "sending spectrumNotification trap \n", row);
  return 0;
}

// Takes the transaction id before the modem id, while add_spectrum takes them the other way round.
// Both are texts, so the compiler would not notice a swap.
int send_spectrumNotificationExt_trap(int row, const char* transaction_id, const char* modem_id, uint8_t status,
                                      const char* fail_cause) {
  netsnmp_variable_list* list = general(14, "sending spectrumNotificationExt trap \n");
  add_spectrum(&list, row, modem_id, transaction_id, status, fail_cause, true);
  send_trap(list);
  return 0;
}

int send_spectrumAborted_trap(int row) {
  send_spectrum(15, "sending spectrumAborted trap \n", row);
  return 0;
}

// Returns before anything is sent. The list is built inside the job, so the common varbinds hold
// the cached values of the moment of sending.
int send_automaticSystemRestorationExt_trap() {
  DEBUGMSGTL(("vnx_notifications", "Register timer to automaticSystemRestorationExt trap \n"));
  when_ready([] { send_trap(general(4, "sending automaticSystemRestoration trap \n")); });
  return 0;
}

int send_automaticSystemRestorationFactoryExt_trap() {
  DEBUGMSGTL(("vnx_notifications", "Register timer to automaticSystemRestorationFactoryExt trap \n"));
  when_ready([] { send_trap(general(5, "sending automaticSystemRestorationFactory trap \n")); });
  return 0;
}

// May be called from any thread. The values are copied into a record before the job is posted, so
// the pointers need not outlive the call, and null texts become empty ones.
int send_updateNotificationExt_trap(const char* transaction_id, uint8_t status, const char* fail_cause) {
  DEBUGMSGTL(("vnx_notifications", "Register timer to updateNotificationExt trap \n"));
  mibhost_update_record record = mibhost_backup_record(transaction_id ? transaction_id : "", status, fail_cause ? fail_cause : "");
  on_agent([record] {
    // Kept on disk from now until it is sent: an agent stopped meanwhile sends it at its next start.
    mibhost_backup_save(record);
    // In its turn among the deferred notifications: behind none scheduled after it.
    now_or_when_ready([record] {
      netsnmp_variable_list* list = general(16, "sending updateNotificationExt trap \n");
      add_group(&list, kUpdate, record.transaction_id.c_str(), record.status, record.fail_cause.c_str());
      send_trap(list);
      // Removed only after the send. If the process ends between the two, the notification goes
      // out a second time at the next start rather than being lost.
      mibhost_backup_remove();
    });
  });
  return 0;
}

// Does not wait for the module to be ready and keeps nothing on disk. The update values are read
// from the cache when the job runs.
int send_updateAborted_trap() {
  DEBUGMSGTL(("vnx_notifications", "Register timer to updateAborted trap \n"));
  on_agent([] {
    netsnmp_variable_list* list = general(17, "sending updateAborted trap \n");
    add_cached_group(&list, kUpdate);
    send_trap(list);
  });
  return 0;
}

// Sends the alarm called name with its current cached values, or returns -1 for an unknown name.
// For ramAlarm, index 5, the trap is 1.1.6 and its four values are 1.2.6.1.0 to 1.2.6.4.0.
int send_alarm_trap(const char* name) {
  const alarm_group* a = alarm_of(name);
  if (a == nullptr) return -1;
  netsnmp_variable_list* list = start_list(1, static_cast<oid>(a - kAlarms + 1));
  DEBUGMSGTL(("vnx_notifications", "%s", a->debug));
  add_commonVarbinds(&list);
  for (int i = 0; i < a->count; ++i) {
    long value = mibhost_store_number(a->values[i].id);
    enterprise_oid id({1, 2, static_cast<oid>(a - kAlarms + 1), static_cast<oid>(i + 1), 0});
    if (a->values[i].is_unsigned) {
      // Limits the value to the 32 bits of the SNMP type. Without the cast, a negative number
      // would become a 64-bit value where long has 64 bits.
      u_long u = static_cast<uint32_t>(value);
      DEBUGMSGTL(("vnx_notifications", "sending %s %lu\n", a->values[i].label, u));
      add(&list, id, ASN_UNSIGNED, &u, sizeof u);
    } else {
      DEBUGMSGTL(("vnx_notifications", "sending %s %ld\n", a->values[i].label, value));
      add(&list, id, ASN_INTEGER, &value, sizeof value);
    }
  }
  send_trap(list);
  return 0;
}

// Matches the dispatcher's notification hook and runs on its thread. name, value and d are valid
// only during the call, so each job captures copies. Alarms are tried first, then the spectrum
// names, then the rest by exact name; an unknown name is logged and nothing is sent.
void mibhost_notify_from_wardend(const char* name, const char* value, int row, const mibhost_notification_details* d) {
  std::string n(name);
  if (const alarm_group* a = alarm_of(name)) {
    // The new state is stored before the job is posted, so the alarm built from the cache already
    // contains it.
    mibhost_store_apply(a->cache, 0, value, "", false);
    MIBHOST_LOG(LOG_DEBUG, "notify %s received with val %d, send SNMP inform or trap\n", name, mibhost_store_number(a->cache));
    on_agent([n] { send_alarm_trap(n.c_str()); });
    return;
  }
  if (n.compare(0, 8, "spectrum") == 0) {
    // Rows count from 1. A notification without an id arrives with row 0 and is dropped here.
    if (row < 1 || row > MIBHOST_SPECTRUM_ROWS) {
      MIBHOST_LOG(LOG_DEBUG, "notify %s, Error index %d not valid\n",
                  n == "spectrumNotificationExt" ? "spectrumNotification extended" : name, row);
      return;
    }
    MIBHOST_LOG(LOG_DEBUG, "notify %s, index %d received, send SNMP inform or trap\n", name, row);
    if (n == "spectrumNotification") {
      on_agent([row] { send_spectrumNotification_trap(row); });
    } else if (n == "spectrumNotificationAborted") {
      on_agent([row] { send_spectrumAborted_trap(row); });
    } else {
      // The details belong to the dispatcher's current element and are gone when the job runs,
      // hence the copy. d is not null here, because the dispatcher supplies details for names that
      // begin with spectrum.
      mibhost_notification_details v = *d;
      on_agent([row, v] {
        send_spectrumNotificationExt_trap(row, v.transaction_id.c_str(), v.modem_id.c_str(), v.status, v.fail_cause.c_str());
      });
    }
    return;
  }
  // This chain only chooses the log line; the sending is decided further down.
  if (n == "networkEvent") {
    MIBHOST_LOG(LOG_DEBUG, "notify %s received with value %s, send SNMP inform or trap\n", name, value);
  } else if (n == "updateNotification" || n == "updateNotificationAborted") {
    MIBHOST_LOG(LOG_DEBUG, "notify %s received\n", name);
  } else if (n.size() > 3 && n.compare(n.size() - 3, 3, "Ext") == 0) {
    MIBHOST_LOG(LOG_DEBUG, "notify %s, send SNMP inform or trap\n", name);
  } else {
    MIBHOST_LOG(LOG_DEBUG, "notify %s received, send SNMP inform or trap\n", name);
  }
  // d is null for names without a details group, such as powerLost; empty details then take its
  // place.
  mibhost_notification_details v = d ? *d : mibhost_notification_details();
  if (n == "powerLost") {
    on_agent([] { send_powerLost_trap(); });
  } else if (n == "automaticSystemRestoration") {
    // This sender posts its own job, so it is called directly, as are the factory restoration and
    // the update senders below.
    send_automaticSystemRestorationExt_trap();
  } else if (n == "automaticSystemRestorationFactory") {
    send_automaticSystemRestorationFactoryExt_trap();
  } else if (n == "previousConfigRestoration") {
    on_agent([] { send_previousConfigRestoration_trap(); });
  } else if (n == "updateNotification") {
    // The values the cache holds now, not when the notification finally goes out.
    send_updateNotificationExt_trap(mibhost_store_text(MVAL_updTransactionId).c_str(),
                                    static_cast<uint8_t>(mibhost_store_number(MVAL_updStatus)),
                                    mibhost_store_text(MVAL_updFailCause).c_str());
  } else if (n == "updateNotificationAborted") {
    send_updateAborted_trap();
  } else if (n == "updateNotificationExt") {
    send_updateNotificationExt_trap(v.transaction_id.c_str(), v.status, v.fail_cause.c_str());
  } else if (n == "fileTransferNotification") {
    // The plain forms capture nothing: their values come from the cache when the job runs. The Ext
    // forms carry v with them.
    on_agent([] { send_fileTransferNotification_trap(); });
  } else if (n == "fileTransferNotificationAborted") {
    on_agent([] { send_fileTransferAborted_trap(); });
  } else if (n == "fileTransferNotificationExt") {
    on_agent([v] { send_fileTransferNotificationExt_trap(v.transaction_id.c_str(), v.status, v.fail_cause.c_str()); });
  } else if (n == "specificCommandNotification") {
    on_agent([] { send_specificCommandNotification_trap(); });
  } else if (n == "specificCommandNotificationAborted") {
    on_agent([] { send_specificCommandAborted_trap(); });
  } else if (n == "specificCommandNotificationExt") {
    on_agent([v] { send_specificCommandNotificationExt_trap(v.transaction_id.c_str(), v.status, v.fail_cause.c_str()); });
  } else if (n == "networkEvent") {
    if (strcmp(value, "vpn_down") == 0) {
      // Once per agent process: wardend restarts the agent when the VPN comes back.
      if (!g_vpn_down_sent.exchange(true)) on_agent([] { send_networkEvent_trap(); });
      struct stat st;
      // The pause applies only when a VPN configuration file exists.
      if (stat(MIBHOST_VPN_CONF, &st) == 0) {
        MIBHOST_LOG(LOG_WARNING, "openVPN configured but interface is down. Application should be stopped !!\n");
        // Holds up the calling thread, so no further element is handled meanwhile. The agent's
        // thread keeps running and can send the trap posted above.
        sleep(MIBHOST_VPN_DOWN_PAUSE_S);
      }
    } else {
      // Values other than vpn_down are sent each time and do not reset g_vpn_down_sent.
      on_agent([] { send_networkEvent_trap(); });
    }
  }
}
