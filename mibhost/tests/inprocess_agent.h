// The agent's request path inside a test's own process: net-snmp's agent library set up as a
// master agent without network ports, libmibhost's scalar objects and tables registered as
// init_mibhost registers them, and requests sent to it over the library's in-process (callback)
// transport, so that every phase of a GET or SET runs as in snmpd: the handlers, the table
// helpers, the undo of a failed SET and the error status and index the manager gets.
//
// Used by the SET tests and by fuzz_mibhost_check. Runs inside testing/inns (the library's
// persistent directory and the zvp socket are in the private /tmp). One thread.
#pragma once

#include "mibhost_job.h"
#include "mibhost_scalar.h"
#include "mibhost_table.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/library/snmpCallbackDomain.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace inprocess_agent {

constexpr oid kEnterprise[] = {1, 3, 6, 1, 4, 1, 58213};

struct varbind {
  std::vector<oid> name;
  u_char type = ASN_NULL;
  std::string bytes;   // OCTET STRING, Opaque, IpAddress
  long number = 0;     // INTEGER, Unsigned32, ...
};

struct answer {
  bool answered = false;   // false: no response at all
  long status = -1;
  long index = -1;
  std::vector<varbind> varbinds;
};

// Below 1.3.6.1.4.1.58213.
inline std::vector<oid> below(std::initializer_list<oid> sub) {
  std::vector<oid> name(std::begin(kEnterprise), std::end(kEnterprise));
  name.insert(name.end(), sub);
  return name;
}

inline varbind integer(std::vector<oid> name, long value) {
  varbind v;
  v.name = std::move(name);
  v.type = ASN_INTEGER;
  v.number = value;
  return v;
}
inline varbind unsigned32(std::vector<oid> name, unsigned long value) {
  varbind v = integer(std::move(name), static_cast<long>(value));
  v.type = ASN_UNSIGNED;
  return v;
}
inline varbind bytes(std::vector<oid> name, u_char type, std::string value) {
  varbind v;
  v.name = std::move(name);
  v.type = type;
  v.bytes = std::move(value);
  return v;
}
inline varbind text(std::vector<oid> name, std::string value) { return bytes(std::move(name), ASN_OCTET_STR, std::move(value)); }

class agent {
 public:
  // Once per process: the agent library, the registrations and the two ends of the transport.
  static agent& instance() {
    static agent* a = new agent;
    return *a;
  }

  answer request(int command, const std::vector<varbind>& varbinds) {
    netsnmp_pdu* pdu = snmp_pdu_create(command);
    pdu->version = SNMP_VERSION_2c;
    // No access control module is loaded here: every request is in view, as our community's
    // would be on the gateway.
    pdu->flags |= UCD_MSG_FLAG_ALWAYS_IN_VIEW;
    static const char community[] = "private";
    pdu->community = static_cast<u_char*>(malloc(sizeof community - 1));
    memcpy(pdu->community, community, sizeof community - 1);
    pdu->community_len = sizeof community - 1;
    if (command == SNMP_MSG_GETBULK) {
      pdu->non_repeaters = 0;
      pdu->max_repetitions = 10;
    }
    for (const varbind& v : varbinds) {
      switch (v.type) {
        case ASN_OCTET_STR:
        case ASN_OPAQUE:
        case ASN_IPADDRESS:
        case ASN_OBJECT_ID:
          snmp_pdu_add_variable(pdu, v.name.data(), v.name.size(), v.type,
                                v.bytes.empty() ? nullptr : v.bytes.data(), v.bytes.size());
          break;
        case ASN_NULL:
          snmp_add_null_var(pdu, v.name.data(), v.name.size());
          break;
        case ASN_COUNTER64: {
          counter64 c{static_cast<u_long>(v.number) >> 16, static_cast<u_long>(v.number) & 0xFFFF};
          snmp_pdu_add_variable(pdu, v.name.data(), v.name.size(), v.type, &c, sizeof c);
          break;
        }
        default:
          snmp_pdu_add_variable(pdu, v.name.data(), v.name.size(), v.type, &v.number, sizeof v.number);
          break;
      }
    }
    netsnmp_pdu* response = nullptr;
    answer a;
    if (snmp_synch_response(client_, pdu, &response) == STAT_SUCCESS && response != nullptr) {
      a.answered = true;
      a.status = response->errstat;
      a.index = response->errindex;
      for (netsnmp_variable_list* vb = response->variables; vb; vb = vb->next_variable) {
        varbind v;
        v.name.assign(vb->name, vb->name + vb->name_length);
        v.type = vb->type;
        if (vb->val.string != nullptr && (vb->type == ASN_OCTET_STR || vb->type == ASN_OPAQUE || vb->type == ASN_IPADDRESS))
          v.bytes.assign(reinterpret_cast<const char*>(vb->val.string), vb->val_len);
        else if (vb->val.integer != nullptr && vb->val_len >= sizeof(long))
          v.number = *vb->val.integer;
        a.varbinds.push_back(std::move(v));
      }
    }
    if (response) snmp_free_pdu(response);
    return a;
  }

  answer set(const std::vector<varbind>& varbinds) { return request(SNMP_MSG_SET, varbinds); }
  answer get(const std::vector<oid>& name) { return request(SNMP_MSG_GET, {varbind{name, ASN_NULL, "", 0}}); }

  // Every instance of the enterprise subtree, as a walk finds it.
  std::vector<std::vector<oid>> walk() {
    std::vector<std::vector<oid>> found;
    std::vector<oid> at(std::begin(kEnterprise), std::end(kEnterprise));
    for (;;) {
      answer a = request(SNMP_MSG_GETNEXT, {varbind{at, ASN_NULL, "", 0}});
      if (!a.answered || a.status != SNMP_ERR_NOERROR || a.varbinds.size() != 1) break;
      const varbind& v = a.varbinds[0];
      if (v.type == SNMP_ENDOFMIBVIEW || v.name.size() <= std::size(kEnterprise) ||
          !std::equal(std::begin(kEnterprise), std::end(kEnterprise), v.name.begin()) || v.name <= at)
        break;
      found.push_back(v.name);
      at = v.name;
    }
    return found;
  }

 private:
  agent() {
    // The library's own files and configuration stay out of the test: no MIB files, no
    // configuration files, its persistent directory in the private /tmp.
    setenv("MIBS", "", 1);
    setenv("MIBDIRS", "/dev/null", 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 0);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, "/tmp/inprocess_agent");
    init_agent("inprocess_agent");
    init_snmp("inprocess_agent");
    // As init_mibhost: the extension's jobs queue for the agent's thread (this one), which a
    // lost link posts its end to instead of ending the process in the middle of a request.
    mibhost_job_init();
    mibhost_scalar_register();
    mibhost_table_register();
    netsnmp_session* master = netsnmp_callback_open(0, handle_snmp_packet, nullptr, nullptr);
    if (master == nullptr) abort();
    client_ = netsnmp_callback_open(master->local_port, nullptr, nullptr, nullptr);
    if (client_ == nullptr) abort();
  }

  netsnmp_session* client_ = nullptr;
};

}  // namespace inprocess_agent
