/*
 * Carries downlink requests and beacons to the boards through one shared just-in-time queue. The
 * downlink thread gives each request a chain and a chain power and enqueues it, while the beacon
 * thread adds beacons to the same queue. The jit thread peeks, pops what is due and lets jit_send
 * convert the time to the target board's counter before the handover. A downlink's status is
 * published by whichever thread ends its journey: the downlink thread for a refusal, the jit
 * thread for the rest. The queue has to be initialised before the loops start, and they end once
 * c->running is false.
 */
#include "tx_threads.h"

#include <math.h>
#include <string.h>

#include "beacon_packet.h"
#include "clock_core.h"
#include "concentrator.h"
#include "cw.h"
#include "downlinks.h"
#include "hal_error.h"
#include "hal_time.h"
#include "log.h"
#include "tx_send.h"

namespace {

// One packet at most is popped per wait, so this also limits the handover to about 100 packets a
// second, and it can add some 10 ms between a packet coming due and its being seen.
constexpr uint64_t JIT_POLL_MS = 10;
/* The beacon thread looks again every 15 steps of 200 ms, and sees a stop within a step. */
constexpr int BEACON_STEPS = 15;
// 15 x 200 ms is 3 s between looks, and a look queues one beacon at most, so a beacon period
// shorter than that would miss boundaries.
constexpr uint64_t BEACON_STEP_MS = 200;
/* The antenna is field 4 of the radio id, 4 bits each. */
constexpr unsigned RADIO_ID_ANTENNA_SHIFT = 16;

jit_queue queue;
/* The information descriptor of the last beacon sent: the next one starts after it. */
int beacon_descriptor = BEACON_DESCRIPTOR_NETID;

// The sum is made in int and then clamped, so that it saturates instead of wrapping: 120 + 20
// gives 127, where a plain cast would give -116.
int8_t power_add(int power, int correction)
{
    const int v = power + correction;
    return static_cast<int8_t>(v > INT8_MAX ? INT8_MAX : v < INT8_MIN ? INT8_MIN : v);
}

// A limit of 0 leaves that side of the range open; both limits are inclusive.
bool in_rf_range(const brevan_tx_range &r, uint32_t f)
{
    return (r.tx_freq_min == 0 || f >= r.tx_freq_min) && (r.tx_freq_max == 0 || f <= r.tx_freq_max);
}

} // namespace

jit_queue *core_jit_queue(void) { return &queue; }

void core_jit_queue_init(void)
{
    LOG(LOG_INFO, "Initialize JIT queue (nb_pkt=%d, size=%zu)", JIT_QUEUE_MAX, sizeof(jit_queue));
    jit_queue_reset(&queue);
}

int jit_enqueue(core *c, jit_queue *q, uint8_t tx_chain, tx_packet *packet, jit_packet_type type)
{
    uint32_t now = 0;
    if (clock_core_get_counter(c, 0, &now) != 0)
        return DOWNLINK_NOT_SYNCHRONIZED;
    // A beacon, like a null packet, is passed on with a time on air of 0; the packet is not
    // dereferenced here in the null case.
    double toa = 0.0;
    if (packet != nullptr && type != JIT_PKT_TYPE_BEACON)
        toa = tx_time_on_air(0, packet);
    return jit_enqueue_at(q, tx_chain, packet, type, now, toa);
}

int jit_queue_peek(core *c, jit_queue *q, int *index)
{
    if (index == nullptr || q == nullptr) {
        LOG(LOG_ERR, "Invalid parameter");
        return DOWNLINK_INVALID_PARAMETER;
    }
    /* Board 0's counter has no value before the first clock pairing, and an empty queue needs
     * none: asking for it first would report every poll of the idle queue as a failure. */
    if (jit_queue_count(q) == 0)
        return DOWNLINK_QUEUE_EMPTY;
    uint32_t now = 0;
    if (clock_core_get_counter(c, 0, &now) != 0)
        return DOWNLINK_NOT_SYNCHRONIZED;
    // An accepted result can still come with a negative index, which core_jit_thread takes as
    // nothing to send in this pass.
    return jit_queue_peek_at(q, now, index);
}

// Rounds to the nearest dB, halves away from zero: a gain of 3.0 and a loss of 0.4 give 3. The
// trip through power_add with 0 only clamps to int8_t. The value is subtracted before queueing and
// added back after sending, so both places must use the same chain. The indices are not checked
// here.
int8_t core_power_correction(const core_config *conf, size_t board, size_t rf_chain)
{
    const rf_chain_conf &r = conf->boards[board].board.rf_chain[rf_chain];
    return power_add(static_cast<int>(lround(r.antenna_gain - r.insertion_loss)), 0);
}

