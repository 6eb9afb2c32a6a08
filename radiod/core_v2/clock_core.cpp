/*
 * Runs the thread that keeps the boards' counters paired with PPS time, and answers the daemon's
 * time conversions from the references it maintains. The thread calls board_clock_pass about once
 * a second with a table of hardware hooks; the conversions read the same board_clocks state
 * through the core's clock_core. The expected order is init, start, stop, join, free, because the
 * thread uses that state until it is joined. Calls without a board number are forwarded to board
 * 0.
 */
#include "clock_core.h"

#include "concentrator.h"
#include "core_config.h"
#include "gps_sync.h"
#include "log.h"
#include "sleep.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>

namespace {

// The thread sleeps in short steps so that a stop is noticed after about 200 ms. The warm-up is 25
// x 200 ms = 5 s, and the pause between passes is 5 x 200 ms = 1 s.
constexpr uint32_t STEP_MS = 200;
constexpr int WARMUP_STEPS = 25;
constexpr int PERIOD_STEPS = 5;

/* The hooks of board_clock_source take no context: the one core of the daemon, set at start. */
std::atomic<core *> active{nullptr};

clock_core *state_of(core *c) { return static_cast<clock_core *>(clock_core_state(c)); }

bool pps_of(core *c) { return clock_pps_enabled(c); }

int read_counter(size_t board, uint32_t *counter) { return concentrator_get_counter(board, counter); }
int read_pps_counter(size_t board, uint32_t *counter) { return concentrator_get_pps_counter(board, counter); }

int read_hs_counter(size_t board, uint32_t *counter) { return board_get_hs_counter(board, counter); }
int write_dsp_reference(size_t board, const gps_sync *reference) { return gps_set_alpha_coeff(board, reference); }

/* TAI offset 0 (unknown) until the service started: clock_get_atomic then refuses. */
long tai_offset()
{
    const core *c = active.load();
    return c != nullptr ? clock_tai_offset(c) : 0;
}

int tai_now(struct timespec *t) { return clock_get_atomic(tai_offset(), t); }
int tai_to_utc(const struct timespec *tai, struct timespec *utc) { return clock_tai_to_utc(tai_offset(), tai, utc); }

// Without an active core the caller gets a value-initialised record, not whatever its buffer held
// before.
void pps_now(board_clock_pps *pps)
{
    const core *c = active.load();
    *pps = board_clock_pps{};
    if (c == nullptr)
        return;
    pps->enabled = clock_pps_enabled(c);
    pps->last = clock_last_pps(c);
}

// Handed to board_clock_pass as a callback and asked again before the synchronized event. The
// service, the daemon and the concentrator must all still be up.
bool keep_going()
{
    core *c = active.load();
    const clock_core *cc = state_of(c);
    return cc != nullptr && cc->running && c->running && c->concentrator_started;
}

const board_clock_source hardware = {read_pps_counter, read_hs_counter, read_counter, write_dsp_reference, tai_now,
                                     clock_get_monotonic, clock_get_system, tai_to_utc, pps_now};

// Returns false when the service was stopped during the wait, so the caller can leave without
// another pass.
bool wait_steps(const clock_core *cc, int steps)
{
    for (int i = 0; i < steps && cc->running; ++i)
        util_sleep_ms(STEP_MS);
    return cc->running;
}

void *clock_core_thread(void *arg)
{
    core *c = static_cast<core *>(arg);
    clock_core *cc = state_of(c);
    if (!wait_steps(cc, WARMUP_STEPS))
        return nullptr;
    while (cc->running) {
        // While the daemon itself is not running, the pass is skipped but the thread stays alive
        // and looks again after the next pause.
        if (c->running) {
            const size_t n = c->config->core->nb_boards_enabled;
            bool too_many = false;
            const size_t synced = board_clock_pass(&cc->clocks, &hardware, n, keep_going, &too_many);
            if (too_many)
                daemon_stop();
            // The event is sent once, when one pass finds every enabled board synchronized.
            // keep_going is asked again because a shutdown may have begun during the pass.
            if (!cc->synchronized_sent && synced == n && keep_going()) {
                api_send_system_event(c, API_EVENT_SYNCHRONIZED);
                cc->synchronized_sent = true;
            }
        }
        if (!wait_steps(cc, PERIOD_STEPS))
            break;
    }
    return nullptr;
}

} // namespace

void *clock_core_init(void)
{
    clock_core *cc = static_cast<clock_core *>(calloc(1, sizeof *cc));
    if (cc == nullptr) {
        LOG(LOG_ERR, "Failed to allocate clock core: %s", strerror(errno));
        return nullptr;
    }
    // calloc leaves the flags false but constructs no C++ object, so the atomic is built in place.
    new (&cc->running) std::atomic<bool>(false);
    if (board_clock_init(&cc->clocks) != 0) {
        free(cc);
        return nullptr;
    }
    return cc;
}

