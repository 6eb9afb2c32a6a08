#include "core_v1.h"

#include <errno.h>
#include <math.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "clock_core.h"
#include "convert.h"
#include "gps.h"
#include "jit.h"
#include "loragw_aux.h"
#include "loragw_board.h"
#include "loragw_reg.h"
#include "loragw_tx.h"
#include "sx1301_conf.h"
#include "sx1301_conf_board.h"

/* PPS latch enable bit of the concentrator. */
#define CORE_V1_REG_GPS_EN 316
/* A beacon that meets a transmission still on air is retried this often, while it can still be
 * loaded ahead of its emission time. */
#define CORE_V1_BEACON_RETRY_MS 1
#define CORE_V1_TX_LEAD_MIN_US 3000

static pthread_mutex_t concentrator_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t concentrator_mutex_once = PTHREAD_ONCE_INIT;
static int pps_latch_cached;
static bool concentrator_running;
static jit_queue core_queue;

struct jit_queue *core_jit_queue(void)
{
    return &core_queue;
}

int8_t core_power_add(int8_t power, int correction)
{
    int v = (int)power + correction;
    if (v > INT8_MAX)
        return INT8_MAX;
    if (v < INT8_MIN)
        return INT8_MIN;
    return (int8_t)v;
}

int core_power_correction(double antenna_gain, double insertion_loss)
{
    double r = round(antenna_gain - insertion_loss); /* halves away from zero */
    if (!(r > -256.0))
        return -256;
    if (r > 256.0)
        return 256;
    return (int)r;
}

/* ---- the concentrator under its mutex ---- */

/* The real-time just-in-time thread waits for this mutex behind threads of normal priority: with
 * priority inheritance the holder runs at its waiter's priority until it lets go, instead of
 * waiting behind the machine's other work. */
static void concentrator_mutex_init(void)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return;
    int r = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    if (r == 0)
        r = pthread_mutex_init(&concentrator_mutex, &attr);
    if (r != 0)
        LOG(LOG_INFO, "Concentrator mutex without priority inheritance: %s", strerror(r));
    pthread_mutexattr_destroy(&attr);
}

int core_pps_latch_state(void)
{
    return pps_latch_cached;
}

int core_set_pps_latch(int state)
{
    if (state == pps_latch_cached)
        return 0;
    if (pthread_mutex_lock(&concentrator_mutex) != 0) {
        pps_latch_cached = state;
        return -1;
    }
    int r = reg_write(CORE_V1_REG_GPS_EN, state);
    pthread_mutex_unlock(&concentrator_mutex);
    pps_latch_cached = state;
    return r;
}

int core_read_counter(uint32_t *counter)
{
    if (pthread_mutex_lock(&concentrator_mutex) != 0)
        return -1;
    int r = concentrator_get_counter(counter);
    pthread_mutex_unlock(&concentrator_mutex);
    return r;
}

/* ---- what the HAL's transmit path asks of this back-end ---- */

int concentrator_tx_counter(core *c, uint32_t *counter)
{
    return clock_core_get_counter(c, counter);
}

int concentrator_tx_second_counter(core *c, uint32_t *counter)
{
    return clock_core_get_second_counter(c, counter);
}

const rxrf_config *concentrator_tx_rf_chain(core *c, uint8_t chain)
{
    return &c->config->core->rxrf[chain];
}

int core_concentrator_stop(void)
{
    if (pthread_mutex_lock(&concentrator_mutex) != 0) {
        LOG(LOG_ERR, "Failed to lock concentrator");
        return -1;
    }
    int r = 0;
    if (concentrator_running) {
        r = concentrator_stop();
        concentrator_running = false;
    }
    pthread_mutex_unlock(&concentrator_mutex);
    return r;
}

/* ---- threads ---- */

