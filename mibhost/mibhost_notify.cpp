#include "mibhost_notify.h"

#include "mibhost_cache.h"
#include "mibhost_conf.h"
#include "mibhost_log.h"
#include "mibhost_zvp.h"

#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <cstring>
#include <string>

namespace {

const oid kEnterprise[] = {1, 3, 6, 1, 4, 1, 58213};
constexpr size_t kEnterpriseLen = sizeof kEnterprise / sizeof kEnterprise[0];
const oid kSysUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const oid kTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};

netsnmp_session* g_inform_session = nullptr;
std::string g_inform_peer;

// An OID under the enterprise: the enterprise, then the given sub-identifiers.
struct enterprise_oid {
  oid id[MAX_OID_LEN];
  size_t len;
  enterprise_oid(std::initializer_list<oid> tail) : len(kEnterpriseLen + tail.size()) {
    memcpy(id, kEnterprise, sizeof kEnterprise);
    size_t i = kEnterpriseLen;
    for (oid o : tail) id[i++] = o;
  }
};

void add(netsnmp_variable_list** list, const enterprise_oid& name, u_char type, const void* value, size_t len) {
  snmp_varlist_add_variable(list, name.id, name.len, type, value, len);
}

void add_text(netsnmp_variable_list** list, const enterprise_oid& name, const std::string& text, bool empty_when_absent) {
  // The terminating NUL travels with the text, as managers of this MIB expect.
  size_t len = text.empty() && empty_when_absent ? 0 : text.size() + 1;
  add(list, name, ASN_OCTET_STR, text.c_str(), len);
}

netsnmp_variable_list* start_list(oid notification_group, oid number) {
  netsnmp_variable_list* list = nullptr;
  enterprise_oid trap({1, notification_group, number});
  snmp_varlist_add_variable(&list, kTrapOid, OID_LENGTH(kTrapOid), ASN_OBJECT_ID,
                            reinterpret_cast<const u_char*>(trap.id), trap.len * sizeof(oid));
  return list;
}

int on_inform_answer(int op, netsnmp_session* session, int reqid, netsnmp_pdu* response, void*) {
  if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE) {
    if (response == nullptr) return 1;
    if (response->errstat == SNMP_ERR_NOERROR) {
      DEBUGMSGTL(("trap", "received the inform response for reqid=%d\n", reqid));
      MIBHOST_LOG_RAW(LOG_INFO, "%s: Acknowledge succeeds \n", "vnx_send_inform");
      send_connstate_to_wardend(1);
    } else {
      MIBHOST_LOG_RAW(LOG_WARNING, "%s: Error in packet.\nReason: %s\n", "vnx_send_inform",
                      snmp_errstring(static_cast<int>(response->errstat)));
    }
  } else if (op == NETSNMP_CALLBACK_OP_TIMED_OUT) {
    MIBHOST_LOG_RAW(LOG_INFO, "%s: Timeout: No Response from %s\n", "vnx_send_inform",
                    session && session->peername ? session->peername : "?");
    send_connstate_to_wardend(0);
  } else {
    MIBHOST_LOG_RAW(LOG_WARNING, "%s: exchange failed (%d)\n", "vnx_send_inform", op);
  }
  return 1;
}

// The session to the management station of the agent configuration, opened when first needed
// and again when the configured station has changed.
netsnmp_session* inform_session() {
  mibhost_agent_conf conf = mibhost_cache_agent_conf();
  std::string peer = mibhost_conf_sink_address(conf);
  if (g_inform_session != nullptr && peer == g_inform_peer) return g_inform_session;
  if (g_inform_session != nullptr) snmp_close(g_inform_session);
  g_inform_session = nullptr;
  netsnmp_session s;
  snmp_sess_init(&s);
  s.version = SNMP_VERSION_2c;
  s.peername = const_cast<char*>(peer.c_str());
  s.community = reinterpret_cast<u_char*>(const_cast<char*>(conf.community.c_str()));
  s.community_len = conf.community.size();
  s.callback = on_inform_answer;
  g_inform_session = snmp_open(&s);
  if (g_inform_session == nullptr) {
    MIBHOST_LOG_RAW(LOG_WARNING, "%s: no valid session\n", "vnx_send_inform");
    return nullptr;
  }
  g_inform_peer = peer;
  return g_inform_session;
}

void hello_alarm(unsigned int, void*) { send_hello_trap(); }

}  // namespace

unsigned init_notifications() { return snmp_alarm_register(MIBHOST_HELLO_PERIOD_S, SA_REPEAT, hello_alarm, nullptr); }

