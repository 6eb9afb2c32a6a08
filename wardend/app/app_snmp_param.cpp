#include "app_snmp_param.h"

#include <cstdlib>
#include <ctime>
#include <cstring>
#include <string>

#include "app_apply.h"
#include "app_context.h"
#include "app_log.h"
#include "app_snmp_send.h"
#include "snmp_notification.h"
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
      text[APP_SNMP_CHAR_MAX] = '\0';
      break;
    default:
      return -1;
  }
  if (travels_in_base64(variable, type)) {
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
  return vos_var_get_u32(variable, value) == 2 ? 1 : -1;
}

static bool is_url(const char* variable) {
  return strcmp(variable, "filexchange.dest") == 0 || strcmp(variable, "filexchange.source") == 0 ||
         strcmp(variable, "update.source") == 0 ||
         (strncmp(variable, "spectrum.id-", 12) == 0 && strlen(variable) > 5 &&
          strcmp(variable + strlen(variable) - 5, ".dest") == 0);
}

static bool is_secret(const char* variable) {
  return strcmp(variable, "configuration.wan.wlan.password") == 0 ||
         strncmp(variable, "configuration.wan.gsm.password", 30) == 0;
}

// The value as the log may show it: passwords masked, and the user information of a URL
// ("ftp://user:password@host/...") too, since it often carries a password.
static std::string loggable(const char* variable, const char* value) {
  if (is_secret(variable)) return "********";
  std::string text = value;
  if (!is_url(variable)) return text;
  const size_t scheme = text.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = text.find('/', start);
  const size_t at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at != std::string::npos && at >= start) text.replace(start, at - start, "********");
  return text;
}

// The decoded text, or the value as received when it is not base64.
static std::string base64_or_text(const char* value) {
  uint8_t decoded[APP_SNMP_BASE64_ROOM];
  uint32_t size = sizeof decoded - 1;
  if (base64decode(value, static_cast<uint32_t>(strlen(value)), decoded, &size) != 0) return value;
  return std::string(reinterpret_cast<const char*>(decoded), strnlen(reinterpret_cast<const char*>(decoded), size));
}

// The extension's report on its last INFORM to the management centre.
static int ran_connection(const char* variable, const char* value, int stored) {
  const long state = strtol(value, nullptr, 10);
  APP_INFO("%s:%ld \n", variable, state);
  const app_features& f = app_ctx.features;
  if (state != 1) {
    f.set_led(APP_LED_OFF);
    return stored == 1 ? 1 : -1;
  }
  f.set_led(APP_LED_LINKED);
  app_scheduler_send_msg(APP_SCHEDULER_LINK_CONFIRMED);
  uint32_t restored = 0;
  if (vos_var_get_u32("internal.previousConfigRestoration", &restored) == 2 && restored == 1) {
    vos_var_set_u32("internal.previousConfigRestoration", 0);
    snmp_send_notification_async(5, nullptr, nullptr, 0);
  }
  if (f.wan_configuration_backup() != APP_RESULT_OK) {
    APP_ERROR("Backup failed \n");
    return -1;
  }
  vos_var_set_u32("internal.ran_ts_connection", static_cast<uint32_t>(time(nullptr)));
  vos_var_set_u32("internal.wan_configurationChange", 0);
  vos_var_save();
  return 1;
}

// The value a variable holds, put back when a new one cannot be saved: what is answered is then
// what var.xml holds, and what a restart finds.
struct held_value {
  uint32_t type = VOS_VAR_TYPE_NONE;
  uint32_t number = 0;
  std::string bytes;
};

static held_value hold(const char* variable) {
  held_value h;
  h.type = vos_var_get_type(variable);
  uint32_t size = 0;
  switch (h.type) {
    case VOS_VAR_TYPE_S32: {
      int32_t v = 0;
      vos_var_get_s32(variable, &v);
      h.number = static_cast<uint32_t>(v);
      break;
    }
    case VOS_VAR_TYPE_U32:
      vos_var_get_u32(variable, &h.number);
      break;
    case VOS_VAR_TYPE_VAL: {
      char text[VOS_VAR_VAL_ROOM] = "";
      vos_var_get_val(variable, text);
      h.bytes = text;
      break;
    }
    case VOS_VAR_TYPE_CHAR:
    case VOS_VAR_TYPE_BYTE:
      if (vos_var_get_size(variable, &size) == 2) {
        h.bytes.resize(size);
        if (h.type == VOS_VAR_TYPE_CHAR) vos_var_get_char(variable, &h.bytes[0], size);
        else vos_var_get_byte(variable, &h.bytes[0], size);
      }
      break;
    default:
      break;
  }
  return h;
}