static void *core_uplink_thread(void *arg)
{
    core *c = (core *)arg;
    rx_packet packets[CORE_V1_RX_MAX];
    while (c->running) {
        int n = -1;
        if (pthread_mutex_lock(&concentrator_mutex) == 0) {
            n = concentrator_receive(CORE_V1_RX_MAX, packets);
            pthread_mutex_unlock(&concentrator_mutex);
        }
        if (n < 0) {
            /* A failing board would otherwise be asked again at once, flooding the log. */
            LOG(LOG_ERR, "Failed to receive messages");
            wait_ms(CORE_V1_RX_BACKOFF_MS);
            continue;
        }
        if (n == 0) {
            wait_ms(CORE_V1_UPLINK_IDLE_MS);
            continue;
        }
        if (api_send_uplinks(c, packets, n) >= 0)
            LOG(LOG_INFO, "Sent %u uplink message%s", (unsigned)n, n == 1 ? "" : "s");
        else if (api_is_running(c))
            LOG(LOG_ERR, "Failed to send uplink message");
    }
    return NULL;
}

static bool core_frequency_allowed(core *c, const tx_packet *p)
{
    const uint8_t chain = p->rf_chain < LGW_RF_CHAIN_NB ? p->rf_chain : 0;
    const rfchain_tx_range *r = &c->config->core->rfchains[chain];
    /* Unbounded ranges (0) still end at the radio's band, beyond which no frequency is sent as asked. */
    if (!concentrator_radio_in_band(c->config->core->rxrf[chain].type, p->freq_hz))
        return false;
    if (r->tx_freq_min != 0 && p->freq_hz < r->tx_freq_min)
        return false;
    if (r->tx_freq_max != 0 && p->freq_hz > r->tx_freq_max)
        return false;
    return true;
}

static int core_config_power_correction(core *c)
{
    return core_power_correction(c->config->core->antenna_gain, c->config->core->insertion_loss);
}

static void *core_downlink_thread(void *arg)
{
    core *c = (core *)arg;
    tx_packet packet;
    jit_packet_type type;
    while (c->running) {
        memset(&packet, 0, sizeof(packet));
        if (api_receive_downlink(c, &packet, &type) < 0) {
            if (api_is_running(c))
                LOG(LOG_ERR, "Failed to receive downlink message");
            continue;
        }
        LOG(LOG_INFO, "Received downlink message");
        c->statistic->downlink_requested++;
        LOG(LOG_DEBUG, "Requested power: %i dB", packet.rf_power);
        packet.rf_power = core_power_add(packet.rf_power, -core_config_power_correction(c));
        LOG(LOG_DEBUG, "Selected power: %i dB", packet.rf_power);
        if (!core_frequency_allowed(c, &packet)) {
            LOG(LOG_ERR, "Unsupported frequency: %u Hz", packet.freq_hz);
            api_send_transmission_status(c, &packet, DOWNLINK_TX_FREQ);
            continue;
        }
        int r = jit_enqueue(c, &core_queue, &packet, type);
        if (r == DOWNLINK_ACCEPTED) {
            c->statistic->downlink_scheduled++;
            continue;
        }
        LOG(LOG_ERR, "Failed to enqueue downlink message");
        api_send_transmission_status(c, &packet, (downlink_status)r);
    }
    return NULL;
}

/* What became of one hand-over to the concentrator. */
typedef enum core_handover {
    CORE_HANDOVER_SENT,
    CORE_HANDOVER_LBT,          /* refused by listen-before-talk */
    CORE_HANDOVER_FAILED,       /* the send failed */
    CORE_HANDOVER_NO_STATUS,    /* the TX status could not be read */
    CORE_HANDOVER_BUSY,         /* still emitting the previous packet */
    CORE_HANDOVER_RETRY,        /* a beacon meets a packet still on air: again in a moment */
    CORE_HANDOVER_TOO_LATE,     /* too close to its start (a beacon: its pulse) to be loaded */
} core_handover;

/* Reads the TX status and sends in one hold of the concentrator mutex, so that a packet due now
 * waits for the uplink thread once at most (which runs at the waiter's priority meanwhile). *status is the TX status read (or -1). */
