/*
 * Reads a GPS receiver over a serial port and turns its text into a position. The reader task
 * polls the port and feeds the bytes to the line assembly; a sentence whose checksum holds goes
 * into its kind's slot and to the subscribers that gave a task. A synchronous read copies a
 * matching RMC and GGA out under g_mutex and parses them field by field with a Cursor, and the
 * conversion merges them into one record. Start must come before the reads.
 */
#include "vbs_gps.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <type_traits>

#include "app_log.h"
#include "vos_mem.h"
#include "vos_thread.h"
#include "vos_time.h"

namespace {

constexpr int kWaitMs = 1000;   // the stop flag is seen within this, or at once through g_wake
constexpr size_t kThreadStack = 262144;
constexpr unsigned kOpenDelayMs = 100;
// One row per kind. fields is the number of commas behind the name, which is also the number of
// values, since the text begins with a comma.
struct Kind {
  const char* name;
  int fields;
};
// Rows follow the order of the kind enum, because a kind indexes this table directly. GSV has -1:
// its length depends on the satellites it carries, and its parser works that out.
constexpr Kind kKinds[VBS_GPS_ALL] = {{"RMC", 12}, {"GGA", 14}, {"GLL", 7}, {"GSA", 17},
                                      {"GSV", -1}, {"VTG", 9},  {"ZDA", 6}};

// The first clients entries of members are in use. Two sentences are kept because RMC and GGA of
// one second arrive one after the other: in between, the latest of one kind matches only the
// previous of the other.
struct Slot {
  int clients = 0;
  vbs_gps_client_t* members[VBS_GPS_CLIENTS_PER_KIND] = {};
  std::string latest, previous;
};

constexpr uint32_t kSubscribed = 1;
constexpr uint32_t kWithCallback = 2;

std::mutex g_mutex;
Slot g_slots[VBS_GPS_ALL];
// The request to run, set by start and cleared by stop. g_running stays set until the reader task
// has ended, so stop can wait for it and a second start is refused meanwhile.
std::atomic<bool> g_started{false};
std::atomic<bool> g_running{false};
vbs_gps_client_t* g_client = nullptr;
std::string g_port;
int g_wake[2] = {-1, -1};   // a byte written by the stop ends the reader's wait
int g_last_day = -1;
char g_last_mode = '\0';

void sleep_ms(unsigned ms) {
  struct timespec t {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

// Field decoding: a cursor at the comma before a field.
struct Cursor {
  const char* p;
  const char* end;
  // Steps over the comma and takes everything up to the next one, leaving p there for the next
  // call. An empty field succeeds with a length of 0. Without a comma at p nothing moves, so later
  // calls fail as well.
  bool field(const char* name, const char** start, size_t* n) {
    if (p >= end || *p != ',') {
      APP_WARNING("Bad field prefix %s", name);
      return false;
    }
    ++p;
    *start = p;
    while (p < end && *p != ',') ++p;
    *n = static_cast<size_t>(p - *start);
    return true;
  }
};

bool digits(const char* s, size_t n, const char* name) {
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      APP_WARNING("Invalid digit %s", name);
      return false;
    }
  }
  return true;
}

int number(const char* s, size_t n) {
  int v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// Clears the output and consumes the field before judging it, as the date and coordinate decoders
// do, so a refused value stays zero and the cursor is still right for the next field.
void _vbs_gps_decode_time(Cursor& c, vbs_gps_time_t* t) {
  const char* s;
  size_t n;
  *t = vbs_gps_time_t{};
  if (!c.field("time", &s, &n) || n == 0) return;
  if (n < 6 || !digits(s, 6, "time")) {
    APP_WARNING("Decoding error time");
    return;
  }
  t->hours = static_cast<uint8_t>(number(s, 2));
  t->minutes = static_cast<uint8_t>(number(s + 2, 2));
  int hundredths = 0;
  if (n >= 9 && s[6] == '.' && digits(s + 7, 2, "time")) hundredths = number(s + 7, 2);
  // "123519.25" gives 12 hours, 35 minutes and 19 * 100 + 25 = 1925.
  t->centiseconds = static_cast<uint16_t>(number(s + 4, 2) * 100 + hundredths);
}

void _vbs_gps_decode_date(Cursor& c, vbs_gps_date_t* d) {
  const char* s;
  size_t n;
  *d = vbs_gps_date_t{};
  if (!c.field("date", &s, &n) || n == 0) return;
  if (n != 6 || !digits(s, 6, "date")) {
    APP_WARNING("Decoding error date");
    return;
  }
  d->day = static_cast<uint8_t>(number(s, 2));
  d->month = static_cast<uint8_t>(number(s + 2, 2));
  d->year = static_cast<uint16_t>(2000 + number(s + 4, 2));
}

void _vbs_gps_decode_nsew(Cursor& c, uint8_t* h) {
  const char* s;
  size_t n;
  *h = VBS_GPS_NONE;
  if (!c.field("nsew", &s, &n) || n == 0) return;
  // The index in codes is the enum value, so both must keep the order N, S, E, W. strchr also
  // finds the terminating NUL, which the test of *at rules out.
  const char* codes = "NSEW";
  const char* at = strchr(codes, s[0]);
  if (at && *at) *h = static_cast<uint8_t>(at - codes);
}

// A coordinate: ddmm.mmmmm for a latitude, dddmm.mmmmm for a longitude. The fraction of the
// minute is scaled to 1e-5 minute by the number of digits sent (a receiver sends four, five or
// more; digits past the fifth are dropped). An empty field is no coordinate (true, zero); one
// that is not a coordinate (not digits, minutes of 60 or more, beyond max_degrees) is refused:
// false, zero.
bool _vbs_gps_decode_coord(Cursor& c, vbs_gps_coord_t* coord, unsigned max_degrees) {
  constexpr size_t kFractionDigits = 5;
  const char* s;
  size_t n;
  *coord = vbs_gps_coord_t{};
  if (!c.field("coord", &s, &n) || n == 0) return true;
  const char* dot = static_cast<const char*>(memchr(s, '.', n));
  size_t whole = dot ? static_cast<size_t>(dot - s) : n;
  if (whole < 3 || !digits(s, whole, "coord")) {
    APP_WARNING("Decoding error coord");
    return false;
  }
  // dddmm at most (longitude): more degree digits are no coordinate and would not fit a number.
  if (whole > 5) {
    APP_WARNING("OVERFLOW coord");
    return false;
  }
  // Minutes are the last two digits before the point, degrees what is left: "4807.038" gives 48
  // degrees and 7 minutes, and its fraction "038" is filled up to 03800.
  const unsigned degrees = static_cast<unsigned>(number(s, whole - 2));
  const unsigned minutes = static_cast<unsigned>(number(s + whole - 2, 2));
  uint32_t fraction = 0;
  if (dot) {
    const size_t given = n - whole - 1;
    if (!digits(dot + 1, given, "coord")) return false;
    for (size_t i = 0; i < kFractionDigits; ++i)
      fraction = fraction * 10 + (i < given ? static_cast<uint32_t>(dot[1 + i] - '0') : 0);
  }
  // The limit is allowed only exactly: 90 degrees 0 minutes passes, 90 degrees with a fraction
  // does not. The check also keeps degrees within its 8 bits.
  if (minutes >= 60 || degrees > max_degrees || (degrees == max_degrees && (minutes > 0 || fraction > 0))) {
    APP_WARNING("Decoding error coord");
    return false;
  }
  coord->degrees = static_cast<uint8_t>(degrees);
  coord->minutes = static_cast<uint8_t>(minutes);
  coord->fraction = fraction;
  return true;
}

// A decimal number with decimals kept, as an integer; at most 10 digits in all.
bool _vbs_gps_decode_decim_negative(Cursor& c, int decimals, int64_t* value, const char* name) {
  const char* s;
  size_t n;
  *value = 0;
  if (!c.field(name, &s, &n)) return false;
  bool negative = n > 0 && s[0] == '-';
  if (negative) {
    ++s;
    --n;
  }
  // kept is -1 until the point, then counts the decimals taken. With decimals 3, "022.4" gives 224
  // with kept 1, and the last loop adds two zeros: 22400. With decimals 0 it gives 22.
  int64_t v = 0;
  int count = 0, kept = -1;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == '.') {
      if (kept >= 0) break;
      kept = 0;
      continue;
    }
    if (s[i] < '0' || s[i] > '9') {
      APP_WARNING("Invalid digit %s", name);
      return false;
    }
    if (++count > 10) {
      APP_WARNING("OVERFLOW %s", name);
      return false;
    }
    if (kept >= 0) {
      if (kept == decimals) continue;   // extra decimals are dropped
      ++kept;
    }
    v = v * 10 + (s[i] - '0');
  }
  for (int k = kept < 0 ? 0 : kept; k < decimals; ++k) v *= 10;
  *value = negative ? -v : v;
  return true;
}

