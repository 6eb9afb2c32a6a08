/*
 * NMEA sentences read from the GPS device one byte at a time: bytes before a '$' are dropped, a
 * line feed or carriage return ends the sentence. The wait for a byte is bounded, so that the
 * thread that reads sees its stop flag even when the receiver says nothing.
 */
#ifndef RADIOD_GPS_READER_H
#define RADIOD_GPS_READER_H

#include <stddef.h>

/* Characters of one sentence at most, without its end. */
#define GPS_SENTENCE_MAX 255
/* How long one call waits for the next byte. */
#define GPS_READ_WAIT_MS 200

struct gps_reader {
    char sentence[GPS_SENTENCE_MAX + 1]; /* NUL-terminated when complete */
    size_t length;
    bool collecting; /* a '$' was seen */
    bool overlong;   /* the sentence passed GPS_SENTENCE_MAX: dropped up to its end */
};

enum { GPS_READ_NOTHING = 0, GPS_READ_SENTENCE = 1, GPS_READ_ERROR = -1 };

void gps_reader_reset(gps_reader *r);
/* Reads the bytes that arrive until a sentence is complete (GPS_READ_SENTENCE, the sentence and
 * its length in r) or no byte came for wait_ms (GPS_READ_NOTHING; what was collected stays for the
 * next call). A read error or the end of the device drops the sentence: GPS_READ_ERROR, logged. */
int gps_reader_read(gps_reader *r, int fd, int wait_ms);

#endif
