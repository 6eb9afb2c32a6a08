/*
 * GPS receiver on a serial port: port set-up, NMEA (RMC, GGA) and UBX
 * parsing, the last time and position, and a counter <-> time reference.
 * One receiver per process; no lock (only the GPS thread uses it).
 */
#ifndef CORE_V1_GPS_H
#define CORE_V1_GPS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#define GPS_NMEA_MAX 255       /* longest sentence the parser takes */
#define GPS_NMEA_MIN 8
#define GPS_NMEA_FIELDS_MAX 30
#define GPS_UBX_MIN 8
#define GPS_GPS_EPOCH_WEEK_S 604800
#define GPS_SLOPE_MIN 0.99999
#define GPS_SLOPE_MAX 1.00001

typedef enum gps_msg {
    GPS_MSG_NONE = 0,       /* not parsed: null or too short */
    GPS_MSG_IGNORED = 1,    /* ignored or invalid */
    GPS_MSG_ERROR = 2,      /* checksum or format error */
    GPS_MSG_INCOMPLETE = 3, /* UBX frame not complete yet */
    GPS_MSG_RMC = 4,
    GPS_MSG_GGA = 5,
    GPS_MSG_UBX_TIMEGPS = 15,
} gps_msg;

typedef struct gps_position {
    double lat; /* degrees, negative south */
    double lon; /* degrees, negative west */
    int16_t alt; /* metres */
} gps_position;

typedef struct gps_time_reference {
    time_t systime; /* last update, 0 = never */
    uint32_t count_us;
    struct timespec utc;
    struct timespec gps;
    double slope; /* counter seconds per UTC second */
} gps_time_reference;

/* A serial line being cut into NMEA sentences: from a '$' to the next CR or LF. */
#define GPS_LINE_MAX 256
typedef struct gps_line {
    char sentence[GPS_LINE_MAX]; /* NUL-terminated once complete */
    size_t length;
    bool inside;
} gps_line;

typedef enum gps_line_state {
    GPS_LINE_MORE = 0,     /* no sentence complete yet */
    GPS_LINE_SENTENCE = 1, /* line->sentence holds one, line->length long */
    GPS_LINE_TOO_LONG = 2, /* a sentence outgrew the line and was dropped */
} gps_line_state;

/* Takes the next byte of the serial line. */
gps_line_state gps_line_push(gps_line *line, char byte);
/* Forgets a sentence under way (after a serial failure). */
void gps_line_reset(gps_line *line);

/* The UBX CFG-MSG command that enables NAV-TIMEGPS, written when the port opens. */
extern const uint8_t gps_ubx_cfg_timegps[16];

int gps_enable(const char *path, const char *family, uint32_t target_brate, int *fd);
int gps_disable(int fd);
gps_msg gps_parse_nmea(const char *sentence, size_t length);
gps_msg gps_parse_ubx(const uint8_t *frame, size_t length, size_t *frame_size);
int gps_get(struct timespec *utc, struct timespec *gps, gps_position *position, gps_position *accuracy);
int gps_sync(gps_time_reference *ref, uint32_t count_us, struct timespec utc, struct timespec gps);
int gps_cnt2utc(gps_time_reference ref, uint32_t count_us, struct timespec *utc);
int gps_utc2cnt(gps_time_reference ref, struct timespec utc, uint32_t *count_us);
int gps_cnt2gps(gps_time_reference ref, uint32_t count_us, struct timespec *gps);
int gps_gps2cnt(gps_time_reference ref, struct timespec gps, uint32_t *count_us);

#endif