// The same without a sign.
bool _vbs_gps_decode_decim(Cursor& c, int decimals, uint32_t* value, const char* name) {
  const char* s;
  size_t n;
  // A copy looks ahead: on a minus the real cursor jumps past the field and the value is zero;
  // otherwise it has not moved and the signed decoder reads the field from its start.
  Cursor look = c;
  if (look.field(name, &s, &n) && n > 0 && s[0] == '-') {
    c = look;
    *value = 0;
    APP_WARNING("Invalid digit %s", name);
    return false;
  }
  int64_t v = 0;
  bool ok = _vbs_gps_decode_decim_negative(c, decimals, &v, name);
  *value = static_cast<uint32_t>(v);
  return ok;
}

char _vbs_gps_decode_char(Cursor& c) {
  const char* s;
  size_t n;
  if (!c.field("char", &s, &n) || n == 0) return '\0';
  return s[0];
}

void _vbs_gps_decode_skip(Cursor& c) {
  const char* s;
  size_t n;
  c.field("skip", &s, &n);
}

int count_fields(const char* text, size_t length) {
  int n = 0;
  for (size_t i = 0; i < length; ++i) n += text[i] == ',';
  return n;
}

void restart_log_remaining(const Cursor& c) {
  if (c.p < c.end) APP_INFO("Remaining values to be decoded");
}