int core_tx_chain_of(const core_config *conf, uint32_t freq_hz, uint32_t radio_id)
{
    // Radio id 0x042003 gives antenna 4. If chain 0 covers the frequency on antenna 0 and chain 2
    // covers it on antenna 4, the answer is 2; without chain 2 it falls back to 0.
    const unsigned antenna = (radio_id >> RADIO_ID_ANTENNA_SHIFT) & 0x0F;
    int first = -1;
    // The second bound keeps the loop inside the array even if the configured count is larger.
    for (unsigned i = 0; i < conf->nb_tx_chains && i < BREVAN_TX_CHAINS; ++i) {
        const brevan_tx_chain &t = conf->tx_chains[i];
        if (freq_hz < t.freq_min || freq_hz > t.freq_max)
            continue;
        if (t.antenna == antenna)
            return static_cast<int>(i);
        if (first < 0)
            first = static_cast<int>(i);
    }
    return first;
}

int beacon_schedule_next(core *c, jit_queue *q)
{
    if (jit_queue_beacon_count(q) != 0)
        return 0;
    uint32_t t = 0, counter = 0, now = 0;
    const int slot = clock_next_beacon_slot(c, c->config->beacon.period, &t, &counter);
    // A positive slot means there is nothing to queue now and is no error; a negative one is
    // passed on as -1.
    if (slot != 0)
        return slot > 0 ? 0 : -1;
    if (clock_core_get_counter(c, 0, &now) != 0) {
        LOG(LOG_ERR, "Failed to get next beacon counter");
        LOG(LOG_ERR, "Failed to build beacon");
        return -1;
    }
    // Beacons take their gain and loss from RF chain 0 of board 0 and do not go through
    // core_tx_chain_of.
    const rf_chain_conf &r = c->config->core->boards[0].board.rf_chain[0];
    return beacon_packet_queue(q, &c->config->beacon, r.antenna_gain, r.insertion_loss, t, counter, now,
                               &beacon_descriptor);
}

void *core_downlink_thread(void *arg)
{
    core *c = static_cast<core *>(arg);
    while (c->running) {
        tx_packet packet;
        jit_packet_type type = JIT_PKT_TYPE_DOWNLINK_CLASS_A;
        if (api_receive_downlink(c, &packet, &type) != 0) {
            // Once the API has stopped, a failing receive is expected, so it is not logged; the
            // loop condition then decides whether to go on.
            if (api_is_running(c))
                LOG(LOG_ERR, "Failed to receive downlink message");
            continue;
        }
        LOG(LOG_INFO, "Received downlink message");
        // Counted before any check, while downlink_scheduled counts accepted packets only, so the
        // two differ by the refusals.
        c->statistic->downlink_requested++;
        const core_config *conf = c->config->core;
        const int chain = core_tx_chain_of(conf, packet.freq_hz, packet.radio_id);
        if (chain < 0) {
            LOG(LOG_ERR, "No TX chain found");
            api_send_transmission_status(c, &packet, DOWNLINK_TX_FAILED);
            continue;
        }
        const brevan_tx_chain &t = conf->tx_chains[chain];
        LOG(LOG_DEBUG, "Board #%u: Requested power: %i dB", t.board, packet.rf_power);
        // The request is for power after antenna and losses, the chain needs power before them: 27
        // requested with a correction of 3 becomes 24.
        packet.rf_power = power_add(packet.rf_power, -core_power_correction(conf, t.board, t.rf_chain));
        LOG(LOG_DEBUG, "Board #%u: Selected power: %i dB", t.board, packet.rf_power);
        // The RF chain has limits of its own besides the TX chain's range already matched, and
        // both must allow the frequency.
        if (!in_rf_range(conf->boards[t.board].rfchains[t.rf_chain], packet.freq_hz)) {
            LOG(LOG_ERR, "Board #%u: Unsupported frequency: %u", t.board, packet.freq_hz);
            api_send_transmission_status(c, &packet, DOWNLINK_TX_FREQ);
            continue;
        }
        const int r = jit_enqueue(c, &queue, static_cast<uint8_t>(chain), &packet, type);
        if (r != DOWNLINK_ACCEPTED) {
            /* A collision is routine, said by the queue's own line at info; other refusals are not. */
            const bool collision = r == DOWNLINK_COLLISION_PACKET || r == DOWNLINK_COLLISION_BEACON;
            LOG(collision ? LOG_INFO : LOG_ERR, "Failed to enqueue downlink message");
            // The queue's refusal codes are downlink_status values, so the code is published as it
            // is.
            api_send_transmission_status(c, &packet, static_cast<downlink_status>(r));
            continue;
        }
        c->statistic->downlink_scheduled++;
    }
    return nullptr;
}

