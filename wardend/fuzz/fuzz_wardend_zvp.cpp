// Fuzz target of wardend's zvp frames after the handshake: the input is the byte stream of an
// authenticated client, cut into frames by the channel's splitter, each frame parsed as its own
// XML document (ISO-8859-1) whose elements go to the element handler and the snmp dispatcher,
// with the answers, the checks and the variable store of the program. What the dispatcher
// would start (downloads, commands, installs, apply tasks, radio records, file installs) is
// replaced by inert stand-ins below, so that a fuzzed frame never runs a command or writes
// outside the store; "stopreq", which ends the process, is not passed on.
#include <expat.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app_apply.h"
#include "app_context.h"
#include "app_itf.h"
#include "app_snmp_param.h"
#include "vos_frame.h"
#include "vos_var.h"

app_context app_ctx;

// ---- the program around the dispatcher, inert
int app_snmp_send_msg(const char* payload, const char*, int) {
  if (!payload) abort();
  return 1;
}
void app_itf_link_up(int32_t znet) { app_ctx.link_znet = znet; }
int app_scheduler_send_msg(uint8_t) { return 0; }
app_apply_task app_apply_task_for(const char* variable) {
  return variable && strncmp(variable, "configuration.wan.", 18) == 0 ? APP_APPLY_CONNMAN : APP_APPLY_NONE;
}
int app_apply_start(app_apply_task) { return 1; }
int app_apply_running(app_apply_task) { return 0; }
void app_apply_init() {}

namespace {

app_result yes() { return APP_RESULT_OK; }
app_result yes_int(int) { return APP_RESULT_OK; }
app_result yes_text(const char*) { return APP_RESULT_OK; }
app_result yes_row(int, const char*) { return APP_RESULT_OK; }

// Every feature accepts and does nothing; the modem at location 1 is modem 0; stopreq never
// reaches the stop.
app_features inert_features() {
  app_features f;
  f.update_command = yes_int;
  f.update_transid_check = yes_text;
  f.filexchange_command = yes_int;
  f.filexchange_available = yes;
  f.filexchange_transid_check = yes_text;
  f.command_command = yes_int;
  f.command_available = yes;
  f.command_transid_check = yes_text;
  f.find_modem = [](int8_t location, int* modem) {
    *modem = location == 1 ? 0 : -1;
    return location == 1 ? APP_RESULT_OK : APP_RESULT_REFUSED;
  };
  f.spectrum_available = yes_int;
  f.spectrum_modemid_check = yes_row;
  f.spectrum_transid_check = yes_row;
  f.spectrum_command = [](int, int) { return APP_RESULT_OK; };
  f.spectrum_number = yes;
  f.info_answer = [](const char*, const char*, int) { return APP_RESULT_REFUSED; };
  f.get_stats = yes_int;
  f.send_stats_list = yes;
  f.get_radio_config = yes;
  f.apply_radio_config = yes_text;
  f.get_vpn_config = yes;
  f.apply_vpn_config = yes_text;
  f.make_unique_id = [](char* out, size_t length) {
    memset(out, 'A', length);
    out[length] = 0;
    return APP_RESULT_OK;
  };
  f.set_led = [](app_led) { return APP_RESULT_OK; };
  f.wan_configuration_backup = [] { return APP_RESULT_FAILED; };
  f.gsm_strength = [](int*) { return APP_RESULT_REFUSED; };
  f.gsm_cell = [](char*, size_t) { return APP_RESULT_REFUSED; };
  f.gps_survey = [](int, int32_t, int32_t, int16_t, uint8_t) {};
  f.link_up = [] {};
  f.link_lost = [] {};
  f.stop = [](uint32_t) { abort(); };   // never reached: stopreq is not passed on
  f.close_context = [](uint32_t) {};
  return f;
}

}  // namespace

namespace {

XML_Parser parser;

void XMLCALL on_start(void*, const XML_Char* name, const XML_Char** attributes) {
  if (strcmp(name, "stopreq") == 0) return;
  app_itf_element(name, attributes);
}

int on_frame(void*, const char* text, size_t length) {
  XML_ParserReset(parser, "ISO-8859-1");
  XML_SetStartElementHandler(parser, on_start);
  return XML_Parse(parser, text, static_cast<int>(length), XML_TRUE) == XML_STATUS_OK ? 1 : -1;
}

// The store a started gateway has for the variables the dispatcher reads.
void fresh_store() {
  static const char* const dir = "/tmp/fuzz_wardend_zvp";
  vos_var_close();
  mkdir(dir, 0700);
  unlink("/tmp/fuzz_wardend_zvp/var.xml");
  if (vos_var_init(dir) != 1) abort();
  vos_var_set_u32("configuration.dm.cpu_threshold", 80);
  vos_var_set_u32("configuration.wan.gsm.priority", 1);
  vos_var_set_val("configuration.wan.gsm.apn0", "apn");
  vos_var_set_u32("internal.wan_configurationChange", 0);
  vos_var_set_u32("update.status", 1);
  vos_var_set_u32("filexchange.status", 1);
  vos_var_set_u32("command.status", 1);
  vos_var_set_val("filexchange.source", "");
  vos_var_set_char("command.input", "none", 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!parser) {
    parser = XML_ParserCreate("ISO-8859-1");
    app_ctx.features = inert_features();
  }
  fresh_store();
  vos_frame_rx rx;
  vos_frame_rx_init(&rx, VOS_FRAME_AT_NUL);
  // Pieces of up to the receive room, as a socket delivers them.
  while (size > 0) {
    size_t room = 0;
    char* space = vos_frame_rx_space(&rx, &room);
    const size_t n = size < room ? size : room;
    memcpy(space, data, n);
    data += n;
    size -= n;
    if (vos_frame_rx_commit(&rx, n, on_frame, nullptr) != 1) break;   // the connection ends
  }
  return 0;
}
