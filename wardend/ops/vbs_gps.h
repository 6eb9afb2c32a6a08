// The GPS receiver's NMEA 0183 output: a reader task on the serial port keeps the latest two
// sentences of each kind; a synchronous read returns the newest RMC and GGA of the same time,
// decoded, and the position record made of them.
//
// One mutex guards the sentence slots and the client lists; the reader task writes, readers
// decode copies outside it. A client subscribes per kind, with or without a callback: a callback
// is a task that receives each new sentence of the kind as a message (wardend's own client only
// reads synchronously).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char* VBS_GPS_PORT = "/dev/nmea2";
constexpr size_t VBS_GPS_RING = 256;
constexpr size_t VBS_GPS_WINDOW = 32;
constexpr size_t VBS_GPS_GARBAGE_MAX = 160;   // bytes without a sentence end
constexpr int VBS_GPS_CLIENTS_PER_KIND = 5;
constexpr int VBS_GPS_VTIME = 100;            // tenths of a second a read waits for data
constexpr unsigned VBS_GPS_REOPEN_MS = 2000;

enum vbs_gps_kind_t { VBS_GPS_RMC, VBS_GPS_GGA, VBS_GPS_GLL, VBS_GPS_GSA, VBS_GPS_GSV, VBS_GPS_VTG, VBS_GPS_ZDA,
                      VBS_GPS_ALL, VBS_GPS_UNKNOWN };
enum vbs_gps_hemisphere_t : uint8_t { VBS_GPS_N, VBS_GPS_S, VBS_GPS_E, VBS_GPS_W, VBS_GPS_NONE };

struct vbs_gps_coord_t {
  uint8_t degrees;
  uint8_t minutes;
  uint32_t fraction;   // of the minute, in units of 1e-5 minute whatever the number of digits sent
};
struct vbs_gps_time_t {
  uint8_t hours, minutes;
  uint16_t centiseconds;   // seconds x 100 + hundredths
};
struct vbs_gps_date_t {
  uint8_t day, month;
  uint16_t year;
};
struct vbs_gps_rmc_t {
  vbs_gps_time_t time;
  uint8_t status;   // A 1, V 0, other 2
  vbs_gps_coord_t latitude;
  uint8_t ns;
  vbs_gps_coord_t longitude;
  uint8_t ew;
  uint32_t speed_knots_milli;
  uint16_t course;
  vbs_gps_date_t date;
  uint8_t mode;     // A 1, D 0, E 2, N 3, other 4
};
struct vbs_gps_gga_t {
  vbs_gps_time_t time;
  vbs_gps_coord_t latitude;
  uint8_t ns;
  vbs_gps_coord_t longitude;
  uint8_t ew;
  int8_t quality;   // 0, 1, 2 or 6, else -1
  uint8_t satellites;
  uint8_t hdop10;
  int32_t altitude;
  int16_t geoid;
};
struct vbs_gps_position_t {
  vbs_gps_time_t time;
  vbs_gps_date_t date;
  int32_t latitude;    // 1e-5 degree, negative south
  int32_t longitude;   // 1e-5 degree, negative west
  int32_t altitude;
  uint16_t speed_kmh;
  uint16_t course;
  uint16_t hdop10;
  int8_t quality;
  uint8_t satellites;
};
struct vbs_gps_gll_t {
  vbs_gps_coord_t latitude;
  uint8_t ns;
  vbs_gps_coord_t longitude;
  uint8_t ew;
  vbs_gps_time_t time;
  uint8_t status;   // A 1, V 0, other 2
  uint8_t mode;     // as RMC
};
struct vbs_gps_gsa_t {
  uint8_t selection;   // A 1, M 0, other 2
  uint8_t fix;         // 1 to 3, other 0
  uint8_t satellites[12];
  uint16_t pdop10, hdop10, vdop10;
};
struct vbs_gps_gsv_satellite_t {
  uint8_t number;
  int8_t elevation;
  uint16_t azimuth;
  uint8_t snr;
};
constexpr int VBS_GPS_GSV_PER_MESSAGE = 4;
struct vbs_gps_gsv_t {
  uint8_t messages, message, in_view;
  uint8_t count;   // satellites in this message
  vbs_gps_gsv_satellite_t satellites[VBS_GPS_GSV_PER_MESSAGE];
};
struct vbs_gps_vtg_t {
  uint16_t course;
  uint32_t speed_knots_milli;
  uint32_t speed_kmh_milli;
};
struct vbs_gps_zda_t {
  vbs_gps_time_t time;
  uint8_t day, month;
  uint16_t year;
};