static void put_back(const char* variable, const held_value& h) {
  switch (h.type) {
    case VOS_VAR_TYPE_S32: vos_var_set_s32(variable, static_cast<int32_t>(h.number)); break;
    case VOS_VAR_TYPE_U32: vos_var_set_u32(variable, h.number); break;
    case VOS_VAR_TYPE_VAL: vos_var_set_val(variable, h.bytes.c_str()); break;
    case VOS_VAR_TYPE_CHAR: vos_var_set_char(variable, h.bytes.data(), static_cast<uint32_t>(h.bytes.size())); break;
    case VOS_VAR_TYPE_BYTE: vos_var_set_byte(variable, h.bytes.data(), static_cast<uint32_t>(h.bytes.size())); break;
    default: break;
  }
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int app_snmp_set_param(const char* variable, char* value) {
  if (vos_var_exists(variable) == 0) {
    APP_ERROR("Unknown parameter:%s \n", variable);
    return -1;
  }
  APP_DEBUG("Set %s=>%s \n", variable, loggable(variable, value).c_str());
  const held_value previous = hold(variable);
  int stored = -1;
  switch (vos_var_get_type(variable)) {
    case VOS_VAR_TYPE_CHAR: {
      const std::string text = base64_or_text(value);
      stored = vos_var_set_char(variable, text.c_str(), static_cast<uint32_t>(text.size() + 1));
      break;
    }
    case VOS_VAR_TYPE_S32:
      stored = vos_var_set_s32(variable, static_cast<int32_t>(strtol(value, nullptr, 10)));
      break;
    case VOS_VAR_TYPE_U32:
      stored = vos_var_set_u32(variable, static_cast<uint32_t>(strtol(value, nullptr, 10)));
      break;
    case VOS_VAR_TYPE_BYTE: {
      std::string bytes;
      for (size_t i = 0; value[i] && value[i + 1]; i += 2) {
        const int hi = hex_digit(value[i]), lo = hex_digit(value[i + 1]);
        if (hi < 0 || lo < 0) break;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
      }
      stored = vos_var_set_byte(variable, bytes.data(), static_cast<uint32_t>(bytes.size()));
      break;
    }
    case VOS_VAR_TYPE_VAL: {
      std::string text;
      if (is_url(variable)) {
        const std::string url(value, strnlen(value, APP_SNMP_CHAR_MAX));
        for (size_t i = 0; i < url.size(); ++i) text += (url[i] == '&' && i > 0) ? std::string("Jg==") : url.substr(i, 1);
      } else if (strcmp(variable, "configuration.wan.wlan.password") == 0 ||
                 strcmp(variable, "configuration.wan.wlan.ssid") == 0) {
        text = base64_or_text(value);
      } else {
        text = value;
      }
      if (text.size() >= VOS_VAR_VAL_ROOM) text.resize(VOS_VAR_VAL_ROOM - 1);
      stored = vos_var_set_val(variable, text.c_str());
      break;
    }
    default:
      break;
  }
  // A value that var.xml cannot hold (a full partition) is not kept: the manager's set is
  // answered with the value wardend still has, as a refused one, and nothing is applied.
  if (vos_var_save() != 1 && stored == 1) {
    put_back(variable, previous);
    APP_ERROR("%s not stored: the variables cannot be saved, the value kept\n", variable);
    stored = -1;
  }
  const app_apply_task task = app_apply_task_for(variable);
  if (task != APP_APPLY_NONE && stored == 1) app_apply_start(task);
  if (strcmp(variable, "internal.ran_connection") == 0) return ran_connection(variable, value, stored);
  return stored == 1 ? 1 : -1;
}

void app_snmp_param_update(const char* variable, const char* value) {
  if (vos_var_exists(variable) == 0) return;
  const uint32_t type = vos_var_get_type(variable);
  if (type == VOS_VAR_TYPE_CHAR || type == VOS_VAR_TYPE_VAL) {
    char current[APP_SNMP_CHAR_MAX + 1] = "";
    if (type == VOS_VAR_TYPE_CHAR) vos_var_get_char(variable, current, APP_SNMP_CHAR_MAX);
    else vos_var_get_val(variable, current);
    if (strcmp(current, value) == 0) return;
    if (type == VOS_VAR_TYPE_CHAR) vos_var_set_char(variable, value, static_cast<uint32_t>(strlen(value) + 1));
    else vos_var_set_val(variable, std::string(value, strnlen(value, VOS_VAR_VAL_ROOM - 1)).c_str());
  } else if (type == VOS_VAR_TYPE_S32 || type == VOS_VAR_TYPE_U32) {
    const long wanted = strtol(value, nullptr, 10);
    int32_t s = 0;
    uint32_t u = 0;
    if (type == VOS_VAR_TYPE_S32) {
      vos_var_get_s32(variable, &s);
      if (s == static_cast<int32_t>(wanted)) return;
      vos_var_set_s32(variable, static_cast<int32_t>(wanted));
    } else {
      vos_var_get_u32(variable, &u);
      if (u == static_cast<uint32_t>(wanted)) return;
      vos_var_set_u32(variable, static_cast<uint32_t>(wanted));
    }
  } else {
    return;
  }
  vos_var_save();
  static const char* const ethernet[][2] = {
      {"configuration.wan.ethernet.dhcp", "get_confWanEthDhcp"},
      {"configuration.wan.ethernet.default_ip", "get_confWanEthDefaultIp"},
      {"configuration.wan.ethernet.default_netmask", "get_confWanEthDefaultNetmask"},
      {"configuration.wan.ethernet.default_gw", "get_confWanEthDefaultGateway"},
      {"configuration.wan.ethernet.dns1", "get_confWanEthDns1"},
      {"configuration.wan.ethernet.dns2", "get_confWanEthDns2"},
  };
  for (const auto& e : ethernet) {
    if (strcmp(e[0], variable) != 0) continue;
    app_snmp_send_answer("configuration", "", e[1], value, nullptr);
    return;
  }
}
