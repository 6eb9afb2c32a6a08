#include "app_itf.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app_context.h"
#include "app_log.h"
#include "app_snmp_xml.h"
#include "vos_mem.h"
#include "zvp_keywords.h"
#include "zvp_rx_message.h"
#include "zvp_server.h"
#include "zvp_xml.h"

namespace {

vos_mutex_t itf_mutex;
// The envelope of the frame being parsed, read by its snmp element (receive thread only).
zvp_rx_message envelope;
char peer_version[10];
int32_t auth_znet;

long number(const char** attributes, const char* name) {
  const char* v = zvp_xml_attribute(attributes, name);
  return v ? strtol(v, nullptr, 10) : 0;
}

void on_element(void*, const char* name, const char** attributes) {
  vos_os_mutex_lock(itf_mutex);
  app_itf_element(name, attributes);
  vos_os_mutex_unlock(itf_mutex);
}

void on_link_up(void*) {
  // A new client's documents never read the envelope of the one before.
  vos_os_mutex_lock(itf_mutex);
  envelope = zvp_rx_message{};
  vos_os_mutex_unlock(itf_mutex);
  app_itf_link_up(auth_znet ? auth_znet : app_ctx.link_znet.load());
}

}  // namespace

void app_itf_element(const char* name, const char** attributes) {
  switch (zvp_keywords_element(name)) {
    case ZVP_ELEMENT_zvp:
      if (!zvp_rx_message_fill(&envelope, attributes, app_ctx.link_znet)) {
        // A path cut to its field would name another file.
        APP_ERROR("file path over %zu bytes, not used\n", ZVP_RX_FILE_MAX);
        envelope.file[0] = '\0';
      }
      break;
    case ZVP_ELEMENT_snmp:
      app_snmp_xml_rx_event_start(&envelope, attributes, envelope.file[0] ? envelope.file : nullptr);
      break;
    case ZVP_ELEMENT_auth: {
      if (const char* v = zvp_xml_attribute(attributes, "version")) snprintf(peer_version, sizeof peer_version, "%s", v);
      if (zvp_xml_attribute(attributes, "znet")) auth_znet = static_cast<int32_t>(number(attributes, "znet"));
      const char* res = zvp_xml_attribute(attributes, "res");
      if (res && strcmp(res, "ok") == 0) APP_INFO("Auth ok\n");
      break;
    }
    case ZVP_ELEMENT_position:
      app_ctx.features.gps_survey(static_cast<int>(number(attributes, "fix")),
                                  static_cast<int32_t>(number(attributes, "lat")),
                                  static_cast<int32_t>(number(attributes, "long")),
                                  static_cast<int16_t>(number(attributes, "alt")),
                                  static_cast<uint8_t>(number(attributes, "nsat")));
      break;
    case ZVP_ELEMENT_sent:
      APP_INFO("Msg %s sent\n", envelope.tname);
      break;
    case ZVP_ELEMENT_stopreq: {
      const char* cause = zvp_xml_attribute(attributes, "cause");
      if (cause && strcmp(cause, "exit") == 0) return;
      APP_WARNING("stop requested by the peer\n");
      // Not held across the stop. The program's stop does not return; one that does (a test's)
      // finds the lock taken again, as the caller's unlock expects.
      vos_os_mutex_unlock(itf_mutex);
      app_ctx.features.stop(APP_STOP_SIGNAL);
      vos_os_mutex_lock(itf_mutex);
      break;
    }
    default:
      // dota, prov, rssi, smstrig, spectrum, the extension's own and names outside the table.
      break;
  }
}

int app_zvp_nixsocket_start() {
  if (!itf_mutex) itf_mutex = vos_os_mutex_create("itf_nixsocket");
  zvp_server_config config{};
  config.path = ZVP_SOCKET_PATH;
  zvp_auth_settings_default(&config.auth);
  config.handshake_timeout_ms = ZVP_HANDSHAKE_TIMEOUT_MS;
  config.on_element = on_element;
  config.on_link_up = on_link_up;
  app_ctx.zvp = zvp_server_start(&config);
  if (!app_ctx.zvp) {
    APP_ERROR("zvp_nixsocket_create failed !\n");
    return -1;
  }
  return 1;
}

void app_zvp_nixsocket_disconnect(int terminating) {
  if (!app_ctx.zvp) {
    APP_ERROR("nix server socket not created!\n");
    return;
  }
  if (terminating) {
    APP_DEBUG("NIX SOCKET ZVP DISCONNECT: set end flag to thread\n");
    zvp_server_shutdown(app_ctx.zvp);
  } else {
    zvp_server_drop_client(app_ctx.zvp);
  }
}
