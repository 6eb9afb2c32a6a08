/*
 * The GPS time reference of one board: each PPS pairs GPS time with the board's microsecond and
 * 256 MHz counters, and the record keeps a smoothed estimate of how fast each counter runs
 * against GPS time.
 */
#ifndef MULTIBOARD_GPS_SYNC_H
#define MULTIBOARD_GPS_SYNC_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

struct gps_sync {
    time_t sys_time;   /* of the last pairing, -1 after a reset */
    uint32_t hs_count; /* high-speed counter at the last PPS */
    uint32_t count_us; /* microsecond counter at the last PPS */
    struct timespec utc; /* of the last PPS; tv_sec -1 after a reset */
    double xtal_err;   /* 1.0 nominal */
    double hs_err;     /* 1.0 nominal */
    uint32_t pairings; /* accepted, saturating */
};

/* 0 when the pairing is accepted, 1 when it is not, -1 (code 3) without a record. delay, when
 * not null, gets the counter difference in whole seconds (0 at a first pairing). */
int gps_sync_update(gps_sync *r, struct timespec utc, uint32_t count_us, uint32_t hs_count, int *delay);
void gps_sync_reset(gps_sync *r);

/* Hands the board's DSPs their nanoseconds per high-speed tick from the reference, under the
 * valid flag so that they never take a half-written value. 0, or -1 (logged). */
int gps_set_alpha_coeff(size_t board, const gps_sync *r);
/* The coefficient the DSPs get: ns per high-speed tick with 26 fraction bits. */
uint32_t gps_alpha_coeff(const gps_sync *r);
/* The high-speed counter the board latched at the last PPS; 0, or -1 (code 4 for a board above
 * 3, code 3 without output, or the read's). */
int board_get_hs_counter(size_t board, uint32_t *value);

#endif