// Where a subscribed kind's sentences go: each new one is posted to task as a vbs_gps_message_t
// block, which the task frees with vos_os_free.
struct vbs_gps_callback_t {
  struct vos_thread_t* task;
  uint32_t event;   // the receiver's own code
  void* context;
};
struct vbs_gps_message_t {
  vbs_gps_callback_t callback;
  int kind;
  size_t length;
  char sentence[1];   // NUL-terminated, length bytes before the NUL
};
struct vbs_gps_client_t {
  uint32_t flags[VBS_GPS_ALL];   // bit 0: subscribed, bit 1: with a callback
  vbs_gps_callback_t callbacks[VBS_GPS_ALL];
};

// Starts the reader task on port (VBS_GPS_PORT on the gateway) and subscribes wardend's client
// to RMC and GGA. 0, or -1.
int vbs_gps_start(const char* port);
// Marks the reader stopped and waits for its task to end (within a read's wait).
void vbs_gps_stop();
int vbs_gps_is_started();
// A zeroed client: 1, or -2 without memory. The reader keeps a reference to every subscribed
// client, so a client lives as long as the process.
int vbs_gps_client_create(vbs_gps_client_t** client);
// kind 0 to 6, or VBS_GPS_ALL for each kind not subscribed yet. callback may be null (the client
// then reads synchronously). 1; -1 already subscribed; -2 the kind's places are full; -3 no
// client.
int vbs_gps_nmea_subscribe(vbs_gps_client_t* client, int kind, const vbs_gps_callback_t* callback = nullptr);
// Reads exactly count bytes from the port: 1, or -1 (logged). A closed port (-1) and a count of 0
// give 1.
int vbs_gps_read(int fd, void* buffer, size_t count);
// 2 with both records; 3 no pair of the same time; -1 a sentence does not parse or not
// subscribed; -3 missing arguments; -100 not started.
int vbs_gps_nmea_readsync_rmc_gga(vbs_gps_client_t* client, vbs_gps_rmc_t* rmc, vbs_gps_gga_t* gga);
// The position of the newest pair (all zero when there is none). Always 1.
int vbs_gps_read_position(vbs_gps_position_t* position);
// 0 with the position; the record is zeroed for frames that disagree about the fix, or a fix
// at latitude and longitude 0.
int vbs_m2m_geo_util_gps_pos_convert(const vbs_gps_rmc_t* rmc, const vbs_gps_gga_t* gga, vbs_gps_position_t* out);
// The kind of a sentence ("$GPRMC,..."); the synchronous read accepts talkers P and N only.
int vbs_gps_kind(const char* sentence, bool gps_or_gnss_only);
// text: after the sentence name (begins with ','), fields: its field count. 1, or -1 for a wrong
// field count, or (RMC, GGA, GLL) a coordinate that is no place on earth (the record is zero).
int _vbs_gps_parse_rmc(const char* text, int fields, size_t length, vbs_gps_rmc_t* rmc);
int _vbs_gps_parse_gga(const char* text, int fields, size_t length, vbs_gps_gga_t* gga);
int _vbs_gps_parse_gll(const char* text, int fields, size_t length, vbs_gps_gll_t* gll);
int _vbs_gps_parse_gsa(const char* text, int fields, size_t length, vbs_gps_gsa_t* gsa);
// The satellites of this message: as many as remain of those in view after the earlier
// messages, at most VBS_GPS_GSV_PER_MESSAGE.
int _vbs_gps_parse_gsv(const char* text, int fields, size_t length, vbs_gps_gsv_t* gsv);
int _vbs_gps_parse_vtg(const char* text, int fields, size_t length, vbs_gps_vtg_t* vtg);
int _vbs_gps_parse_zda(const char* text, int fields, size_t length, vbs_gps_zda_t* zda);
// 1 when the sentence (from '$' to its line end) carries a valid checksum; 0 mismatch; -1 none.
int vbs_gps_checksum_ok(const char* sentence, size_t length);

// The reader's line assembly, apart from the port: the sentence being received and the bytes
// since the last line end.
struct vbs_gps_line_t {
  char ring[VBS_GPS_RING];
  size_t used;
  bool in_sentence;
  size_t since_end;
};
void vbs_gps_line_reset(vbs_gps_line_t* line);
// Takes the bytes of one read of the port (the reader reads at most VBS_GPS_WINDOW at a time):
// each complete sentence with a valid checksum is stored for its subscribers. 1; -1 a sentence
// with a wrong or no checksum: the stored sentences are dropped, the rest of the bytes too, and
// the port must be restarted; 0 more than VBS_GPS_GARBAGE_MAX bytes without a line end (a
// receiver left in its binary protocol): the port's input must be flushed. The line is reset in
// both cases.
int vbs_gps_feed(vbs_gps_line_t* line, const char* bytes, size_t count);