int clock_core_start(core *c)
{
    clock_core *cc = state_of(c);
    if (cc == nullptr)
        return -1;
    // Both assignments must come before the thread exists: the hooks find their core through
    // active, and a thread that sees running false ends during its warm-up.
    active = c;
    cc->running = true;
    if (pthread_create(&cc->thread, nullptr, clock_core_thread, c) != 0) {
        LOG(LOG_ERR, "Failed to start clock synchronization thread");
        cc->running = false;
        return -1;
    }
    cc->thread_started = true;
    /* The DSPs start from the nominal reference until the first PPS pairing refines it; a board
     * that refuses it is told again at that pairing. */
    for (size_t b = 0; b < c->config->core->nb_boards_enabled && b < HAL_BOARDS; ++b)
        (void)write_dsp_reference(b, &cc->clocks.boards[b].dsp);
    return 0;
}

// Waits for the thread to end, so clock_core_stop must have been called or the wait goes on. A
// service that was not started, or was joined already, gives 0.
int clock_core_join(core *c)
{
    clock_core *cc = state_of(c);
    if (cc == nullptr || !cc->thread_started)
        return 0;
    if (pthread_join(cc->thread, nullptr) != 0) {
        LOG(LOG_ERR, "Failed to join clock synchronization thread");
        return -1;
    }
    cc->thread_started = false;
    return 0;
}

// Only clears the flag and returns at once; the thread ends at its next check, and clock_core_join
// waits for that.
void clock_core_stop(core *c)
{
    clock_core *cc = state_of(c);
    if (cc != nullptr)
        cc->running = false;
}

// To be called after the join, since the thread works on the references destroyed here.
void clock_core_free(core *c)
{
    clock_core *cc = state_of(c);
    if (cc == nullptr)
        return;
    board_clock_destroy(&cc->clocks);
    free(cc);
    active = nullptr;
}

// Tries a conversion of counter value 0 on board 0 and keeps only whether it succeeded; the time
// itself is discarded.
bool clock_core_tai_valid(core *c)
{
    timespec t;
    return clock_core_board_counter_to_tai(c, 0, 0, &t) == 0;
}

int clock_core_counter_to_tai(core *c, uint32_t counter, struct timespec *time)
{
    return clock_core_board_counter_to_tai(c, 0, counter, time);
}

int clock_core_counter_to_utc(core *c, uint32_t counter, struct timespec *time)
{
    return clock_core_board_counter_to_utc(c, 0, counter, time);
}

int clock_core_tai_to_counter(core *c, const struct timespec *tai, uint32_t *counter)
{
    return clock_core_board_tai_to_counter(c, 0, tai, counter);
}

int clock_core_gps_to_counter(core *c, const struct timespec *gps, uint32_t *counter)
{
    clock_core *cc = state_of(c);
    return cc != nullptr ? board_clock_gps_to_counter(&cc->clocks, pps_of(c), 0, gps, counter) : -1;
}

int clock_core_board_counter_to_tai(core *c, size_t board, uint32_t counter, struct timespec *time)
{
    clock_core *cc = state_of(c);
    return cc != nullptr ? board_clock_counter_to_tai(&cc->clocks, pps_of(c), board, counter, time) : -1;
}

// Unlike the TAI conversions, this one does not pass on whether PPS is enabled.
int clock_core_board_counter_to_utc(core *c, size_t board, uint32_t counter, struct timespec *time)
{
    clock_core *cc = state_of(c);
    return cc != nullptr ? board_clock_counter_to_utc(&cc->clocks, board, counter, time) : -1;
}

int clock_core_board_tai_to_counter(core *c, size_t board, const struct timespec *tai, uint32_t *counter)
{
    clock_core *cc = state_of(c);
    return cc != nullptr ? board_clock_tai_to_counter(&cc->clocks, pps_of(c), board, tai, counter) : -1;
}

// Passes the hook table along because, unlike the conversions, it needs access to the boards.
int clock_core_get_counter(core *c, size_t board, uint32_t *counter)
{
    clock_core *cc = state_of(c);
    return cc != nullptr ? board_clock_get_counter(&cc->clocks, &hardware, pps_of(c), board, counter) : -1;
}

int clock_core_counter_to_counter(core *c, size_t from, size_t to, uint32_t counter, uint32_t *out)
{
    clock_core *cc = state_of(c);
    return cc != nullptr ? board_clock_counter_to_counter(&cc->clocks, pps_of(c), from, to, counter, out) : -1;
}