// Checked before any decoding, as values are told apart only by position: a missing one would
// shift the rest.
bool fields_match(int kind, int fields) {
  if (fields == kKinds[kind].fields) return true;
  APP_ERROR("Wrong number of values:%d", fields);
  return false;
}

// A decimal field with decimals kept, cut to the record's width; signed only where T is.
template <typename T>
T decim(Cursor& c, int decimals, const char* name) {
  // Both branches start from 0 and drop the decoder's result, so a refused field becomes 0 without
  // refusing the sentence.
  if (std::is_signed<T>::value) {
    int64_t v = 0;
    _vbs_gps_decode_decim_negative(c, decimals, &v, name);
    return static_cast<T>(v);
  }
  uint32_t v = 0;
  _vbs_gps_decode_decim(c, decimals, &v, name);
  return static_cast<T>(v);
}

constexpr unsigned kLatitudeMax = 90;
constexpr unsigned kLongitudeMax = 180;

// A sentence that places the receiver where no place is tells nothing: refused whole, so that
// no position is made of it.
template <typename Record>
int refused_position(bool placed, Record* record) {
  if (placed) return 1;
  *record = Record{};
  return -1;
}

uint8_t status_code(char status, bool report) {
  if (status == 'A') return 1;
  if (status == 'V') return 0;
  if (report) APP_WARNING("Unknown status");
  return 2;
}

uint8_t mode_code(char mode, bool report) {
  switch (mode) {
    case 'A': return 1;
    case 'D': return 0;
    case 'E': return 2;
    case 'N': return 3;
    default:
      if (report) APP_WARNING("Unknown mode");
      return 4;
  }
}

}  // namespace

int vbs_gps_checksum_ok(const char* sentence, size_t length) {
  if (!sentence || length < 2 || sentence[0] != '$') return -1;
  const char* star = static_cast<const char*>(memchr(sentence, '*', length));
  if (!star) return -1;
  uint8_t sum = 0;
  for (const char* p = sentence + 1; p < star; ++p) sum ^= static_cast<uint8_t>(*p);
  const char* digits_start = star + 1;
  size_t avail = length - static_cast<size_t>(digits_start - sentence);
  // Up to two hex digits are taken, never beyond length, because the buffer need not end in a NUL;
  // for the same reason strtoul gets a copy.
  size_t n = 0;
  while (n < avail && n < 2 && isxdigit(static_cast<unsigned char>(digits_start[n]))) ++n;
  if (n == 0) return -1;
  unsigned given = static_cast<unsigned>(strtoul(std::string(digits_start, n).c_str(), nullptr, 16));
  // A single digit is compared with the low four bits alone: a sum of 0x4a accepts "A".
  return (n == 2 ? given == sum : given == (sum & 0x0f)) ? 1 : 0;
}

int vbs_gps_kind(const char* sentence, bool gps_or_gnss_only) {
  if (!sentence || strncmp(sentence, "$G", 2) != 0 || strlen(sentence) < 6) return VBS_GPS_UNKNOWN;
  char talker = sentence[2];
  if (talker != 'P' && talker != 'N' && (gps_or_gnss_only || talker != 'L')) return VBS_GPS_UNKNOWN;
  for (int k = 0; k < VBS_GPS_ALL; ++k)
    if (strncmp(sentence + 3, kKinds[k].name, 3) == 0) return k;
  return VBS_GPS_UNKNOWN;
}

// The calls follow the order of the values in the sentence. The record is cleared first, so a
// wrong field count leaves no old data in it.
int _vbs_gps_parse_rmc(const char* text, int fields, size_t length, vbs_gps_rmc_t* rmc) {
  *rmc = vbs_gps_rmc_t{};
  if (!fields_match(VBS_GPS_RMC, fields)) return -1;
  Cursor c{text, text + length};
  _vbs_gps_decode_time(c, &rmc->time);
  rmc->status = status_code(_vbs_gps_decode_char(c), false);
  bool placed = _vbs_gps_decode_coord(c, &rmc->latitude, kLatitudeMax);
  _vbs_gps_decode_nsew(c, &rmc->ns);
  // The decoder stands left of &&, so the longitude is consumed even after a refused latitude; the
  // other way round the cursor would stay behind and the following fields would shift. GGA and GLL
  // do the same.
  placed = _vbs_gps_decode_coord(c, &rmc->longitude, kLongitudeMax) && placed;
  _vbs_gps_decode_nsew(c, &rmc->ew);
  rmc->speed_knots_milli = decim<uint32_t>(c, 3, "speed");
  rmc->course = decim<uint16_t>(c, 0, "course");
  _vbs_gps_decode_date(c, &rmc->date);
  _vbs_gps_decode_skip(c);
  _vbs_gps_decode_skip(c);
  rmc->mode = mode_code(_vbs_gps_decode_char(c), false);
  restart_log_remaining(c);
  return refused_position(placed, rmc);
}

