/*
 * NMEA sentences of the GPS receiver: checksum, field splitting, sentence type and the position
 * of GGA sentences. Failures set hal_errno.
 */
#ifndef MULTIBOARD_NMEA_H
#define MULTIBOARD_NMEA_H

#include <stddef.h>
#include <stdint.h>

/* Degrees, south and west negative; metres. */
struct gps_position {
    double latitude;
    double longitude;
    int32_t altitude;
};

enum nmea_type {
    NMEA_UNKNOWN = 0,
    NMEA_TOO_SHORT = 1,
    NMEA_RMC = 2,
    NMEA_GGA = 3,
    NMEA_GNS = 4,
    NMEA_ZDA = 5,
    NMEA_GBS = 6,
    NMEA_GST = 7,
    NMEA_GSA = 8,
    NMEA_GSV = 9,
    NMEA_GLL = 10,
    NMEA_TXT = 11,
    NMEA_VTG = 12,
};

/* Results of nmea_parse_gga besides 0 and -1. */
enum {
    NMEA_GGA_BAD_CHECKSUM = 1,
    NMEA_GGA_FIELD_COUNT = 2,
    NMEA_GGA_BAD_FIELD = 8,
};

/* 1 when the two characters after '*' are the XOR of those between '$' and '*' in upper-case
 * hexadecimal, all within n characters; else 0. */
int nmea_checksum_ok(const char *s, size_t n);
/* Cuts s at every ',' and records where each field starts (offsets holds size bytes): the number
 * of fields, or -1 when they do not fit or s has no NUL within n characters. */
int nmea_split_fields(char *s, size_t n, int32_t *offsets, size_t size);
/* 0 with *type set (nmea_type), or -1 (code 3) without a sentence or output. */
int nmea_get_type(const char *s, size_t n, int *type);
/* Reads a GGA sentence into the outputs that are not null: 0, NMEA_GGA_* or -1 (code 3 without a
 * sentence, code 64 when it is shorter than 27 characters). */
int nmea_parse_gga(const char *s, size_t n, gps_position *position, int16_t *satellites, float *hdop);

#endif
