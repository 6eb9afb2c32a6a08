/*
 * Runs frequency scans, one thread per receiver, and sends the RSSI of each pass as a scan uplink.
 * fscan_init and fscan_start build the receiver table; fscan_start_scan then stores a cleaned
 * frequency list in a receiver and starts its thread. The running flag is shared: the thread polls
 * it, stopping clears it, and the busy check reads it. The mutex serialises starting, stopping and
 * joining. At shutdown fscan_stop only lowers the flags, fscan_join waits and closes the
 * receivers, and fscan_free releases the rest.
 */
#include "fscan.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "api.h"
#include "clock.h"

fscan *fscan_init(void)
{
    fscan *f = (fscan *)calloc(1, sizeof(*f));
    if (!f) {
        LOG(LOG_ERR, "Failed to allocate fscan: %s", strerror(errno));
        return NULL;
    }
    f->state = fscan_core_init();
    if (!f->state) {
        free(f);
        return NULL;
    }
    // Created last, so the failure paths above have no mutex to destroy.
    pthread_mutex_init(&f->mutex, NULL);
    return f;
}

int fscan_start(core *c)
{
    fscan *f = c->fscan;
    uint32_t count = 0;
    if (fscan_core_get_receivers(c, &count) < 0)
        count = 0;
    // Having no receivers is not an error: the count stays 0, the loops over receivers do nothing
    // and requests naming a receiver are refused.
    if (count == 0)
        return 0;
    f->receivers = (fscan_receiver *)calloc(count, sizeof(*f->receivers));
    if (!f->receivers) {
        LOG(LOG_ERR, "Failed to allocate fscan: %s", strerror(errno));
        return 0;
    }
    f->receiver_count = count;
    for (uint32_t i = 0; i < count; i++) {
        fscan_receiver *r = &f->receivers[i];
        r->core = c;
        r->id = i;
        if (fscan_core_open(i) < 0)
            r->running = true; /* busy for the life of the daemon; no thread is ever started */
        else
            r->open = true;
    }
    return 0;
}

static void fscan_close_receiver(fscan_receiver *r)
{
    // The flag makes a second call harmless, as when fscan_free follows fscan_join.
    if (r->open) {
        fscan_core_close(r->id);
        r->open = false;
    }
}

static int fscan_join_receiver(fscan_receiver *r)
{
    // A thread may be joined only once, so the flag is cleared after a successful join and later
    // calls return at once.
    if (!r->thread_started)
        return 0;
    if (pthread_join(r->thread, NULL) != 0) {
        LOG(LOG_ERR, "Failed to join fscan validation thread");
        return -1;
    }
    r->thread_started = false;
    return 0;
}

void fscan_stop(core *c)
{
    if (!c || !c->fscan)
        return;
    fscan *f = c->fscan;
    // Only asks the threads to end; they notice between frequencies or passes, and fscan_join does
    // the waiting.
    for (uint32_t i = 0; i < f->receiver_count; i++)
        f->receivers[i].running = false;
}

int fscan_join(core *c)
{
    if (!c || !c->fscan)
        return 0;
    fscan *f = c->fscan;
    // Held while waiting for threads to end, so a scan thread must never take this mutex.
    pthread_mutex_lock(&f->mutex);
    for (uint32_t i = 0; i < f->receiver_count; i++) {
        fscan_receiver *r = &f->receivers[i];
        fscan_join_receiver(r);
        /* Closed only now: a scan thread may use its receiver until it ends. */
        fscan_close_receiver(r);
    }
    pthread_mutex_unlock(&f->mutex);
    return 0;
}

void fscan_free(core *c)
{
    if (!c || !c->fscan)
        return;
    fscan *f = c->fscan;
    for (uint32_t i = 0; i < f->receiver_count; i++) {
        fscan_receiver *r = &f->receivers[i];
        r->running = false;
        fscan_join_receiver(r);
        fscan_close_receiver(r);
        free(r->frequencies);
    }
    // Called while c->fscan is still set, so fscan_core_state can still return the state during
    // the call.
    fscan_core_free(c);
    f->state = NULL;
    free(f->receivers);
    pthread_mutex_destroy(&f->mutex);
    free(f);
    c->fscan = NULL;
}

bool fscan_is_busy(fscan *f, uint32_t id)
{
    // The back-end can report a receiver busy even when no scan runs here. The id is not
    // range-checked, so callers must do it.
    if (fscan_core_is_busy(id))
        return true;
    return f->receivers[id].running;
}

