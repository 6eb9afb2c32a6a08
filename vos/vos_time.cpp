/*
 * Converts between date texts, broken-down dates and seconds since 1970, and sets the clocks by
 * running commands. Text goes through parse(), which cuts it into fields and checks them with
 * valid(); to_tm() then prepares the struct for timegm (UTC) or mktime (local zone). Conversions
 * to a timestamp report failure as 0, which is also the value of 1970-01-01 00:00:00.
 */
#include "vos_time.h"

#include "vos_system.h"
#include "vos_trace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#define VOS_TRACE_MODULE "src/vos_util"

namespace {

bool valid(const vos_date_time_t& d) {
  // Each field is checked on its own, so day 31 passes in any month; timegm and mktime carry the
  // excess into the next one.
  if (d.year < 1900 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31 || d.hour > 23 ||
      d.minute > 59 || d.second > 59) {
    VOS_ERROR("Invalid date");
    return false;
  }
  if (d.year < 2000) VOS_WARNING("Year is less than 2000");
  return true;
}

struct tm to_tm(const vos_date_time_t& d) {
  struct tm t {};
  t.tm_year = d.year - 1900;
  t.tm_mon = d.month - 1;
  t.tm_mday = d.day;
  t.tm_hour = d.hour;
  t.tm_min = d.minute;
  t.tm_sec = d.second;
  t.tm_isdst = 0;
  return t;
}

// Fixed-offset decimal fields; any non-digit makes the field out of range.
int field(const char* s, int offset, int width) {
  int v = 0;
  for (int i = 0; i < width; ++i) {
    char c = s[offset + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool parse(const char* text, vos_date_time_t& d) {
  // The exact length keeps the fixed offsets inside the text: the last field ends at 17 + 2 = 19.
  // The separators are not examined, so a space or a T before the hour both pass.
  if (strlen(text) != VOS_DATE_TEXT_LEN) {
    VOS_ERROR("Invalid date");
    return false;
  }
  int y = field(text, 0, 4), mo = field(text, 5, 2), da = field(text, 8, 2),
      h = field(text, 11, 2), mi = field(text, 14, 2), s = field(text, 17, 2);
  if (y < 0 || mo < 0 || da < 0 || h < 0 || mi < 0 || s < 0) {
    VOS_ERROR("Invalid date");
    return false;
  }
  d = vos_date_time_t{static_cast<uint16_t>(y), static_cast<uint8_t>(mo),
                      static_cast<uint8_t>(da), static_cast<uint8_t>(h),
                      static_cast<uint8_t>(mi), static_cast<uint8_t>(s)};
  return valid(d);
}

}  // namespace

uint32_t vos_util_get_timestamp() {
  time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) {
    VOS_ERROR("time request failed %ld", static_cast<long>(errno));
    now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
      VOS_ERROR("time request failed once again %ld", static_cast<long>(errno));
      return 0;
    }
  }
  return static_cast<uint32_t>(now);
}

long vos_util_gmt_offset() {
  struct tm t {};
  t.tm_year = 70;
  t.tm_mday = 1;
  // Hour 24 means midnight of 2 January, which keeps the result positive in zones east of
  // Greenwich. At UTC+1 mktime gives 82800, and 82800 - 86400 = -3600.
  t.tm_hour = 24;
  t.tm_isdst = 0;
  return static_cast<long>(mktime(&t)) - 86400;
}

// The UTC conversions use timegm: they do not depend on the local zone or its daylight saving.
uint32_t vos_util_gmt_date_time_to_timestamp(const vos_date_time_t* date) {
  if (!date || !valid(*date)) return 0;
  struct tm t = to_tm(*date);
  return static_cast<uint32_t>(timegm(&t));
}

uint32_t vos_util_gmt_date_to_timestamp(const char* text) {
  if (!text || !*text) return 0;
  vos_date_time_t d{};
  if (!parse(text, d)) return 0;
  return vos_util_gmt_date_time_to_timestamp(&d);
}

uint32_t vos_util_date_to_timestamp(const char* text) {
  if (!text || !*text) return 0;
  vos_date_time_t d{};
  if (!parse(text, d)) return 0;
  struct tm t = to_tm(d);
  // Lets mktime work out whether daylight saving applies on that date, in place of the 0 set by
  // to_tm.
  t.tm_isdst = -1;
  return static_cast<uint32_t>(mktime(&t));
}

int vos_util_timestamp_to_date_gmt(uint32_t seconds, char* out) {
  time_t s = seconds;
  struct tm t {};
  gmtime_r(&s, &t);
  // The text is 19 characters plus the terminator, exactly the 20 bytes allowed; 86400 gives
  // "1970-01-02 00:00:00".
  return snprintf(out, 20, "%04d-%02d-%02d %02d:%02d:%02d", (t.tm_year + 1900) % 10000,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

int vos_util_set_date_time(const vos_date_time_t* date) {
  if (!date) return -1;
  char arg[32];
  // 2024-03-05 07:08:09 becomes "030507082024.09".
  snprintf(arg, sizeof arg, "%02d%02d%02d%02d%04d.%02d", date->month, date->day, date->hour,
           date->minute, date->year, date->second);
  const char* set_date[] = {"date", "-u", arg, nullptr};
  const char* store[] = {"hwclock", "-w", "-u", nullptr};
  int rc1 = vos_util_system_argv(set_date);
  // Must follow the date command, because hwclock -w copies the system time to the hardware clock.
  // It runs even if date failed.
  int rc2 = vos_util_system_argv(store);
  return rc1 == 0 && rc2 == 0 ? 1 : -1;
}

int vos_util_set_date_time_with_timestamp(uint32_t seconds) {
  time_t s = seconds;
  struct tm t {};
  gmtime_r(&s, &t);
  vos_date_time_t d{static_cast<uint16_t>(t.tm_year + 1900), static_cast<uint8_t>(t.tm_mon + 1),
                    static_cast<uint8_t>(t.tm_mday), static_cast<uint8_t>(t.tm_hour),
                    static_cast<uint8_t>(t.tm_min), static_cast<uint8_t>(t.tm_sec)};
  return vos_util_set_date_time(&d);
}