int _vbs_gps_parse_gga(const char* text, int fields, size_t length, vbs_gps_gga_t* gga) {
  *gga = vbs_gps_gga_t{};
  if (!fields_match(VBS_GPS_GGA, fields)) return -1;
  Cursor c{text, text + length};
  _vbs_gps_decode_time(c, &gga->time);
  bool placed = _vbs_gps_decode_coord(c, &gga->latitude, kLatitudeMax);
  _vbs_gps_decode_nsew(c, &gga->ns);
  placed = _vbs_gps_decode_coord(c, &gga->longitude, kLongitudeMax) && placed;
  _vbs_gps_decode_nsew(c, &gga->ew);
  char q = _vbs_gps_decode_char(c);
  // -1 keeps an unknown quality apart from 0, which is no fix.
  gga->quality = q == '0' ? 0 : q == '1' ? 1 : q == '2' ? 2 : q == '6' ? 6 : -1;
  gga->satellites = decim<uint8_t>(c, 0, "satellites");
  gga->hdop10 = decim<uint8_t>(c, 1, "hdop");
  gga->altitude = decim<int32_t>(c, 0, "altitude");
  _vbs_gps_decode_skip(c);
  gga->geoid = decim<int16_t>(c, 0, "geoid");
  for (int i = 0; i < 3; ++i) _vbs_gps_decode_skip(c);
  restart_log_remaining(c);
  return refused_position(placed, gga);
}

int _vbs_gps_parse_gll(const char* text, int fields, size_t length, vbs_gps_gll_t* gll) {
  *gll = vbs_gps_gll_t{};
  if (!fields_match(VBS_GPS_GLL, fields)) return -1;
  Cursor c{text, text + length};
  bool placed = _vbs_gps_decode_coord(c, &gll->latitude, kLatitudeMax);
  _vbs_gps_decode_nsew(c, &gll->ns);
  placed = _vbs_gps_decode_coord(c, &gll->longitude, kLongitudeMax) && placed;
  _vbs_gps_decode_nsew(c, &gll->ew);
  _vbs_gps_decode_time(c, &gll->time);
  gll->status = status_code(_vbs_gps_decode_char(c), true);
  gll->mode = mode_code(_vbs_gps_decode_char(c), true);
  restart_log_remaining(c);
  return refused_position(placed, gll);
}

int _vbs_gps_parse_gsa(const char* text, int fields, size_t length, vbs_gps_gsa_t* gsa) {
  *gsa = vbs_gps_gsa_t{};
  if (!fields_match(VBS_GPS_GSA, fields)) return -1;
  Cursor c{text, text + length};
  char selection = _vbs_gps_decode_char(c);
  gsa->selection = selection == 'A' ? 1 : selection == 'M' ? 0 : 2;
  if (gsa->selection == 2) APP_WARNING("Invalid mode");
  char fix = _vbs_gps_decode_char(c);
  if (fix >= '1' && fix <= '3') {
    gsa->fix = static_cast<uint8_t>(fix - '0');
  } else {
    APP_WARNING("Fix status unknown");
  }
  for (uint8_t& satellite : gsa->satellites) satellite = decim<uint8_t>(c, 0, "satellite");
  gsa->pdop10 = decim<uint16_t>(c, 1, "pdop");
  gsa->hdop10 = decim<uint16_t>(c, 1, "hdop");
  gsa->vdop10 = decim<uint16_t>(c, 1, "vdop");
  restart_log_remaining(c);
  return 1;
}

int _vbs_gps_parse_gsv(const char* text, int fields, size_t length, vbs_gps_gsv_t* gsv) {
  *gsv = vbs_gps_gsv_t{};
  Cursor c{text, text + length};
  if (fields >= 3) {
    gsv->messages = decim<uint8_t>(c, 0, "messages");
    gsv->message = decim<uint8_t>(c, 0, "message");
    gsv->in_view = decim<uint8_t>(c, 0, "in view");
  }
  // Earlier messages carry four satellites each, so with 11 in view message 3 has 11 - 8 = 3, and
  // must have 3 + 4 * 3 = 15 fields.
  int before = gsv->message > 0 ? (gsv->message - 1) * VBS_GPS_GSV_PER_MESSAGE : 0;
  int count = std::max(0, std::min(VBS_GPS_GSV_PER_MESSAGE, gsv->in_view - before));
  if (fields != 3 + 4 * count) {
    *gsv = vbs_gps_gsv_t{};
    APP_ERROR("Wrong number of values:%d", fields);
    return -1;
  }
  gsv->count = static_cast<uint8_t>(count);
  for (int i = 0; i < count; ++i) {
    vbs_gps_gsv_satellite_t& s = gsv->satellites[i];
    s.number = decim<uint8_t>(c, 0, "number");
    s.elevation = decim<int8_t>(c, 0, "elevation");
    s.azimuth = decim<uint16_t>(c, 0, "azimuth");
    s.snr = decim<uint8_t>(c, 0, "snr");
  }
  restart_log_remaining(c);
  return 1;
}

