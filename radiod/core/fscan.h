/* Frequency-scan service: one scan thread per receiver of the back-end. */
#ifndef RADIOD_FSCAN_H
#define RADIOD_FSCAN_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include <atomic>

#include "core.h"

#define FSCAN_PASS_PAUSE_MS 200

typedef struct fscan_receiver {
    struct core *core;
    std::atomic<bool> running;
    bool thread_started; /* a thread exists and has not been joined */
    pthread_t thread;
    uint32_t id;
    size_t frequency_count;
    uint32_t *frequencies;
    bool continuous;
    uint32_t samples;
    bool open; /* fscan_core_open succeeded; closed once */
} fscan_receiver;

typedef struct fscan {
    void *state;
    uint32_t receiver_count;
    fscan_receiver *receivers;
    pthread_mutex_t mutex; /* start and stop of scans */
} fscan;

typedef struct fscan_receiver_status {
    uint32_t id;
    bool busy;
} fscan_receiver_status;

fscan *fscan_init(void);
int fscan_start(core *c);
void fscan_stop(core *c);
int fscan_join(core *c);
bool fscan_is_busy(fscan *f, uint32_t id);
int fscan_get_status(core *c, uint32_t *count, fscan_receiver_status **list);
int fscan_start_scan(core *c, uint32_t id, size_t count, const uint32_t *frequencies, bool has_samples,
                     uint32_t samples);
int fscan_stop_scan(core *c, uint32_t id);
/* Keeps the non-zero frequencies once each, ascending; returns how many. */
size_t fscan_clean_frequencies(size_t count, const uint32_t *in, uint32_t *out);

#endif
