/*
 * API service: the uplink publisher, the downlink receiver and the
 * remote-call server over ZeroMQ.
 */
#ifndef RADIOD_API_H
#define RADIOD_API_H

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <zmq.h>

#include <atomic>

#include "clock.h"
#include "core.h"

#include "protos/downlink-container.pb-c.h"
#include "protos/uplink-container.pb-c.h"

#define API_RECEIVE_TIMEOUT_MS 200
#define API_START_WAIT_MS 500
/* A stop lasts this long from its start, so that every receive loop has
 * passed its time-out and seen the stop before the services below go. */
#define API_STOP_WAIT_MS (2 * API_RECEIVE_TIMEOUT_MS)
#define API_DUMP_WIDTH 32

/* Power value of a transmission event that reports no power */
#define API_NO_POWER 127

/* Largest message taken on the downlink and control sockets (ZMQ_MAXMSGSIZE): a peer that sends
 * more is disconnected before anything is read. A downlink carries at most 256 bytes of payload;
 * the largest legitimate request (a scan over a whole band) stays far below. */
#define API_MAX_MESSAGE_SIZE 65536
/* The control socket takes requests up to this size, so that one above API_MAX_MESSAGE_SIZE is
 * answered BAD_REQUEST: a REQ client whose request was dropped would wait for its answer for
 * ever. Only a request beyond this bound disconnects its sender unanswered. */
#define API_REQUEST_RECEIVE_MAX (16 * 1024 * 1024)
/* Most channels a set_channels request may name, and data rates per channel; the concentrator
 * takes 20 channels of at most 6 spreading factors each. */
#define API_CHANNELS_MAX 256
#define API_CHANNEL_DATARATES_MAX 16

/* The number a peer put in an enum field. protobuf-c stores any int32 there, also one its enum
 * does not hold, and reading that through the enum type is undefined: read the number itself. */
template <typename E> static inline int32_t api_wire_enum(const E &field)
{
    static_assert(sizeof(E) == sizeof(int32_t), "protobuf-c enums are int-sized");
    int32_t value;
    memcpy(&value, &field, sizeof(value));
    return value;
}

typedef enum api_socket_kind {
    API_SOCKET_UPLINK = 0,
    API_SOCKET_DOWNLINK = 1,
    API_SOCKET_CONTROL = 2,
    API_SOCKET_COUNT = 3,
} api_socket_kind;

typedef struct api {
    void *context;
    void *sockets[API_SOCKET_COUNT];
    /* Held by every call on its socket; closing takes it too, so a socket is
     * never closed under a thread that is using it. */
    pthread_mutex_t socket_mutex[API_SOCKET_COUNT];
    pthread_t thread;
    bool thread_started;
    std::atomic<bool> running;
    /* A stop may come before the start has finished (a signal while the
     * daemon starts); once stopped, the API never starts again. */
    bool stopped;
    pthread_mutex_t state_mutex;
    uint32_t next_message_id;
} api;

api *api_init(void);
void *api_socket_new(void *context, int type);
int api_start(core *c);
void api_stop(core *c);
int api_join(core *c);
void api_free(core *c);

/* 0 when a message was received, -1 otherwise. */
int api_receive_message(core *c, zmq_msg_t *message, api_socket_kind kind);
int api_send_uplink_container(core *c, const Proto__Uplink__Container *container);
int api_send_lora_uplink(core *c, Proto__Lora__Uplink *uplink);
int api_send_gfsk_uplink(core *c, Proto__Gfsk__Uplink *uplink);
int api_send_transmission_event(core *c, uint32_t message_id, uint32_t transmission_id, int status, int8_t power);

typedef struct fscan_sample {
    float rssi;
    int32_t frequency_offset;
    uint32_t microseconds;
} fscan_sample;

int api_send_scan_uplink(core *c, uint32_t receiver_id, uint32_t microseconds, uint32_t base_frequency,
                         uint32_t frequency_step, const Proto__Time__Time *start_time, size_t count,
                         const fscan_sample *samples);
Proto__Downlink__Container *api_receive_downlink_container(core *c);

/* The radio API time of a concentrator counter: its TAI time once the clock pairs the counter
 * with TAI, else its UTC time, else the system clock's second (a counter not yet paired with any
 * clock). to_tai and to_utc convert the counter into a timespec and return 0 on success; they
 * are tried in that order only as far as needed. -1 when even the system clock fails. */
template <typename ToTai, typename ToUtc>
int api_time_of_counter(Proto__Time__Time *time, ToTai to_tai, ToUtc to_utc)
{
    struct timespec t;
    proto__time__time__init(time);
    if (to_tai(&t) == 0) {
        time->format = PROTO__TIME__TIME__TIME_FORMAT__TAI_TIME;
    } else if (to_utc(&t) == 0) {
        time->format = PROTO__TIME__TIME__TIME_FORMAT__UNIX_TIME;
    } else {
        if (clock_get_system(&t) < 0)
            return -1;
        time->format = PROTO__TIME__TIME__TIME_FORMAT__UNIX_TIME;
        time->time = (int32_t)t.tv_sec;
        return 0;
    }
    time->time = (int32_t)t.tv_sec;
    time->has_microseconds = 1;
    time->microseconds = (uint32_t)(t.tv_nsec / 1000);
    return 0;
}

/* The transmission event of a downlink's result (api_send_transmission_status of each back-end):
 * a transmitted packet carries the power it was sent at when that is not the power asked for. */
void api_send_downlink_status(core *c, uint32_t message_id, uint32_t transmission_id, downlink_status code,
                              int power_asked, int power_used);

/* The concentrator counter of board 0 (the station's one time base) at a TAI or GPS time: 0;
 * -8 without PPS; -4 another format or more than a second of microseconds (logged); -7 a time
 * too far from now to be told apart from another modulo the counter's wrap (logged); -1 when the
 * clock core cannot convert it. The negated codes are the statuses of the refusal's event. */
int api_time_to_counter(core *c, const Proto__Time__AccurateContinuousTime *time, uint32_t *counter);

/* Answers one packed control request; the reply is always built (FAILED when
 * anything goes wrong) so that the REP socket never stalls. The caller frees
 * *reply with free(). Returns true when the daemon must stop after answering. */
bool api_handle_request(core *c, const uint8_t *request, size_t size, uint8_t **reply, size_t *reply_size);

#endif