int fscan_get_status(core *c, uint32_t *count, fscan_receiver_status **list)
{
    fscan *f = c->fscan;
    *count = 0;
    *list = NULL;
    // With no receivers the call succeeds with a count of 0 and a null list.
    if (f->receiver_count == 0)
        return 0;
    fscan_receiver_status *l = (fscan_receiver_status *)calloc(f->receiver_count, sizeof(*l));
    if (!l) {
        LOG(LOG_ERR, "Failed to allocate reply: %s", strerror(errno));
        return -1;
    }
    for (uint32_t i = 0; i < f->receiver_count; i++) {
        l[i].id = i;
        l[i].busy = fscan_is_busy(f, i);
    }
    *count = f->receiver_count;
    *list = l;
    return 0;
}

// The output needs room for count entries. For 5, 0, 3, 5 the first loop keeps 5, 3 and the sort
// gives 3, 5, returning 2.
size_t fscan_clean_frequencies(size_t count, const uint32_t *in, uint32_t *out)
{
    size_t n = 0;
    for (size_t i = 0; i < count; i++) {
        if (in[i] == 0)
            continue;
        bool seen = false;
        for (size_t k = 0; k < n && !seen; k++)
            seen = out[k] == in[i];
        if (!seen)
            out[n++] = in[i];
    }
    for (size_t i = 1; i < n; i++)
        for (size_t k = i; k > 0 && out[k - 1] > out[k]; k--) {
            uint32_t t = out[k];
            out[k] = out[k - 1];
            out[k - 1] = t;
        }
    return n;
}

static uint32_t fscan_elapsed_us(const struct timespec *a, const struct timespec *b)
{
    // Cut to 32 bits, so a span wraps after about 71 minutes.
    return (uint32_t)util_timespec_diff_us(a, b);
}

static void *fscan_thread(void *arg)
{
    fscan_receiver *r = (fscan_receiver *)arg;
    core *c = r->core;
    // The first entry exists because fscan_start_scan refuses an empty list, and the ascending
    // order keeps the step positive.
    uint32_t base = r->frequencies[0];
    uint32_t step = r->frequency_count >= 2 ? r->frequencies[1] - r->frequencies[0] : 0;
    fscan_sample *samples = (fscan_sample *)calloc(r->frequency_count, sizeof(*samples));
    api_send_system_event(c, API_EVENT_SCAN_STARTED);
    bool failed = samples == NULL;
    if (!samples)
        LOG(LOG_ERR, "Failed to allocate memory: %s", strerror(errno));
    uint32_t passes = 0;
    while (samples && r->running && (r->continuous || passes < r->samples)) {
        Proto__Time__Time start = PROTO__TIME__TIME__INIT;
        const Proto__Time__Time *start_time = NULL;
        struct timespec now;
        // Atomic time is preferred, then system time. If neither clock can be read, start_time
        // stays null and the pass is sent without one.
        if (clock_get_atomic(c->clock->tai_offset, &now) == 0) {
            start.format = PROTO__TIME__TIME__TIME_FORMAT__TAI_TIME;
            start_time = &start;
        } else if (clock_get_system(&now) == 0) {
            start.format = PROTO__TIME__TIME__TIME_FORMAT__UNIX_TIME;
            start_time = &start;
        }
        if (start_time) {
            start.time = (int32_t)now.tv_sec;
            start.has_microseconds = 1;
            start.microseconds = (uint32_t)(now.tv_nsec / 1000);
        }
        struct timespec pass_begin, pass_end;
        // This clock is not adjusted by time synchronisation, so the durations are unaffected by
        // corrections to the system time.
        clock_gettime(CLOCK_MONOTONIC_RAW, &pass_begin);
        for (size_t i = 0; i < r->frequency_count && r->running; i++) {
            struct timespec a, b;
            clock_gettime(CLOCK_MONOTONIC_RAW, &a);
            int res = fscan_core_get_rssi(&samples[i].rssi, c, r->id, r->frequencies[i]);
            clock_gettime(CLOCK_MONOTONIC_RAW, &b);
            if (res < 0) {
                LOG(LOG_ERR, "Unable to retrieve RSSI");
                // The pass ends here but is still reported, with a sample count of 0.
                failed = true;
                break;
            }
            samples[i].microseconds = fscan_elapsed_us(&a, &b);
            // Holds how far the gap to the previous frequency differs from the step. For 100, 200,
            // 350 the step is 100 and the offsets are 0, 0, 50.
            samples[i].frequency_offset =
                i < 2 ? 0 : (int32_t)(r->frequencies[i] - r->frequencies[i - 1] - step);
        }
        clock_gettime(CLOCK_MONOTONIC_RAW, &pass_end);
        api_send_scan_uplink(c, r->id, fscan_elapsed_us(&pass_begin, &pass_end), base, step, start_time,
                             failed ? 0 : r->frequency_count, samples);
        // A stop seen here skips the pause; one arriving during it waits for the pause to end.
        if (r->running)
            util_sleep_ms(FSCAN_PASS_PAUSE_MS);
        if (!r->continuous)
            passes++;
    }
    free(samples);
    // Cleared before the event, so a new scan requested on its arrival is not refused because of
    // this flag. thread_started stays set, as the thread still has to be joined.
    r->running = false;
    api_send_system_event(c, API_EVENT_SCAN_STOPPED);
    return NULL;
}