int _vbs_gps_parse_vtg(const char* text, int fields, size_t length, vbs_gps_vtg_t* vtg) {
  *vtg = vbs_gps_vtg_t{};
  if (!fields_match(VBS_GPS_VTG, fields)) return -1;
  Cursor c{text, text + length};
  vtg->course = decim<uint16_t>(c, 0, "course");
  for (int i = 0; i < 3; ++i) _vbs_gps_decode_skip(c);
  vtg->speed_knots_milli = decim<uint32_t>(c, 3, "knots");
  _vbs_gps_decode_skip(c);
  vtg->speed_kmh_milli = decim<uint32_t>(c, 3, "kmh");
  for (int i = 0; i < 2; ++i) _vbs_gps_decode_skip(c);
  restart_log_remaining(c);
  return 1;
}

int _vbs_gps_parse_zda(const char* text, int fields, size_t length, vbs_gps_zda_t* zda) {
  *zda = vbs_gps_zda_t{};
  if (!fields_match(VBS_GPS_ZDA, fields)) return -1;
  Cursor c{text, text + length};
  _vbs_gps_decode_time(c, &zda->time);
  zda->day = decim<uint8_t>(c, 0, "day");
  zda->month = decim<uint8_t>(c, 0, "month");
  zda->year = decim<uint16_t>(c, 0, "year");
  for (int i = 0; i < 2; ++i) _vbs_gps_decode_skip(c);
  restart_log_remaining(c);
  return 1;
}

int vbs_m2m_geo_util_gps_pos_convert(const vbs_gps_rmc_t* rmc, const vbs_gps_gga_t* gga, vbs_gps_position_t* out) {
  *out = vbs_gps_position_t{};
  // Both sentences tell whether there is a fix: RMC by mode 3, GGA by quality 0. If just one says
  // no fix, the record stays zero and the result is still 0, so callers must judge by the record.
  bool no_fix = rmc->mode == 3;
  if ((no_fix && gga->quality != 0) || (!no_fix && gga->quality == 0)) {
    APP_WARNING("None sync nmea frames");
    return 0;
  }
  // Minutes become units of 1e-5 degree when divided by 60: 48 degrees 7.038 minutes is 4800000 +
  // 703800 / 60 = 4811730.
  auto degrees = [](const vbs_gps_coord_t& c, bool negative) {
    int32_t v = static_cast<int32_t>(c.degrees) * 100000 +
                static_cast<int32_t>((static_cast<int64_t>(c.minutes) * 100000 + c.fraction) / 60);
    return negative ? -v : v;
  };
  out->latitude = degrees(rmc->latitude, rmc->ns == VBS_GPS_S);
  out->longitude = degrees(rmc->longitude, rmc->ew == VBS_GPS_W);
  // A knot is 1852 metres per hour and the speed is in thousandths, so 22400 * 1852 / 1000000
  // gives 41 km/h. In 32 bits the product would overflow above about 2319 knots.
  out->speed_kmh = static_cast<uint16_t>(static_cast<uint64_t>(rmc->speed_knots_milli) * 1852 / 1000000);
  out->course = rmc->course;
  out->time = rmc->time;
  out->date = rmc->date;
  out->altitude = gga->altitude;
  out->quality = gga->quality;
  out->satellites = gga->satellites;
  out->hdop10 = gga->hdop10;
  // At midnight some receivers still send the previous day's date.
  if (rmc->time.hours == 0 && rmc->time.minutes == 0 && rmc->time.centiseconds < 100 && rmc->date.day != 0 &&
      rmc->date.day == g_last_day) {
    // Going through a timestamp carries month and year: 31 December 2024 plus 86400 seconds is 1
    // January 2025. This applies only in the first second of the day, and when the previous
    // conversion saw the same day.
    vos_date_time_t d{rmc->date.year, rmc->date.month, rmc->date.day, 0, 0, 0};
    time_t t = static_cast<time_t>(vos_util_gmt_date_time_to_timestamp(&d)) + 86400;
    struct tm tm {};
    gmtime_r(&t, &tm);
    out->date.day = static_cast<uint8_t>(tm.tm_mday);
    out->date.month = static_cast<uint8_t>(tm.tm_mon + 1);
    out->date.year = static_cast<uint16_t>(tm.tm_year + 1900);
  }
  g_last_day = rmc->date.day;
  // A no-fix pair with empty coordinates also ends here, as a zero record.
  if (out->latitude == 0 && out->longitude == 0) {
    APP_WARNING("fix inconsistency");
    *out = vbs_gps_position_t{};
  }
  return 0;
}

int vbs_gps_client_create(vbs_gps_client_t** client) {
  if (!client) return -3;
  *client = static_cast<vbs_gps_client_t*>(calloc(1, sizeof(vbs_gps_client_t)));
  return *client ? 1 : -2;
}

