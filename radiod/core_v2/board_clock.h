/*
 * Each board counts microseconds with its own free-running 32-bit counter. This keeps, for every
 * board, reference pairs that tie that counter to TAI (at the last PPS), UTC and the host's
 * monotonic clock, with the drift measured between two pairings, and each board's DSP time
 * reference; it converts between a board's counter and time, and between the counters of two
 * boards (counters in uplinks are board 0's).
 *
 * The synchronisation thread is the only writer of the pairs (board_clock_sync); every conversion
 * reads them under the record's mutex, from any thread. The hardware and the host clocks are
 * reached through board_clock_source, so that the record knows no board.
 */
#ifndef RADIOD_BOARD_CLOCK_H
#define RADIOD_BOARD_CLOCK_H

#include "gps_sync.h"
#include "hal_conf.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

enum { BOARD_CLOCK_TAI = 0, BOARD_CLOCK_UTC = 1, BOARD_CLOCK_MONOTONIC = 2, BOARD_CLOCK_KINDS = 3 };

/* Attempts of one board in a row that may fail before the daemon stops. */
#define BOARD_CLOCK_FAILURES_MAX 3

struct clock_pair {
    uint32_t valid;
    uint32_t counter; /* us of the board */
    struct timespec time;
    int32_t drift_sum; /* us, over every pairing */
};

struct board_clock {
    clock_pair pairs[BOARD_CLOCK_KINDS];
    gps_sync dsp; /* the DSPs' time reference */
};

struct board_clocks {
    pthread_mutex_t mutex;
    board_clock boards[HAL_BOARDS];
};

struct board_clock_pps;

/* What a pairing reads. Each returns 0 on success. */
struct board_clock_source {
    int (*pps_counter)(size_t board, uint32_t *counter); /* latched at the last PPS */
    int (*hs_counter)(size_t board, uint32_t *counter);  /* 256 MHz, latched at the same PPS */
    int (*counter)(size_t board, uint32_t *counter);     /* now */
    int (*set_dsp_reference)(size_t board, const gps_sync *reference);
    int (*tai_now)(struct timespec *t);
    int (*monotonic_now)(struct timespec *t);
    int (*system_now)(struct timespec *t);
    int (*tai_to_utc)(const struct timespec *tai, struct timespec *utc);
    void (*pps_now)(struct board_clock_pps *pps);
};

/* What the host clock knows of the PPS when a pairing starts. */
struct board_clock_pps {
    bool enabled;
    struct timespec last; /* of the last assert */
};

/* 0, or -1 with "Failed to initialize clock core mutex". */
int board_clock_init(board_clocks *bc);
void board_clock_destroy(board_clocks *bc);

/* Each 0, or -1 when the pair it needs is not valid (and, for TAI, without PPS). */
int board_clock_counter_to_utc(board_clocks *bc, size_t board, uint32_t counter, struct timespec *time);
int board_clock_counter_to_tai(board_clocks *bc, bool pps, size_t board, uint32_t counter, struct timespec *time);
int board_clock_tai_to_counter(board_clocks *bc, bool pps, size_t board, const struct timespec *tai, uint32_t *counter);
int board_clock_gps_to_counter(board_clocks *bc, bool pps, size_t board, const struct timespec *gps, uint32_t *counter);
int board_clock_monotonic_to_counter(board_clocks *bc, size_t board, const struct timespec *t, uint32_t *counter);
/* The board's counter now: through TAI when it can, else through the monotonic clock. */
int board_clock_get_counter(board_clocks *bc, const board_clock_source *src, bool pps, size_t board, uint32_t *counter);
/* counter of board `from` as a counter of board `to`: unchanged when they are one board; else
 * through TAI, else through the monotonic clock. */
int board_clock_counter_to_counter(board_clocks *bc, bool pps, size_t from, size_t to, uint32_t counter, uint32_t *out);

enum { BOARD_CLOCK_SYNCED = 0, BOARD_CLOCK_DELAYED = 1, BOARD_CLOCK_FAILED = -1 };

/* One pairing of a board: new pairs are made, their drifts against the old ones logged and
 * summed, and stored together. BOARD_CLOCK_SYNCED when a MONOTONIC or TAI pair was made;
 * BOARD_CLOCK_DELAYED (nothing stored) when the PPS second is not far enough from its edges to
 * pair TAI now; BOARD_CLOCK_FAILED otherwise. */
int board_clock_sync(board_clocks *bc, const board_clock_source *src, const board_clock_pps *pps, size_t board);

/* One pass over boards 0..n-1 while keep_going() holds: each board is paired, again after
 * 100 ms while delayed or while it failed fewer than BOARD_CLOCK_FAILURES_MAX times in a row.
 * The number of boards synchronised; *too_many is set when a board failed that often (logged:
 * the daemon must stop). */
size_t board_clock_pass(board_clocks *bc, const board_clock_source *src, size_t n, bool (*keep_going)(void), bool *too_many);

#endif