namespace {

/* Hands one due packet to its board: the result to publish for a downlink. */
downlink_status jit_send(core *c, uint8_t chain_index, tx_packet *packet)
{
    // A packet refused here or below has already left the queue: it is not tried again, and the
    // returned status is its end.
    if (core_cw_status()) {
        LOG(LOG_ERR, "CW is in progress");
        return DOWNLINK_TX_FAILED;
    }
    const core_config *conf = c->config->core;
    // The index was chosen when the packet was queued, and the configuration is read anew now, so
    // it may name a chain beyond the current count.
    if (chain_index >= conf->nb_tx_chains) {
        LOG(LOG_ERR, "TX chain #%u no longer exists", chain_index);
        return DOWNLINK_TX_FAILED;
    }
    const brevan_tx_chain &t = conf->tx_chains[chain_index];
    LOG(LOG_INFO, "Using TX chain #%u: antenna=%u board=%u rf_chain=%u freq_min=%u freq_max=%u", chain_index,
        t.antenna, t.board, t.rf_chain, t.freq_min, t.freq_max);
    packet->rf_chain = t.rf_chain;
    uint8_t status = 0;
    if (concentrator_tx_status(t.board, &status) != 0) {
        LOG(LOG_ERR, "Failed to get concentrator status: %s", hal_error_text(hal_errno));
        return DOWNLINK_TX_FAILED;
    }
    // Only a transmission on air blocks the handover; a merely scheduled one is replaced, with a
    // warning.
    if (status == TX_STATUS_EMITTING) {
        LOG(LOG_ERR, "Concentrator is busy");
        return DOWNLINK_TX_FAILED;
    }
    if (status == TX_STATUS_SCHEDULED)
        LOG(LOG_WARNING, "Overwriting an already scheduled message");
    // Converted in place: from here on count_us is in the target board's counter, no longer in
    // board 0's. It has to happen before the send, as the board compares against its own counter.
    if (clock_core_counter_to_counter(c, 0, t.board, packet->count_us, &packet->count_us) != 0) {
        LOG(LOG_ERR, "Failed to convert counter");
        return DOWNLINK_TX_FAILED;
    }
    const int sent = concentrator_send(t.board, packet);
    // Tested before the general failure, which would otherwise swallow it; the jit thread needs
    // the difference to report a dropped beacon.
    if (sent == TX_SEND_TOO_LATE)
        return DOWNLINK_TOO_LATE;
    if (sent != 0) {
        // Saved first, because the logging in between could change hal_errno before the choice
        // below.
        const int code = hal_errno;
        LOG(LOG_ERR, "Failed to send message: %s", hal_error_text(code));
        return code == HAL_ERR_LBT_TX ? DOWNLINK_CHANNEL_BUSY : DOWNLINK_TX_FAILED;
    }
    // Undoes the subtraction made before queueing, so that the status speaks of radiated power
    // again: 24 at the chain with a correction of 3 is reported as 27. It must follow the send,
    // which needs the chain's value.
    const int8_t correction = core_power_correction(conf, t.board, t.rf_chain);
    packet->rf_power = power_add(packet->rf_power, correction);
    packet->rf_power_used = power_add(packet->rf_power_used, correction);
    return DOWNLINK_TRANSMITTED;
}

} // namespace

void *core_jit_thread(void *arg)
{
    core *c = static_cast<core *>(arg);
    while (c->running) {
        // Waiting at the top paces every path, since each continue below comes back through here.
        wait_ms(JIT_POLL_MS);
        int index = -1;
        const int rc = jit_queue_peek(c, &queue, &index);
        if (rc == DOWNLINK_QUEUE_EMPTY)
            continue;
        if (rc != DOWNLINK_ACCEPTED) {
            LOG(LOG_ERR, "Failed to peek message");
            continue;
        }
        if (index < 0)
            continue;
        uint8_t chain = 0;
        tx_packet packet;
        jit_packet_type type = JIT_PKT_TYPE_DOWNLINK_CLASS_A;
        if (jit_queue_pop(&queue, index, &chain, &packet, &type) != 0) {
            LOG(LOG_ERR, "Failed to dequeue message");
            continue;
        }
        const downlink_status result = jit_send(c, chain, &packet);
        // Beacons are counted here as well as downlinks, before the paths part; a beacon has no
        // requester, so no status is published for it.
        statistic_count_handover(c->statistic, type, result, packet.size);
        if (type == JIT_PKT_TYPE_BEACON) {
            if (result == DOWNLINK_TRANSMITTED)
                LOG(LOG_INFO, "Sent beacon");
            /* Handed over after its pulse it would leave a second late, with a time no longer
             * true: it was dropped, and a busy machine shows in the statistics. */
            if (result == DOWNLINK_TOO_LATE)
                LOG(LOG_WARNING, "--- Beacon dropped (packet_time=%u) ---", packet.count_us);
            continue;
        }
        if (result == DOWNLINK_TRANSMITTED)
            LOG(LOG_INFO, "Sent downlink message at %i dB", packet.rf_power_used);
        api_send_transmission_status(c, &packet, result);
    }
    return nullptr;
}

void *core_beacon_thread(void *arg)
{
    core *c = static_cast<core *>(arg);
    const beacon_config *b = &c->config->beacon;
    if (!b->enable || b->period == 0 || b->frequencies == 0)
        return nullptr;
    while (c->running) {
        // The order matters: without a PPS or with a TAI offset still 0, scheduling is not
        // attempted, so waiting for time is not logged as a failure.
        if (clock_pps_enabled(c) && clock_tai_offset(c) != 0 && beacon_schedule_next(c, &queue) < 0)
            LOG(LOG_ERR, "Failed to schedule the next beacon");
        for (int i = 0; i < BEACON_STEPS && c->running; ++i)
            wait_ms(BEACON_STEP_MS);
    }
    return nullptr;
}