int vbs_gps_nmea_subscribe(vbs_gps_client_t* client, int kind, const vbs_gps_callback_t* callback) {
  if (!client) {
    APP_ERROR("Null client ");
    return -3;
  }
  // Handled before the lock, because each inner call takes g_mutex itself and one thread can't
  // take it twice. The inner results are not passed on: a full kind still gives 1.
  if (kind == VBS_GPS_ALL) {
    for (int k = VBS_GPS_ALL - 1; k >= 0; --k)
      if (!(client->flags[k] & kSubscribed)) vbs_gps_nmea_subscribe(client, k, callback);
    return 1;
  }
  if (kind < 0 || kind >= VBS_GPS_ALL) return -3;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (client->flags[kind] & kSubscribed) return -1;
  Slot& slot = g_slots[kind];
  // Tested before anything changes, so a refused client keeps its flags and members is not
  // overrun.
  if (slot.clients >= VBS_GPS_CLIENTS_PER_KIND) return -2;
  client->flags[kind] |= kSubscribed;
  if (callback && callback->task) {
    client->flags[kind] |= kWithCallback;
    client->callbacks[kind] = *callback;
  }
  slot.members[slot.clients++] = client;
  return 1;
}

int vbs_gps_read(int fd, void* buffer, size_t count) {
  if (fd < 0 && count == 0) return 1;
  ssize_t n = fd < 0 || !buffer ? -1 : read(fd, buffer, count);
  if (n != static_cast<ssize_t>(count)) {
    APP_ERROR("%d bytes requested and %d bytes read", static_cast<int>(count), static_cast<int>(n));
    return -1;
  }
  return 1;
}

int vbs_gps_is_started() { return g_started ? 1 : 0; }

int vbs_gps_nmea_readsync_rmc_gga(vbs_gps_client_t* client, vbs_gps_rmc_t* rmc, vbs_gps_gga_t* gga) {
  if (!rmc || !gga) {
    APP_ERROR("Invalid parameter ");
    return -3;
  }
  if (!client) {
    APP_ERROR("No client ");
    return -3;
  }
  if (!g_started) {
    APP_ERROR("Not started ");
    return -100;
  }
  if (!(client->flags[VBS_GPS_RMC] & kSubscribed) || !(client->flags[VBS_GPS_GGA] & kSubscribed)) {
    APP_ERROR("Not subscribed ");
    return -1;
  }
  // The sentences are copied out so that the reader task can replace them while they are parsed
  // without the lock.
  std::string r, g;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    const Slot& rs = g_slots[VBS_GPS_RMC];
    const Slot& gs = g_slots[VBS_GPS_GGA];
    // Offset 7, behind "$GPRMC,", holds the six digits hhmmss, and a size above 13 makes them
    // readable. The loops go from latest to previous and g.empty() keeps the first match: if RMC
    // has reached 12:00:02 but GGA only 12:00:01, the pair of 12:00:01 is taken.
    for (const std::string* gg : {&gs.latest, &gs.previous}) {
      for (const std::string* rr : {&rs.latest, &rs.previous}) {
        if (g.empty() && gg->size() > 13 && rr->size() > 13 && gg->compare(7, 6, *rr, 7, 6) == 0) {
          g = *gg;
          r = *rr;
        }
      }
    }
  }
  if (g.empty()) return 3;
  // The checksum was verified on arrival; it is removed so that the last field ends with its own
  // text.
  for (std::string* s : {&r, &g}) {
    s->erase(s->find_last_not_of("\r\n") + 1);
    size_t star = s->find('*');
    if (star != std::string::npos) s->erase(star);
  }
  // The slots accept talker L too, as store passes false, so such a sentence can turn up here and
  // is refused.
  if (vbs_gps_kind(r.c_str(), true) != VBS_GPS_RMC || vbs_gps_kind(g.c_str(), true) != VBS_GPS_GGA) {
    APP_ERROR("Wrong number of values:%d", -1);
    return -1;
  }
  const char* rt = r.c_str() + 6;
  const char* gt = g.c_str() + 6;
  if (_vbs_gps_parse_rmc(rt, count_fields(rt, strlen(rt)), strlen(rt), rmc) != 1) return -1;
  if (_vbs_gps_parse_gga(gt, count_fields(gt, strlen(gt)), strlen(gt), gga) != 1) return -1;
  return 2;
}

int vbs_gps_read_position(vbs_gps_position_t* position) {
  if (!position) return 1;
  *position = vbs_gps_position_t{};
  vbs_gps_rmc_t rmc;
  vbs_gps_gga_t gga;
  // Before the first start g_client is null, which the read refuses, so the position stays zero.
  if (vbs_gps_nmea_readsync_rmc_gga(g_client, &rmc, &gga) == 2) vbs_m2m_geo_util_gps_pos_convert(&rmc, &gga, position);
  return 1;
}

