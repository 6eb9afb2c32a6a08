// UTC dates and timestamps, and setting the system clock through the system's tools.
#pragma once

#include <cstdint>
#include <ctime>

struct vos_date_time_t {
  uint16_t year;    // e.g. 2024
  uint8_t month;    // 1-12
  uint8_t day;      // 1-31
  uint8_t hour;     // 0-23
  uint8_t minute;   // 0-59
  uint8_t second;   // 0-59
};

constexpr unsigned VOS_DATE_TEXT_LEN = 19;   // YYYY?MM?DD?hh?mm?ss

uint32_t vos_util_get_timestamp();
// Seconds to subtract from mktime of a broken-down time to read it as UTC.
long vos_util_gmt_offset();
// Seconds since 1970, or 0 after "Invalid date".
uint32_t vos_util_gmt_date_time_to_timestamp(const vos_date_time_t* date);
uint32_t vos_util_gmt_date_to_timestamp(const char* text);
// The date text read as local time.
uint32_t vos_util_date_to_timestamp(const char* text);
// out holds at least 20 bytes; the number of characters written.
int vos_util_timestamp_to_date_gmt(uint32_t seconds, char* out);
// Runs "date -u MMDDhhmmYYYY.ss" and "hwclock -w -u" (found on PATH). 1 when both succeed.
int vos_util_set_date_time(const vos_date_time_t* date);
int vos_util_set_date_time_with_timestamp(uint32_t seconds);
