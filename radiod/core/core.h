/*
 * The daemon core record and the fixed-name interface between the core and
 * its hardware back-end. The back-end is chosen when the program is linked.
 */
#ifndef RADIOD_CORE_H
#define RADIOD_CORE_H

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "counter.h"
#include "log.h"
#include "sleep.h"
#include "string_vector.h"
#include "timespec.h"

#define RADIOD_VERSION "2.5.2"
#define RADIOD_VERSION_TEXT "radiod " RADIOD_VERSION
#define CORE_GPS_DEVICE_SIZE 64
#define BEACON_COORDINATES_MAX 3
#define CORE_NOT_IMPLEMENTED (-38)
#define CORE_THREADS_MAX 8

struct api;
struct clock_state;
struct control;
struct fscan;
struct temperature;
struct jit_queue; /* the back-end's just-in-time queue */

/* The back-end's part of the configuration and its HAL's packet records: each back-end defines
 * its own layout; the core only hands them on. */
typedef struct core_config core_config;
typedef struct rx_packet rx_packet;
typedef struct tx_packet tx_packet;

typedef struct beacon_coordinate {
    double latitude;
    double longitude;
} beacon_coordinate;

typedef struct beacon_config {
    bool enable;
    uint32_t period;
    bool has_period;
    uint32_t frequency;
    uint32_t frequency_step;
    uint32_t frequencies;
    uint32_t bandwidth;
    bool has_bandwidth;
    uint32_t spreading_factor;
    int8_t power;
    bool has_power;
    uint32_t coordinate_count;
    beacon_coordinate coordinates[BEACON_COORDINATES_MAX];
    bool has_netid;
    uint32_t netid;
    uint32_t gwid;
} beacon_config;

typedef struct api_config {
    string_vector uplink;
    string_vector downlink;
    string_vector control;
} api_config;

typedef struct config {
    core_config *core;
    api_config api;
    beacon_config beacon;
} config;

typedef struct statistic {
    uint32_t uplink_received;
    uint32_t uplink_invalid;
    uint32_t uplink_valid;
    uint32_t uplink_bytes_received;
    uint32_t downlink_requested;
    uint32_t downlink_scheduled;
    uint32_t downlink_transmitted;
    uint32_t downlink_bytes_transmitted;
    uint32_t downlink_too_late; /* queued, then found too close to its start at the hand-over */
    uint32_t beacon_dropped;    /* handed over when its pulse may have passed */
    float radio_temperature;
    bool has_radio_temperature;
    float gps_latitude;
    float gps_longitude;
    int32_t gps_altitude;
    bool has_gps_position;
    uint32_t gps_lost_pulse;
    bool has_gps_lost_pulse;
    uint32_t version_fpga;
    bool has_version_fpga;
    uint32_t version_dsp;
    bool has_version_dsp;
    char version_hal[32];
    bool has_version_hal;
} statistic;

typedef enum jit_packet_type : int {
    JIT_PKT_TYPE_DOWNLINK_CLASS_A = 0, /* at a concentrator counter */
    JIT_PKT_TYPE_DOWNLINK_CLASS_B = 1, /* at an absolute time */
    JIT_PKT_TYPE_DOWNLINK_CLASS_C = 2, /* immediate */
    JIT_PKT_TYPE_BEACON = 3,
} jit_packet_type;

typedef enum downlink_status : int {
    DOWNLINK_ACCEPTED = 0,
    DOWNLINK_TOO_LATE = 1,
    DOWNLINK_TOO_EARLY = 2,
    DOWNLINK_QUEUE_FULL = 3,
    DOWNLINK_QUEUE_EMPTY = 4,
    DOWNLINK_COLLISION_PACKET = 5,
    DOWNLINK_COLLISION_BEACON = 6,
    DOWNLINK_TX_FREQ = 7,
    DOWNLINK_GPS_UNLOCKED = 8,
    DOWNLINK_TRANSMITTED = 9,
    DOWNLINK_TX_FAILED = 10,
    DOWNLINK_CHANNEL_BUSY = 11,
    DOWNLINK_NOT_SYNCHRONIZED = 12,
    DOWNLINK_INVALID_PARAMETER = 13,
} downlink_status;

/* A worker thread of the back-end, as the back-end lists it. */
typedef struct core_thread_spec {
    const char *name;              /* "uplink" logs "Failed to start uplink thread" */
    void *(*run)(void *core);
    bool (*wanted)(const struct core *c); /* null: always started */
} core_thread_spec;

/* One started worker thread; core_join joins exactly the started ones. */
typedef struct core_thread {
    const char *name;
    pthread_t id;
    bool started;
} core_thread;