namespace {

// Tries the open again until it succeeds or g_started is cleared, so a stop may have to wait out
// one VBS_GPS_REOPEN_MS. If the port can't be configured it is closed here, and the caller has
// nothing to release on -1.
int vbs_gps_start_ublox_in() {
  sleep_ms(kOpenDelayMs);
  int fd;
  while ((fd = open(g_port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
    APP_ERROR("Can't open GPS serial port");
    if (!g_started) return -1;
    sleep_ms(VBS_GPS_REOPEN_MS);
  }
  tcflush(fd, TCIOFLUSH);
  struct termios t;
  if (tcgetattr(fd, &t) != 0) {
    APP_ERROR("Can't get termios attributes");
    close(fd);
    return -1;
  }
  cfmakeraw(&t);
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | CSTOPB | CRTSCTS)) | CS8 | CREAD | CLOCAL;
  t.c_iflag &= ~(IXON | IXOFF | IXANY | ICRNL | INLCR);
  // With VMIN 0 a read returns as soon as a byte is there, or empty when VTIME runs out, so a
  // silent port can't hold the task for good.
  t.c_cc[VTIME] = VBS_GPS_VTIME;
  t.c_cc[VMIN] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    APP_ERROR("Can't set Serial link");
    close(fd);
    return -1;
  }
  APP_INFO("GPS input over %s : 9600 N 8 1", g_port.c_str());
  tcflush(fd, TCIFLUSH);
  return fd;
}

// Takes g_mutex, so it must not be called with the lock held. Subscriptions stay.
void drop_sentences() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (Slot& s : g_slots) s.latest.clear(), s.previous.clear();
}

// The sentences go first, so that no position from before the failure is given out while the port
// is reopened, which may take long. The old fd is closed here; the caller must go on with the
// returned one, which may be -1.
int _vbs_gps_restart(int fd) {
  drop_sentences();
  if (fd >= 0) close(fd);
  APP_DEBUG("Restarting GPS module ...");
  fd = vbs_gps_start_ublox_in();
  APP_DEBUG("GPS module has been restarted");
  return fd;
}

// An RMC ends with its mode, just before '*'. Logging only a change keeps repeated sentences from
// filling the log.
void report_mode(const std::string& s) {
  size_t star = s.find('*');
  char mode = star != std::string::npos && star > 0 ? s[star - 1] : '\0';
  if (mode == g_last_mode) return;
  g_last_mode = mode;
  switch (mode) {
    case 'A': APP_INFO("FIX RMC : AUTONOMOUS"); break;
    case 'D': APP_INFO("FIX RMC : DIFFERENTIAL"); break;
    case 'E': APP_INFO("FIX RMC : ESTIMATED"); break;
    case 'N': APP_INFO("FIX RMC : NO FIX"); break;
    default: APP_WARNING("FIX RMC : UNKNOWN"); break;
  }
}

void store(const std::string& sentence) {
  int kind = vbs_gps_kind(sentence.c_str(), false);
  if (kind == VBS_GPS_UNKNOWN) {
    APP_WARNING("Invalid NMEA frame(%s)", sentence.c_str());
    return;
  }
  if (kind == VBS_GPS_RMC) report_mode(sentence);
  std::lock_guard<std::mutex> lock(g_mutex);
  Slot& s = g_slots[kind];
  if (s.clients == 0) return;
  s.previous = std::move(s.latest);
  s.latest = sentence;
  for (int i = 0; i < s.clients; ++i) {
    const vbs_gps_client_t* client = s.members[i];
    if (!(client->flags[kind] & kWithCallback)) continue;
    void* block = nullptr;
    // The record's own sentence[1] already has room for the NUL, so adding size() is enough for
    // the size() + 1 bytes copied below.
    auto* m = static_cast<vbs_gps_message_t*>(vos_os_malloc(&block, sizeof(vbs_gps_message_t) + sentence.size()));
    if (!m) {
      APP_ERROR("KO_MEM ");
      continue;
    }
    m->callback = client->callbacks[kind];
    m->kind = kind;
    m->length = sentence.size();
    memcpy(m->sentence, sentence.c_str(), sentence.size() + 1);
    // Once posted, the block belongs to the task, which frees it; only a failed post leaves it to
    // be freed here.
    if (vos_os_send_msg_to_thread(m->callback.task, m) != 1) {
      APP_ERROR("Unable to send %s sentence to its subscriber", kKinds[kind].name);
      vos_os_free(&block);
    }
  }
}