static core_handover core_jit_handover(core *c, tx_packet *packet, bool beacon, int *status, uint32_t *now)
{
    core_handover result = CORE_HANDOVER_NO_STATUS;
    *status = -1;
    if (pthread_mutex_lock(&concentrator_mutex) != 0)
        return result;
    uint8_t tx = 0;
    if (concentrator_status(TX_STATUS, &tx) >= 0) {
        *status = tx;
        /* The wait for the mutex and the status read may have eaten the packet's lead. A beacon
         * goes out on the next pulse: handed over after its own pulse it would leave a second
         * late, carrying a time that is no longer true; one whose pulse cannot be placed against
         * the counter may have passed it. A downlink started late is lost to a device that
         * listens for a few symbols only. */
        bool have_now = clock_core_get_counter(c, now) == 0;
        bool late = have_now ? (int32_t)(packet->count_us - *now) < (int32_t)CORE_V1_TX_LEAD_MIN_US : beacon;
        if (tx == TX_EMITTING) {
            result = beacon && have_now && packet->count_us - *now > CORE_V1_TX_LEAD_MIN_US &&
                             packet->count_us - *now < JIT_PEEK_WINDOW_US
                         ? CORE_HANDOVER_RETRY
                         : CORE_HANDOVER_BUSY;
        } else if (late) {
            result = CORE_HANDOVER_TOO_LATE;
        } else {
            int rc = concentrator_send(c, packet);
            result = rc == CONCENTRATOR_TX_SENT       ? CORE_HANDOVER_SENT
                     : rc == CONCENTRATOR_TX_LBT      ? CORE_HANDOVER_LBT
                     : rc == CONCENTRATOR_TX_TOO_LATE ? CORE_HANDOVER_TOO_LATE
                                                      : CORE_HANDOVER_FAILED;
        }
    }
    pthread_mutex_unlock(&concentrator_mutex);
    return result;
}

/* Hands one due packet to the concentrator; true when a beacon must be retried. */
static bool core_jit_send(core *c, tx_packet *packet, jit_packet_type type, int correction)
{
    bool beacon = type == JIT_PKT_TYPE_BEACON;
    int8_t requested = core_power_add(packet->rf_power, correction);
    int status = -1;
    uint32_t now = 0;
    core_handover h = core_jit_handover(c, packet, beacon, &status, &now);
    if (status == TX_SCHEDULED && h != CORE_HANDOVER_NO_STATUS)
        LOG(LOG_WARNING, "Overwriting an already scheduled message");
    switch (h) {
    case CORE_HANDOVER_RETRY:
        return true;
    case CORE_HANDOVER_TOO_LATE:
        /* Counted, so that a busy machine shows in the statistics and not only as lost packets. */
        statistic_count_handover(c->statistic, type, DOWNLINK_TOO_LATE, packet->size);
        if (beacon) {
            LOG(LOG_WARNING, "--- Beacon dropped (current_time=%u, packet_time=%u) ---", now, packet->count_us);
            return false;
        }
        LOG(LOG_ERR, "Downlink too late to send (current_time=%u, packet_time=%u)", now, packet->count_us);
        api_send_transmission_status(c, packet, DOWNLINK_TOO_LATE);
        return false;
    case CORE_HANDOVER_LBT:
        LOG(LOG_ERR, "Failed to send message: Not allowed (LBT)");
        if (!beacon)
            api_send_transmission_status(c, packet, DOWNLINK_CHANNEL_BUSY);
        return false;
    case CORE_HANDOVER_SENT:
        if (beacon) {
            LOG(LOG_INFO, "Sent beacon");
            return false;
        }
        packet->rf_power = requested;
        packet->rf_power_used = core_power_add(packet->rf_power_used, correction);
        LOG(LOG_INFO, "Sent downlink message at %i dB", packet->rf_power_used);
        api_send_transmission_status(c, packet, DOWNLINK_TRANSMITTED);
        statistic_count_handover(c->statistic, type, DOWNLINK_TRANSMITTED, packet->size);
        return false;
    case CORE_HANDOVER_NO_STATUS:
        LOG(LOG_ERR, "Failed to get concentrator status");
        break;
    case CORE_HANDOVER_BUSY:
        LOG(LOG_ERR, "Concentrator is busy");
        break;
    case CORE_HANDOVER_FAILED:
        LOG(LOG_ERR, "Failed to send message");
        break;
    }
    if (beacon)
        LOG(LOG_WARNING, "--- Beacon dropped (packet_time=%u) ---", packet->count_us);
    else
        api_send_transmission_status(c, packet, DOWNLINK_TX_FAILED);
    return false;
}

