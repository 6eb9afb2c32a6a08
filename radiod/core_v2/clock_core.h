/*
 * The clock service's back-end state on the multi-slot base station: the boards' clock
 * references (board_clock.h) and the thread that pairs them every second. The fixed-name calls of
 * core.h speak of board 0; the receive, transmit and beacon paths use the board-aware ones below.
 * Conversions may be called from any thread once clock_core_init returned.
 */
#ifndef RADIOD_BREVAN_CLOCK_CORE_H
#define RADIOD_BREVAN_CLOCK_CORE_H

#include "board_clock.h"
#include "core.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

struct clock_core {
    std::atomic<bool> running;
    pthread_t thread;
    bool thread_started;
    board_clocks clocks;
    bool synchronized_sent;
};

/* Each 0, or -1 when the pairs they need are not valid. */
int clock_core_board_counter_to_tai(core *c, size_t board, uint32_t counter, struct timespec *time);
int clock_core_board_counter_to_utc(core *c, size_t board, uint32_t counter, struct timespec *time);
int clock_core_board_tai_to_counter(core *c, size_t board, const struct timespec *tai, uint32_t *counter);
int clock_core_get_counter(core *c, size_t board, uint32_t *counter);
int clock_core_counter_to_counter(core *c, size_t from, size_t to, uint32_t counter, uint32_t *out);

#endif