// Owns fd from opening to closing. Both ways out set g_running to false, without which stop would
// wait forever.
uint32_t _vbs_gps_nmea_thread_main(vos_thread_t*, void*) {
  APP_INFO("Thread %s created", "Nmea thread");
  int fd = vbs_gps_start_ublox_in();
  if (fd < 0) {
    APP_ERROR("NULL GPS descriptor : end of NMEA thread");
    g_running = false;
    return 0;
  }
  vbs_gps_line_t line;
  vbs_gps_line_reset(&line);
  while (g_started) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    if (poll(p, 2, kWaitMs) <= 0) continue;
    if (p[1].revents) {
      char drained[16];
      // The pipe does not block, so the read fails once it is empty and the loop ends. Left
      // undrained, it would make each following poll return at once.
      while (read(g_wake[0], drained, sizeof drained) > 0) {
      }
    }
    if (!(p[0].revents & POLLIN)) continue;
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0) {
      APP_ERROR("FIONREAD: %s", strerror(errno));
      APP_WARNING("Unexpected end of NMEA thread");
      break;
    }
    size_t room = VBS_GPS_RING - line.used;
    // Readable with nothing waiting means the end of the input. Asking for one byte then makes the
    // read come back short, which leads to a restart.
    size_t want = static_cast<size_t>(waiting < 1 ? 1 : waiting);
    if (want > VBS_GPS_WINDOW) want = VBS_GPS_WINDOW;
    if (want > room) want = room;
    char bytes[VBS_GPS_WINDOW];
    if (vbs_gps_read(fd, bytes, want) != 1) {
      APP_WARNING("Read error : restarting");
      vbs_gps_line_reset(&line);
      fd = _vbs_gps_restart(fd);
      if (fd < 0) break;
      continue;
    }
    const int fed = vbs_gps_feed(&line, bytes, want);
    if (fed < 0) {
      fd = _vbs_gps_restart(fd);
      if (fd < 0) break;
    } else if (fed == 0) {
      tcflush(fd, TCIFLUSH);
    }
  }
  if (fd >= 0) close(fd);
  // Comes after the close, because stop returns and a new start is allowed as soon as this is
  // seen.
  g_running = false;
  return 0;
}

}  // namespace

void vbs_gps_line_reset(vbs_gps_line_t* line) {
  line->used = 0;
  line->in_sentence = false;
  line->since_end = 0;
}

int vbs_gps_feed(vbs_gps_line_t* line, const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const char b = bytes[i];
    // A '$' does not reset the count, so binary data that happens to contain one is still noticed.
    line->since_end = b == '\n' ? 0 : line->since_end + 1;
    // A '$' begins anew wherever it comes, so a sentence cut off in the middle is dropped without
    // a checksum failure.
    if (b == '$') {
      line->ring[0] = b;
      line->used = 1;
      line->in_sentence = true;
      continue;
    }
    if (b == '\n') {
      // Opening the port in the middle of a sentence leads here: its tail is skipped without a
      // restart.
      if (!line->in_sentence) {
        APP_WARNING("End of frame but no start : skip");
        line->used = 0;
        continue;
      }
      line->in_sentence = false;
      if (line->used < VBS_GPS_RING) line->ring[line->used++] = b;
      const int ok = vbs_gps_checksum_ok(line->ring, line->used);
      if (ok != 1) {
        if (ok == 0)
          APP_WARNING("Invalid checksum : restarting");
        else
          APP_WARNING("No checksum : restarting");
        vbs_gps_line_reset(line);
        drop_sentences();
        return -1;
      }
      store(std::string(line->ring, line->used));
      line->used = 0;
      continue;
    }
    // A sentence longer than the ring is no sentence: the garbage check below ends it.
    if (line->in_sentence && line->used < VBS_GPS_RING) line->ring[line->used++] = b;
  }
  // A receiver left in its binary protocol sends no line ends at all.
  if (line->since_end > VBS_GPS_GARBAGE_MAX) {
    // Checked once per call, after its bytes. With reads of at most 32 bytes the ring holds no
    // more than 160 + 32 = 192 of its 256.
    APP_WARNING("%d b rec and no EOF(still in bin mode)", static_cast<int>(line->since_end));
    vbs_gps_line_reset(line);
    return 0;
  }
  return 1;
}

int vbs_gps_start(const char* port) {
  bool expected = false;
  if (!port) {
    APP_WARNING("Can't start GPS because not initialized");
    return -1;
  }
  // Exchanging false for true in one step lets only one of two simultaneous starts go on.
  if (!g_running.compare_exchange_strong(expected, true)) {
    APP_WARNING("GPS reader already started");
    return -1;
  }
  // The pipe is made once and kept for later starts. Its ends do not block, so the reader can
  // drain it and stop can write without waiting.
  if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    APP_ERROR("GPS reader wake-up pipe: %s", strerror(errno));
    g_running = false;
    return -1;
  }
  // The port name and g_started are set before the task exists, because it reads both as soon as
  // it runs.
  g_port = port;
  g_started = true;
  // Created once: subscriptions outlast a stop, and a new client at each start would use up the
  // five places per kind.
  if (!g_client) {
    vbs_gps_client_create(&g_client);
    vbs_gps_nmea_subscribe(g_client, VBS_GPS_RMC);
    vbs_gps_nmea_subscribe(g_client, VBS_GPS_GGA);
  }
  if (!vos_os_create_thread_stack(_vbs_gps_nmea_thread_main, 10, "Nmea thread", nullptr, kThreadStack)) {
    APP_ERROR("Unable to start %s", "Nmea thread");
    g_started = false;
    g_running = false;
    return -1;
  }
  return 0;
}

void vbs_gps_stop() {
  // Cleared before the byte is written, so the reader that wakes finds it false. The loop below
  // waits for the task to end, so a call from the reader task itself would never return.
  g_started = false;
  if (g_wake[1] >= 0 && write(g_wake[1], "", 1) < 0) {
    // Full: a wake-up is pending already.
  }
  while (g_running) sleep_ms(20);
  // The reader has ended and stores nothing more, so the next start begins without old sentences.
  drop_sentences();
}
