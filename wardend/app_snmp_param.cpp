/*
 * Turns a stored variable into the answer to a management request. app_snmp_get_param reads the
 * variable by its stored type into a text, encodes that text if it may hold any byte, wraps it in
 * a get answer and hands it to app_snmp_send_msg. app_snmp_get_param_u32_ext sends nothing and
 * gives the number to its caller instead. Both check first that the variable exists, and both
 * return 1 on success and -1 otherwise.
 */
#include "app_snmp_param.h"

#include <cstring>

#include "app_config.h"
#include "app_log.h"
#include "vos_base64.h"
#include "vos_var.h"
#include "zvp_frame.h"
#include "zvp_msg.h"

constexpr uint32_t APP_SNMP_CHAR_MAX = 500;
constexpr uint32_t APP_SNMP_BASE64_ROOM = 255;

// Values the extension expects in base64 because they may hold any byte.
static bool travels_in_base64(const char* variable, uint32_t type) {
  return type == VOS_VAR_TYPE_CHAR || strcmp(variable, "configuration.wan.wlan.password") == 0 ||
         strcmp(variable, "configuration.wan.wlan.ssid") == 0;
}

int app_snmp_get_param(const char* feature, const char* attribute, const char* variable,
                       const char* extra, const char* file) {
  if (vos_var_exists(variable) == 0) {
    APP_ERROR("Unknown parameter:%s \n", variable);
    return -1;
  }
  APP_DEBUG("Get %s \n", variable);
  const uint32_t type = vos_var_get_type(variable);
  char text[APP_SNMP_CHAR_MAX + 1] = "";
  switch (type) {
    case VOS_VAR_TYPE_S32: {
      int32_t v = 0;
      vos_var_get_s32(variable, &v);
      snprintf(text, sizeof text, "%d", v);
      break;
    }
    case VOS_VAR_TYPE_U32: {
      uint32_t v = 0;
      vos_var_get_u32(variable, &v);
      snprintf(text, sizeof text, "%d", static_cast<int32_t>(v));
      break;
    }
    case VOS_VAR_TYPE_VAL:
      vos_var_get_val(variable, text);
      break;
    case VOS_VAR_TYPE_CHAR:
      vos_var_get_char(variable, text, APP_SNMP_CHAR_MAX);
      // The array has one byte more than the limit given to the read, so index 500 is free for the
      // terminator that strlen relies on below.
      text[APP_SNMP_CHAR_MAX] = '\0';
      break;
    default:
      return -1;
  }
  if (travels_in_base64(variable, type)) {
    // Base64 makes 4 characters of every 3 bytes: 189 bytes of text become 252 characters and fit
    // with their terminator, while 190 bytes would need 256.
    char encoded[APP_SNMP_BASE64_ROOM];
    // A value too long to encode goes as it is.
    if (base64encode(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(strlen(text)), encoded,
                     sizeof encoded) == 0)
      snprintf(text, sizeof text, "%s", encoded);
  }
  char payload[ZVP_FRAME_MAX];
  if (zvp_msg_get_answer(payload, sizeof payload, feature, extra ? extra : "", attribute, text) < 0) {
    APP_ERROR("answer of %s does not fit a message\n", variable);
    return -1;
  }
  return app_snmp_send_msg(payload, file, 0) == 1 ? 1 : -1;
}

int app_snmp_get_param_u32_ext(const char* variable, uint32_t* value) {
  if (!value) return -1;
  if (vos_var_exists(variable) == 0) {
    APP_ERROR("Unknown parameter:%s  \n", variable);
    return -1;
  }
  APP_DEBUG("Get %s \n", variable);
  // Only a result of 2 counts as a successful read; it becomes 1 so that callers test both
  // functions the same way.
  return vos_var_get_u32(variable, value) == 2 ? 1 : -1;
}