netsnmp_variable_list* add_commonVarbinds(netsnmp_variable_list** list) {
  u_long version = MIBHOST_INTERFACE_VERSION;
  std::string serial = mibhost_cache_text("serialNumber");
  long wan = mibhost_cache_number("wanCurrentInterface");
  std::string device = mibhost_cache_text("deviceType");
  MIBHOST_LOG_RAW(LOG_DEBUG, "sending interfaceVersion %u\n", MIBHOST_INTERFACE_VERSION);
  add(list, enterprise_oid({2, 0}), ASN_UNSIGNED, &version, sizeof version);
  MIBHOST_LOG_RAW(LOG_DEBUG, "sending serialNumber %s\n", serial.c_str());
  add_text(list, enterprise_oid({3, 0}), serial, false);
  MIBHOST_LOG_RAW(LOG_DEBUG, "sending wanCurrentInterface %ld\n", wan);
  add(list, enterprise_oid({4, 0}), ASN_INTEGER, &wan, sizeof wan);
  MIBHOST_LOG_RAW(LOG_DEBUG, "sending deviceType %s\n", device.c_str());
  add_text(list, enterprise_oid({5, 0}), device, true);
  netsnmp_variable_list* last = *list;
  while (last && last->next_variable) last = last->next_variable;
  return last;
}

int vnx_send_inform(netsnmp_variable_list* list) {
  const char* me = "vnx_send_inform";
  if (list == nullptr) {
    MIBHOST_LOG_RAW(LOG_WARNING, "%s: called with NULL v2 information\n", me);
    return -1;
  }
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
  if (snmp_oid_compare(copy->name, copy->name_length, kSysUpTime, OID_LENGTH(kSysUpTime)) != 0) {
    u_long uptime = netsnmp_get_agent_uptime();
    netsnmp_variable_list* first = nullptr;
    if (snmp_varlist_add_variable(&first, kSysUpTime, OID_LENGTH(kSysUpTime), ASN_TIMETICKS, &uptime, sizeof uptime) ==
        nullptr) {
      MIBHOST_LOG_RAW(LOG_WARNING, "%s: failed to insert sysUptime varbind\n", me);
      snmp_free_pdu(pdu);
      snmp_free_varbind(copy);
      return -1;
    }
    first->next_variable = copy;
    copy = first;
  }
  pdu->variables = copy;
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
  if (snmp_send(session, pdu) == 0) {
    snmp_sess_perror("trap", session);
    snmp_free_pdu(pdu);
    return -1;
  }
  return 0;
}

int send_connstate_to_wardend(int state) {
  int rc = send_zvp(MIBHOST_ZVP_HEAD "<snmp feature=\"system\" set_ranConnectionState=\"%d\" /></zvp>", state);
  if (rc > 0) return 0;
  MIBHOST_LOG_RAW(LOG_DEBUG, "zvp_nixsocket_write error (%d) sending set_ranConnectionState %d\n", rc, state);
  return -2;
}

int send_nsNotifyStart_trap() {
  DEBUGMSGTL(("vnx_notifications", "sending nsNotifyStart trap \n"));
  netsnmp_variable_list* list = start_list(0, 1);
  add_commonVarbinds(&list);
  long port = mibhost_cache_agent_conf().agent_port;
  DEBUGMSGTL(("vnx_notifications", "sending agentPort %ld\n", port));
  add(&list, enterprise_oid({10, 5, 0}), ASN_INTEGER, &port, sizeof port);
  int rc = vnx_send_inform(list);
  MIBHOST_LOG_RAW(LOG_DEBUG, "send nsNotifyStart returns %d\n", rc);
  snmp_free_varbind(list);
  return 0;
}

int send_hello_trap() {
  DEBUGMSGTL(("vnx_notifications", "sending hello trap \n"));
  netsnmp_variable_list* list = start_list(0, 8);
  add_commonVarbinds(&list);
  long door = mibhost_cache_number("doorState");
  long gps = mibhost_cache_number("gpsStatus");
  add(&list, enterprise_oid({1, 2, 4, 1, 0}), ASN_INTEGER, &door, sizeof door);
  add(&list, enterprise_oid({1, 2, 5, 1, 0}), ASN_INTEGER, &gps, sizeof gps);
  int rc = vnx_send_inform(list);
  MIBHOST_LOG_RAW(LOG_DEBUG, "send hello returns %d\n", rc);
  snmp_free_varbind(list);
  return 0;
}
