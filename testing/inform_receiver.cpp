// inform_receiver --listen udp:127.0.0.1:PORT [--mode ack|drop|refuse|hold[,...]]
//
// The management station of the notification tests, built on libnetsnmp: it receives SNMPv2c
// traps and INFORMs and prints one line per message on standard output:
//   inform_receiver: listening ADDRESS
//   inform_receiver: trap|inform community=C answer=ack|drop|refuse OID=VALUE ...
// Each INFORM is answered as the next entry of --mode says (the last entry repeats):
//   ack     a response without error (the sender sees an acknowledgement)
//   drop    no response (the sender times out)
//   refuse  a response with error status genErr (snmptrapd cannot do this one)
//   hold    no response until the receiver gets SIGUSR1: then the held INFORMs are acknowledged
//           and hold acknowledges from then on (a pending INFORM that ends when the test says)
// Ends on SIGTERM or SIGINT with status 0.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/select.h>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_release = 0;
bool g_released = false;
std::vector<netsnmp_pdu*> g_held;  // responses kept back by hold
std::vector<std::string> g_modes = {"ack"};
size_t g_next = 0;

void on_signal(int) { g_stop = 1; }
void on_release(int) { g_release = 1; }

void send_reply(netsnmp_session* session, netsnmp_pdu* reply) {
  if (snmp_send(session, reply) == 0) {
    snmp_free_pdu(reply);
    fprintf(stderr, "inform_receiver: cannot send the response\n");
  }
}

std::string varbinds(const netsnmp_pdu* pdu) {
  std::string out;
  char buffer[1024];
  for (const netsnmp_variable_list* v = pdu->variables; v != nullptr; v = v->next_variable) {
    char oid_text[256];
    snprint_objid(oid_text, sizeof oid_text, v->name, v->name_length);
    int n = snprint_value(buffer, sizeof buffer, v->name, v->name_length, v);
    out += " ";
    out += oid_text;
    out += "=";
    std::string value = n >= 0 ? buffer : "?";
    // One line per message: the library wraps long hexadecimal values.
    for (char& c : value) {
      if (c == '\n') c = ' ';
    }
    out += value;
  }
  return out;
}

int on_message(int op, netsnmp_session* session, int, netsnmp_pdu* pdu, void*) {
  if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE) return 1;
  std::string community(reinterpret_cast<const char*>(pdu->community), pdu->community_len);
  if (pdu->command == SNMP_MSG_TRAP2) {
    printf("inform_receiver: trap community=%s answer=none%s\n", community.c_str(), varbinds(pdu).c_str());
  } else if (pdu->command == SNMP_MSG_INFORM) {
    const std::string& mode = g_modes[g_next < g_modes.size() ? g_next : g_modes.size() - 1];
    ++g_next;
    printf("inform_receiver: inform community=%s answer=%s%s\n", community.c_str(), mode.c_str(), varbinds(pdu).c_str());
    if (mode != "drop") {
      netsnmp_pdu* reply = snmp_clone_pdu(pdu);
      if (reply == nullptr) {
        fprintf(stderr, "inform_receiver: cannot build the response\n");
      } else {
        reply->command = SNMP_MSG_RESPONSE;
        reply->errstat = mode == "refuse" ? SNMP_ERR_GENERR : SNMP_ERR_NOERROR;
        reply->errindex = mode == "refuse" ? 1 : 0;
        if (mode == "hold" && !g_released) {
          g_held.push_back(reply);
        } else {
          send_reply(session, reply);
        }
      }
    }
  } else {
    printf("inform_receiver: ignored PDU type %d\n", pdu->command);
  }
  fflush(stdout);
  return 1;
}

std::vector<std::string> split_modes(const std::string& list) {
  std::vector<std::string> modes;
  size_t pos = 0;
  for (;;) {
    size_t end = list.find(',', pos);
    modes.push_back(list.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return modes;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--listen") == 0) listen = argv[i + 1];
    else if (strcmp(argv[i], "--mode") == 0) g_modes = split_modes(argv[i + 1]);
  }
  for (const std::string& m : g_modes) {
    if (m != "ack" && m != "drop" && m != "refuse" && m != "hold") listen.clear();
  }
  if (listen.empty()) {
    fprintf(stderr, "usage: inform_receiver --listen udp:HOST:PORT [--mode ack|drop|refuse|hold[,...]]\n");
    return 2;
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGUSR1, on_release);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  init_snmp("inform_receiver");

  netsnmp_transport* transport = netsnmp_transport_open_server("snmptrap", listen.c_str());
  if (transport == nullptr) {
    fprintf(stderr, "inform_receiver: cannot listen on %s\n", listen.c_str());
    return 1;
  }
  netsnmp_session session;
  snmp_sess_init(&session);
  session.peername = SNMP_DEFAULT_PEERNAME;
  session.version = SNMP_VERSION_2c;
  session.callback = on_message;
  session.isAuthoritative = SNMP_SESS_UNKNOWNAUTH;
  netsnmp_session* server = snmp_add(&session, transport, nullptr, nullptr);
  if (server == nullptr) {
    fprintf(stderr, "inform_receiver: cannot open the session\n");
    return 1;
  }
  printf("inform_receiver: listening %s\n", listen.c_str());
  fflush(stdout);

  while (!g_stop) {
    if (g_release && !g_released) {
      g_released = true;
      for (netsnmp_pdu* reply : g_held) send_reply(server, reply);
      g_held.clear();
      printf("inform_receiver: released\n");
      fflush(stdout);
    }
    int fds = 0, block = 0;
    fd_set readers;
    FD_ZERO(&readers);
    struct timeval timeout = {1, 0};  // bounded, so that a signal is noticed
    snmp_select_info(&fds, &readers, &timeout, &block);
    timeout = {1, 0};
    int n = select(fds, &readers, nullptr, nullptr, &timeout);
    if (n > 0) snmp_read(&readers);
    else if (n == 0) snmp_timeout();
  }
  snmp_close_sessions();
  snmp_shutdown("inform_receiver");
  return 0;
}