/* The scan service of a request naming a receiver; null after logging when there is no such receiver. */
static fscan *fscan_of_receiver(core *c, uint32_t id)
{
    fscan *f = c->fscan;
    if (id >= f->receiver_count) {
        LOG(LOG_ERR, "Invalid receiver id %u", id);
        return NULL;
    }
    return f;
}

int fscan_start_scan(core *c, uint32_t id, size_t count, const uint32_t *frequencies, bool has_samples,
                     uint32_t samples)
{
    fscan *f = fscan_of_receiver(c, id);
    if (!f)
        return -1;
    pthread_mutex_lock(&f->mutex);
    fscan_receiver *r = &f->receivers[id];
    // Tested under the mutex, so two simultaneous requests cannot both find the receiver free.
    if (fscan_is_busy(f, id)) {
        LOG(LOG_WARNING, "Sniffer %u busy, nothing to do", id);
        pthread_mutex_unlock(&f->mutex);
        return -1;
    }
    // calloc of zero items may return null, which would look like lack of memory; an empty request
    // goes on to the frequency check instead.
    uint32_t *clean = (uint32_t *)calloc(count ? count : 1, sizeof(*clean));
    if (!clean) {
        LOG(LOG_ERR, "Failed to allocate memory: %s", strerror(errno));
        pthread_mutex_unlock(&f->mutex);
        return -1;
    }
    size_t n = fscan_clean_frequencies(count, frequencies, clean);
    if (n == 0) {
        LOG(LOG_WARNING, "No valid frequencies found");
        free(clean);
        pthread_mutex_unlock(&f->mutex);
        return -1;
    }
    /* An earlier scan that ended by itself is reaped first. */
    fscan_join_receiver(r);
    // The previous thread read this list, so it may be freed only after the join.
    free(r->frequencies);
    r->frequencies = clean;
    r->frequency_count = n;
    // Without a sample count the scan repeats until stopped.
    r->continuous = !has_samples;
    r->samples = samples;
    // Set before the thread exists, because its loop tests the flag and could otherwise end
    // without a single pass.
    r->running = true;
    if (pthread_create(&r->thread, NULL, fscan_thread, r) != 0) {
        LOG(LOG_ERR, "Failed to start fscan validation thread");
        r->running = false;
        pthread_mutex_unlock(&f->mutex);
        return -1;
    }
    r->thread_started = true;
    pthread_mutex_unlock(&f->mutex);
    return 0;
}

int fscan_stop_scan(core *c, uint32_t id)
{
    fscan *f = fscan_of_receiver(c, id);
    if (!f)
        return -1;
    pthread_mutex_lock(&f->mutex);
    fscan_receiver *r = &f->receivers[id];
    // Also covers a receiver that failed to open, which is marked running but has no thread to
    // join.
    if (!r->running || !r->thread_started) {
        LOG(LOG_WARNING, "sniffer %u is not running, nothing to do", id);
        pthread_mutex_unlock(&f->mutex);
        return 0;
    }
    r->running = false;
    // Blocks until the thread has ended, which includes an RSSI read or pause in progress.
    int result = fscan_join_receiver(r);
    pthread_mutex_unlock(&f->mutex);
    return result;
}

void *fscan_core_state(const core *c)
{
    return c && c->fscan ? c->fscan->state : NULL;
}