/* Sleeps one poll period, or less when the earliest queued packet becomes due sooner: woken by
 * the poll alone, the thread would find a packet anywhere from 30 down to 20 ms before its
 * emission, and lose that part of its lead. */
static uint32_t core_jit_wait(core *c, bool full_poll)
{
    const uint32_t poll_us = CORE_V1_JIT_POLL_MS * 1000;
    uint32_t wait_us = poll_us;
    uint32_t now;
    if (!full_poll && clock_core_get_counter(c, &now) == 0)
        wait_us = jit_queue_until_due(&core_queue, now, wait_us);
    if (wait_us == 0)
        return 0;
    struct timespec t = {0, (long)wait_us * 1000};
    while (nanosleep(&t, &t) < 0 && errno == EINTR) {
    }
    return wait_us;
}

/* The thread whose hand-overs have a deadline runs ahead of the daemon's other work (and of the
 * machine's, when radiod may ask for it): on a busy machine a late wake-up is a late packet. */
static void core_jit_priority(void)
{
    struct sched_param param = {};
    param.sched_priority = CORE_V1_JIT_RT_PRIORITY;
    int r = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (r != 0)
        LOG(LOG_INFO, "Just-in-time thread keeps the normal priority: %s", strerror(r));
}

static void *core_jit_thread(void *arg)
{
    core *c = (core *)arg;
    tx_packet packet;
    jit_packet_type type = JIT_PKT_TYPE_DOWNLINK_CLASS_A;
    bool retry = false;
    /* A turn that did not wait and found nothing to send is followed by a whole poll: a
     * real-time thread must never spin. */
    bool spun = false;
    core_jit_priority();
    while (c->running) {
        if (retry) {
            wait_ms(CORE_V1_BEACON_RETRY_MS);
            retry = core_jit_send(c, &packet, type, core_config_power_correction(c));
            continue;
        }
        spun = core_jit_wait(c, spun) == 0;
        int index = -1;
        int rc = jit_queue_peek(c, &core_queue, &index);
        if (rc == DOWNLINK_QUEUE_EMPTY)
            continue;
        if (rc != 0) {
            LOG(LOG_ERR, "Failed to peek message");
            continue;
        }
        if (index < 0)
            continue;
        if (jit_queue_pop(&core_queue, index, &packet, &type) != 0) {
            LOG(LOG_ERR, "Failed to dequeue message");
            continue;
        }
        spun = false;
        retry = core_jit_send(c, &packet, type, core_config_power_correction(c));
    }
    return NULL;
}

/* Sleeps steps × 200 ms; false as soon as the daemon stops. */
static bool core_wait_steps(core *c, int steps)
{
    for (int i = 0; i < steps; i++) {
        if (!c->running)
            return false;
        wait_ms(CORE_V1_STEP_MS);
    }
    return c->running;
}

static void *core_beacon_thread(void *arg)
{
    core *c = (core *)arg;
    const beacon_config *b = &c->config->beacon;
    if (!b->enable || !b->period || !b->frequencies)
        return NULL;
    do {
        if (clock_pps_enabled(c) && clock_tai_offset(c) != 0 && beacon_schedule_next(c, &core_queue) < 0)
            LOG(LOG_ERR, "Failed to schedule the next beacon");
    } while (core_wait_steps(c, CORE_V1_BEACON_STEPS));
    return NULL;
}