typedef struct core {
    std::atomic<bool> concentrator_started;
    std::atomic<bool> running;
    bool gps_enabled;
    int gps_fd;
    char gps_device[CORE_GPS_DEVICE_SIZE];
    core_thread threads[CORE_THREADS_MAX]; /* in start order */
    size_t thread_count;
    struct config *config;
    struct config *cloneconfig;
    std::atomic<bool> config_changed;
    std::atomic<bool> commit_pending;
    struct api *api;
    struct clock_state *clock;
    struct control *control;
    struct fscan *fscan;
    struct statistic *statistic;
    struct temperature *temperature;
} core;

/* ---- Lifecycle steps that every back-end runs the same way (core.cpp) ---- */
/* Allocates the core zeroed with its configuration, whose beacon gwid is the
 * serial number's low 24 bits. Null after logging; a core built this far is
 * released with the back-end's core_free. */
core *core_new(uint32_t serial);
/* Creates the API, clock, control and scan services (and the temperature service when the
 * back-end has one) and the statistic, then
 * records and parses each configuration file in order. < 0 after logging; the
 * caller releases the core with core_free. */
int core_init_modules(core *c, const string_vector *files);
/* Activates the configuration and takes the clone that remote calls edit. */
int core_start_configuration(core *c);
/* Starts the clock, control, scan, temperature and API services, in that order. */
int core_start_modules(core *c);
/* Joins the API, temperature, scan, control and clock services; the first failure ends it. */
int core_join_modules(core *c);
/* Sets running once the API is bound, unless a stop came first (a signal or a
 * committed change while the API started); false when the core must not run. */
bool core_set_running(core *c);
/* Clears running and stops the API, temperature, scan, control and clock services. Safe from
 * several threads at once: every caller returns once the whole stop is done. */
void core_stop_modules(core *c);
/* Frees the scan, control and clock services, the configuration and its
 * clone, the statistic and the API (each tolerates an earlier free). */
void core_free_modules(core *c);

/* What a back-end adds to the common lifecycle. */
typedef struct core_backend {
    /* Starts the radio hardware once the configuration is active; < 0 after logging. */
    int (*start_hardware)(core *c);
    /* Releases the hardware when the core is freed, after every thread has ended. */
    void (*release_hardware)(core *c);
    /* In start order, joined in reverse; the list ends at the first entry without a name. */
    core_thread_spec threads[CORE_THREADS_MAX];
    /* The hardware is hot enough to be supervised: the temperature service runs with the others
     * (temperature_core_check). */
    bool temperature;
    /* Stops the hardware as soon as every thread has ended (core_join), before the entry waits
     * out an over-temperature cool-down; null: it stops only when released. */
    void (*stop_hardware)(core *c);
    /* Says in text (at most size bytes, cut short rather than overrun) which board runs and which
     * channels it receives, for the line that every start logs; null: nothing more to say. */
    void (*describe)(const core *c, char *text, size_t size);
} core_backend;

/* Most bytes of a back-end's start-up description. */
#define CORE_DESCRIPTION_MAX 512

/* The lifecycle every back-end shares, run over the back-end's description (core_get_backend):
 * - core_start: configuration activated and cloned, hardware started, concentrator_started set,
 *   services started, running set, the worker threads started in order, the STARTED event
 *   published and one line logged at warning, the default mask's level, with the version, the
 *   board and its channels; < 0 after logging, and threads that did start are stopped
 *   (core_stop) for core_join to join;
 * - core_join: the started worker threads in reverse order of their start, then the services;
 *   the first failure ends it with its log line; threads already joined are skipped; once all
 *   have ended, the back-end's stop_hardware (concentrator_started cleared);
 * - core_stop: core_stop_modules (null: nothing);
 * - core_free: stops and joins whatever still runs, ends an open commit window, releases the
 *   hardware and every module, then the core (null: nothing). */
int core_start(core *c);
int core_join(core *c);
void core_stop(core *c);
void core_free(core *c);

/* ---- Provided by the back-end (or the board model it builds on), called by the core ---- */
core *core_init(const string_vector *files, const char *gps_device, uint32_t serial);
/* The back-end's part of the common lifecycle (static, lives as long as the program). */
const core_backend *core_get_backend(void);
void core_get_versions(statistic *s);
core_config *core_init_configuration(void);
/* The back-end's own checks of a whole configuration, the same that its start runs, without
 * touching the hardware: 0 when it would start with cfg, -1 after logging why not. The remote
 * configuration calls keep no edit, and the commit writes no file, that fails them. */
int core_check_configuration(core *c, const config *cfg);
int core_apply_configuration(core *c);
void core_free_configuration(config *cfg);
/* The configuration files of a core_config, in command-line order (the first is the one a
 * committed change rewrites). */
string_vector *core_configuration_files(core_config *cc);
/* The clone's record: allocated zeroed, filled by a copy that shares the active record's file
 * list, freed without that list. */
core_config *core_alloc_clone_configuration(void);
void core_copy_clone_configuration(core_config *clone, const core_config *active);
void core_free_clone_configuration(core_config *clone);
int core_cw_start(uint32_t frequency, uint32_t power);
int core_cw_stop(void);
int core_cw_status(void);

