#include "zvp_keywords.h"

#include <cstddef>
#include <cstring>

namespace {

// True when every name comes after the one before it, comparing unsigned bytes.
template <size_t N, size_t W>
constexpr bool sorted(const char (&table)[N][W]) {
  for (size_t i = 1; i < N; ++i) {
    size_t k = 0;
    while (table[i - 1][k] != '\0' && table[i - 1][k] == table[i][k]) ++k;
    if (static_cast<unsigned char>(table[i - 1][k]) >= static_cast<unsigned char>(table[i][k])) return false;
  }
  return true;
}

}  // namespace

#define ZVP_KEYWORD_NAME(name) #name,
constexpr char app_itf_xml_elements[ZVP_ELEMENT_COUNT][VOS_TAG_WIDTH] = {ZVP_ELEMENTS(ZVP_KEYWORD_NAME)};
constexpr char zvp_feature_names[ZVP_FEATURE_COUNT][VOS_TAG_WIDTH_EX] = {ZVP_FEATURES(ZVP_KEYWORD_NAME)};
#undef ZVP_KEYWORD_NAME

constexpr char app_itf_xml_attributes[ZVP_ATTRIBUTE_COUNT][VOS_TAG_WIDTH] = {
    "ack", "alt", "app", "cause", "duration", "file", "fix", "flow",
    "from", "ident", "lat", "login", "long", "modem_id", "msg", "nsat",
    "passwd", "ref", "res", "status", "tname", "type", "value", "version",
    "znet", "znetid",
};

constexpr const char* zvp_notification_names[ZVP_NOTIFICATION_COUNT] = {
    "unknown", "powerLost", "doorEvent", "automaticSystemRestoration",
    "automaticSystemRestorationFactory", "previousConfigRestoration", "ramAlarm", "cpuAlarm",
    "diskSystemAlarm", "diskUserAlarm", "updateNotification", "updateNotificationAborted",
    "fileTransferNotification", "fileTransferNotificationAborted", "spectrumNotification",
    "spectrumNotificationAborted", "specificCommandNotification", "specificCommandNotificationAborted",
    "temperatureAlarm", "rssiAlarm", "gpsAlarm", "updateNotificationExt", "fileTransferNotificationExt",
    "spectrumNotificationExt", "specificCommandNotificationExt", "networkEvent",
};

#define ZVP_VALUE(name, feature, form, ...) {#name, ZVP_FEATURE_##feature, ZVP_##form},
#define ZVP_ORDER(name, feature, ...) {#name, ZVP_FEATURE_##feature, ZVP_SET},
constexpr zvp_object_info zvp_objects[ZVP_OBJECT_COUNT] = {
#include "zvp_objects.def"
};