static int core_gps_reset(core *c)
{
    if (c->gps_enabled && gps_disable(c->gps_fd) != 0)
        LOG(LOG_WARNING, "Failed to close GPS device during reset");
    c->gps_enabled = false;
    c->gps_fd = -1;
    if (gps_enable(c->gps_device, CORE_V1_GPS_FAMILY, 0, &c->gps_fd) < 0) {
        LOG(LOG_ERR, "Failed to initialize GPS during reset");
        c->gps_fd = -1;
        return -1;
    }
    c->gps_enabled = true;
    return 0;
}

static void core_gps_sentence(core *c, const char *sentence, size_t length)
{
    if (gps_parse_nmea(sentence, length) != GPS_MSG_GGA)
        return;
    gps_position pos;
    if (gps_get(NULL, NULL, &pos, NULL) != 0)
        return;
    c->statistic->gps_latitude = (float)pos.lat;
    c->statistic->gps_longitude = (float)pos.lon;
    c->statistic->gps_altitude = pos.alt;
    c->statistic->has_gps_position = true;
}

/* One byte from the receiver: 1, 0 when none came within the poll time, -1 on a serial
 * failure (already logged). A silent receiver must not keep the thread from seeing a stop. */
static int core_gps_read(core *c, char *byte)
{
    if (!c->gps_enabled)
        return -1;
    struct pollfd p = {c->gps_fd, POLLIN, 0};
    int r = poll(&p, 1, CORE_V1_GPS_POLL_MS);
    if (r == 0 || (r < 0 && errno == EINTR))
        return 0;
    if (r < 0) {
        LOG(LOG_ERR, "Failed to read serial: %s", strerror(errno));
        return -1;
    }
    ssize_t n = read(c->gps_fd, byte, 1);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN)
            return 0;
        LOG(LOG_ERR, "Failed to read serial: %s", strerror(errno));
        return -1;
    }
    if (n == 0) {
        LOG(LOG_ERR, "Unexpected behaviour, no data read on GPS device");
        return -1;
    }
    return 1;
}

static void *core_gps_thread(void *arg)
{
    core *c = (core *)arg;
    gps_line line = {};
    while (c->running) {
        char byte;
        int r = core_gps_read(c, &byte);
        if (r == 0)
            continue;
        if (r < 0) {
            if (core_gps_reset(c) < 0)
                LOG(LOG_ERR, "Unable to reset GPS");
            core_wait_steps(c, CORE_V1_GPS_RESET_STEPS);
            LOG(LOG_ERR, "Failed to read NMEA sentence: %s", strerror(errno));
            gps_line_reset(&line);
            continue;
        }
        const gps_line_state state = gps_line_push(&line, byte);
        if (state == GPS_LINE_SENTENCE)
            core_gps_sentence(c, line.sentence, line.length);
        else if (state == GPS_LINE_TOO_LONG)
            LOG(LOG_ERR, "Failed to read NMEA sentence: %s", "sentence too long");
    }
    return NULL;
}

/* ---- lifecycle ---- */

/* The board as its EEPROM names it, for the start-up line. */
static char core_v1_board[64] = "without a board record";

static int core_read_calibration(core *c)
{
    LOG(LOG_DEBUG, "Parsing calibration");
    if (concentrator_connect(true, 0) < 0) {
        LOG(LOG_ERR, "Failed to connect concentrator");
        LOG(LOG_ERR, "Failed to parse calibration");
        return -1;
    }
    uint8_t *eeprom = board_eeprom_read();
    if (!eeprom) {
        LOG(LOG_ERR, "Failed to read calibration");
        concentrator_disconnect();
        LOG(LOG_ERR, "Failed to parse calibration");
        return -1;
    }
    if (!board_eeprom_block_empty(eeprom, BOARD_EEPROM_HEADER_BLOCK_SIZE))
        snprintf(core_v1_board, sizeof(core_v1_board), "%s (type %u)",
                 board_type_name(eeprom[BOARD_EEPROM_BOARD_TYPE]), (unsigned)eeprom[BOARD_EEPROM_BOARD_TYPE]);
    int r = core_parse_calibration(c, eeprom);
    concentrator_disconnect();
    free(eeprom);
    if (r < 0) {
        LOG(LOG_ERR, "Failed to parse calibration");
        LOG(LOG_ERR, "Failed to parse calibration");
        return -1;
    }
    return 0;
}