void *clock_core_init(void);
int clock_core_start(core *c);
int clock_core_join(core *c);
void clock_core_stop(core *c);
void clock_core_free(core *c);
int clock_core_counter_to_tai(core *c, uint32_t counter, struct timespec *time);
int clock_core_counter_to_utc(core *c, uint32_t counter, struct timespec *time);
int clock_core_tai_to_counter(core *c, const struct timespec *tai, uint32_t *counter);
int clock_core_gps_to_counter(core *c, const struct timespec *gps, uint32_t *counter);
/* The TAI reference of the clock core is valid (the counter is paired with TAI time). */
bool clock_core_tai_valid(core *c);

void *fscan_core_init(void);
int fscan_core_get_receivers(core *c, uint32_t *count);
int fscan_core_open(uint32_t receiver);
void fscan_core_close(uint32_t receiver);
void fscan_core_free(core *c);
int fscan_core_is_busy(uint32_t receiver);
int fscan_core_get_rssi(float *sample, core *c, uint32_t receiver, uint32_t frequency);

void *temperature_core_init(void);
int temperature_core_check(core *c);
void temperature_core_free(core *c);

int jit_enqueue(core *c, struct jit_queue *queue, tx_packet *packet, jit_packet_type type);
/* Number of beacons waiting in the queue. */
unsigned jit_queue_beacon_count(struct jit_queue *queue);

/* ---- Core services a back-end calls: everything of the core that a back-end, its board model
 * and its threads use is declared here; the core's other headers are its own. ---- */

/* Stops the daemon from any thread (daemon.cpp): the control path's core_stop. */
void daemon_stop(void);

/* System events published on the uplink socket. */
#define API_EVENT_STARTED 3
#define API_EVENT_SYNCHRONIZED 9
#define API_EVENT_GPS_LOCKED 10
#define API_EVENT_GPS_UNLOCKED 11
#define API_EVENT_SCAN_STARTED 12
#define API_EVENT_SCAN_STOPPED 13

/* The API service (api.cpp): whether its sockets still serve (a failed receive or send of a
 * stopping daemon is no error), a system event, and the id of the next uplink message. */
int api_is_running(core *c);
int api_send_system_event(core *c, int event);
uint32_t api_next_message_id(core *c);

/* The host's clocks and the time scales (clock.cpp); each 0, or -1 after logging. TAI needs
 * the TAI offset of the clock service (0: not known yet, and refused). */
#define CLOCK_GPS_EPOCH_TAI 315964819 /* GPS epoch in Unix-epoch-based TAI seconds */
int clock_get_monotonic(struct timespec *t);
int clock_get_system(struct timespec *t);
int clock_get_atomic(long tai_offset, struct timespec *t);
int clock_get_gps(long tai_offset, struct timespec *t);
void clock_tai_to_gps(const struct timespec *tai, struct timespec *gps);
void clock_gps_to_tai(const struct timespec *gps, struct timespec *tai);
int clock_tai_to_utc(long tai_offset, const struct timespec *tai, struct timespec *utc);

/* The next beacon slot of a period after the GPS time now: its GPS second *t and board 0's
 * counter *counter at it. 0; 1 when no beacon is to be scheduled now (no period, or the clock core
 * has not paired the counter with TAI: logged); -1 when the time or the counter cannot be had
 * (logged). */
int clock_next_beacon_slot(core *c, uint32_t period, uint32_t *t, uint32_t *counter);

/* What the clock service validated, for the back-end's clock core: whether the PPS is taken
 * (validated pulses), the TAI offset (0 unknown) and the time of the last pulse. */
bool clock_pps_enabled(const core *c);
long clock_tai_offset(const core *c);
struct timespec clock_last_pps(const core *c);

/* Frees the scan service (fscan.cpp) ahead of the rest, for a back-end whose scan receiver
 * talks through the hardware it releases; core_free then finds it gone. */
void fscan_free(core *c);

/* The states the back-end's *_core_init returned, kept by the core's services until their
 * *_core_free, after which the core forgets them (null before and after). */
void *clock_core_state(const core *c);
void *fscan_core_state(const core *c);
void *temperature_core_state(const core *c);

/* Counts one received packet in the statistic (the uplink conversion of each back-end). */
typedef enum uplink_crc { UPLINK_CRC_NONE, UPLINK_CRC_OK, UPLINK_CRC_BAD } uplink_crc;
void statistic_count_uplink(statistic *s, uint32_t size, uplink_crc crc);
/* Counts what became of a packet at its hand-over to the hardware (each back-end's just-in-time
 * thread): a beacon too late for its pulse is dropped, a downlink too close to its start refused,
 * a downlink sent counted with its bytes. Beacons count in nothing else. */
void statistic_count_handover(statistic *s, jit_packet_type type, downlink_status result, uint32_t size);

#endif