namespace {

// The attributes of the snmp element that are neither features, objects nor notifications: the
// feature's own name, the row index wardend reads, and row indexes of tables it does not use.
constexpr const char* structure_words[] = {"feature", "id", "indexIfr", "indexMdm", "indexStats"};

// The snmp keyword table with, for each keyword, the object it names (-1: none) and its form;
// and for each object the codes of its get_ and set_ keywords (-1: the channel has no such form).
struct snmp_table {
  char names[ZVP_KEYWORD_COUNT][VOS_TAG_WIDTH_EXT];
  int32_t objects[ZVP_KEYWORD_COUNT];
  bool sets[ZVP_KEYWORD_COUNT];
  int32_t get_codes[ZVP_OBJECT_COUNT];
  int32_t set_codes[ZVP_OBJECT_COUNT];
  size_t count;
};

// Appends prefix + name. A keyword beyond the table or a name beyond its slot fails the build:
// the table is made by the compiler, where an access out of bounds is an error.
constexpr void append(snmp_table& t, const char* prefix, const char* name, int32_t object, bool set) {
  char* slot = t.names[t.count];
  size_t k = 0;
  for (size_t i = 0; prefix[i] != '\0'; ++i) slot[k++] = prefix[i];
  for (size_t i = 0; name[i] != '\0'; ++i) slot[k++] = name[i];
  slot[k] = '\0';   // beyond the slot when the name leaves no room for it
  t.objects[t.count] = object;
  t.sets[t.count] = set;
  ++t.count;
}

constexpr snmp_table unsorted_keywords() {
  snmp_table t{};
  for (const auto& feature : zvp_feature_names) append(t, "", feature, -1, false);
  for (const char* word : structure_words) append(t, "", word, -1, false);
  for (int i = 1; i < ZVP_NOTIFICATION_KEYWORDS_END; ++i) append(t, "", zvp_notification_names[i], -1, false);
  for (int32_t i = 0; i < static_cast<int32_t>(ZVP_OBJECT_COUNT); ++i) {
    if (zvp_objects[i].form & ZVP_GET) append(t, "get_", zvp_objects[i].name, i, false);
    if (zvp_objects[i].form & ZVP_SET) append(t, "set_", zvp_objects[i].name, i, true);
  }
  return t;
}

// Compares unsigned bytes, as vos_parser_tag* does.
constexpr bool before(const char* a, const char* b) {
  size_t k = 0;
  while (a[k] != '\0' && a[k] == b[k]) ++k;
  return static_cast<unsigned char>(a[k]) < static_cast<unsigned char>(b[k]);
}

// The table in byte order (a bottom-up merge sort of positions, cheap enough for the compiler).
constexpr snmp_table in_byte_order(const snmp_table& raw) {
  constexpr size_t n = ZVP_KEYWORD_COUNT;
  size_t order[n] = {}, merged[n] = {};
  for (size_t i = 0; i < n; ++i) order[i] = i;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t low = 0; low < n; low += 2 * width) {
      const size_t middle = low + width < n ? low + width : n;
      const size_t high = low + 2 * width < n ? low + 2 * width : n;
      size_t a = low, b = middle, out = low;
      while (a < middle && b < high)
        merged[out++] = before(raw.names[order[b]], raw.names[order[a]]) ? order[b++] : order[a++];
      while (a < middle) merged[out++] = order[a++];
      while (b < high) merged[out++] = order[b++];
    }
    for (size_t i = 0; i < n; ++i) order[i] = merged[i];
  }
  snmp_table t{};
  for (size_t i = 0; i < ZVP_OBJECT_COUNT; ++i) t.get_codes[i] = t.set_codes[i] = -1;
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < VOS_TAG_WIDTH_EXT; ++k) t.names[i][k] = raw.names[order[i]][k];
    t.objects[i] = raw.objects[order[i]];
    t.sets[i] = raw.sets[order[i]];
    if (t.objects[i] >= 0) (t.sets[i] ? t.set_codes : t.get_codes)[t.objects[i]] = static_cast<int32_t>(i);
  }
  t.count = raw.count;
  return t;
}

constexpr snmp_table snmp = in_byte_order(unsorted_keywords());

static_assert(unsorted_keywords().count == ZVP_KEYWORD_COUNT, "one keyword per feature, structure word, "
              "handed-back notification and object form");
static_assert(sorted(snmp.names), "snmp keywords in byte order, each once");

}  // namespace

const char (&app_snmp_xml_keywords)[ZVP_KEYWORD_COUNT][VOS_TAG_WIDTH_EXT] = snmp.names;

static_assert(sorted(app_itf_xml_elements), "elements in byte order");
static_assert(sorted(app_itf_xml_attributes), "attributes in byte order");
static_assert(sorted(zvp_feature_names), "features in byte order");

int32_t zvp_keywords_element(const char* name) {
  return vos_parser_tag(name, app_itf_xml_elements, ZVP_ELEMENT_COUNT);
}

int32_t zvp_keywords_snmp(const char* name) {
  return vos_parser_tag_ext(name, app_snmp_xml_keywords, ZVP_KEYWORD_COUNT);
}

int32_t zvp_keywords_feature(const char* name) {
  return vos_parser_tag_ex(name, zvp_feature_names, ZVP_FEATURE_COUNT);
}

int32_t zvp_keywords_notification(const char* name) {
  for (int32_t i = 1; i < ZVP_NOTIFICATION_COUNT; ++i)
    if (strcmp(zvp_notification_names[i], name) == 0) return i;
  return -1;
}

int32_t zvp_keywords_object(const char* keyword, bool* set) {
  const int32_t code = zvp_keywords_snmp(keyword);
  if (code < 0 || snmp.objects[code] < 0) return -1;
  if (set != nullptr) *set = snmp.sets[code];
  return snmp.objects[code];
}

const char* zvp_keywords_object_name(zvp_object object, bool set) {
  if (object < 0 || object >= ZVP_OBJECT_END) return nullptr;
  const int32_t code = (set ? snmp.set_codes : snmp.get_codes)[object];
  return code < 0 ? nullptr : snmp.names[code];
}