core *core_init(const string_vector *files, const char *gps_device, uint32_t serial)
{
    pthread_once(&concentrator_mutex_once, concentrator_mutex_init);
    core *c = core_new(serial);
    if (!c)
        return NULL;
    if (core_read_calibration(c) < 0 || core_init_modules(c, files) < 0) {
        core_free(c);
        return NULL;
    }
    if (gps_device) {
        int n = snprintf(c->gps_device, sizeof(c->gps_device), "%s", gps_device);
        if (n < 0 || (size_t)n >= sizeof(c->gps_device) ||
            gps_enable(gps_device, CORE_V1_GPS_FAMILY, 0, &c->gps_fd) < 0) {
            c->gps_fd = -1;
            LOG(LOG_ERR, "Failed to initialize GPS");
            core_free(c);
            return NULL;
        }
        c->gps_enabled = true;
    }
    LOG(LOG_INFO, "Initialize JIT queue (nb_pkt=%d, size=%u)", JIT_QUEUE_MAX, (unsigned)sizeof(jit_queue));
    jit_queue_reset(&core_queue);
    return c;
}

static int core_v1_start_hardware(core *c)
{
    (void)c;
    if (concentrator_start() < 0) {
        LOG(LOG_ERR, "Failed to start concentrator");
        return -1;
    }
    pthread_mutex_lock(&concentrator_mutex);
    concentrator_running = true;
    pthread_mutex_unlock(&concentrator_mutex);
    return 0;
}

static void core_v1_release_hardware(core *c)
{
    if (c->gps_enabled && gps_disable(c->gps_fd) != 0)
        LOG(LOG_WARNING, "Failed to close GPS device");
    c->gps_enabled = false;
    /* The sniffer goes first: it talks through the concentrator's link. */
    fscan_free(c);
    if (c->concentrator_started && core_concentrator_stop() != 0)
        LOG(LOG_WARNING, "Failed to stop concentrator");
}

static bool core_v1_gps_wanted(const core *c)
{
    return c->gps_enabled;
}

static void core_v1_describe(const core *c, char *text, size_t size)
{
    char channels[CORE_DESCRIPTION_MAX];
    sx1301_conf_describe(c->config->core, channels, sizeof(channels));
    snprintf(text, size, "SX1301 board %s, %s", core_v1_board, channels);
}

/* The threads start in this order; the GPS thread only with a GPS device. */
static const core_backend core_v1_backend = {
    core_v1_start_hardware,
    core_v1_release_hardware,
    {
        {"gps", core_gps_thread, core_v1_gps_wanted},
        {"beacon", core_beacon_thread, NULL},
        {"jit", core_jit_thread, NULL},
        {"downlink", core_downlink_thread, NULL},
        {"uplink", core_uplink_thread, NULL},
    },
    false,
    NULL,
    core_v1_describe,
};

const core_backend *core_get_backend(void)
{
    return &core_v1_backend;
}

void core_get_versions(statistic *s)
{
    uint8_t version = 0;
    if (pthread_mutex_lock(&concentrator_mutex) == 0) {
        if (fpga_get_version(&version) < 0)
            version = 0;
        pthread_mutex_unlock(&concentrator_mutex);
    }
    s->version_fpga = version;
    s->has_version_fpga = version != 0;
    s->has_version_dsp = false;
    snprintf(s->version_hal, sizeof(s->version_hal), "%s", CORE_V1_HAL_VERSION);
    s->has_version_hal = true;
    LOG(LOG_DEBUG, "FPGA version: %d ; HAL version: %s", (int)version, s->version_hal);
}
