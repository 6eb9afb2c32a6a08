/*
 * Runs the daemon's ZeroMQ interface: it publishes uplink containers, receives downlink containers
 * and answers remote calls. The life cycle is api_init, api_start, api_stop, api_join, api_free,
 * in that order. Sending and receiving threads share the sockets under one mutex per socket, and a
 * closed socket is a null pointer. A control request goes from api_control_thread to
 * api_handle_request, which finds the handler by name, lets it fill a payload and packs the reply.
 * A handler can ask for the daemon to stop, which happens after the reply is sent.
 */
#include "api.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "api_calls.h"
#include "clock.h"
#include "config.h"
#include "daemon.h"
#include "downlink.h"
#include "fscan.h"
#include "hexdump.h"
#include "timespec.h"

#include "protos/control-beacon.pb-c.h"
#include "protos/control-channel.pb-c.h"
#include "protos/control-cw.pb-c.h"
#include "protos/control-freqrange.pb-c.h"
#include "protos/control-lbt.pb-c.h"
#include "protos/control-rpc.pb-c.h"
#include "protos/control-scan.pb-c.h"
#include "protos/control-statistic.pb-c.h"
#include "protos/control-verbosity.pb-c.h"
#include "protos/control-version.pb-c.h"

// Ten counters are reported each time, and up to eight more depend on what is known: temperature,
// three position values, lost pulse and three versions. Adding a statistic means raising this
// number, or get_statistics fails once all the optional ones are present.
#define API_STATISTICS_MAX 18

// Indexed by api_socket_kind, in the same order as the tables in api_start: uplink, downlink,
// control.
static const char *const api_socket_names[API_SOCKET_COUNT] = {"uplink", "downlink", "control"};

// Returns null on failure with everything released again. The zeroed allocation leaves the socket
// pointers null, so api_free also works on an API that was never started.
api *api_init(void)
{
    api *a = (api *)calloc(1, sizeof(*a));
    if (!a) {
        LOG(LOG_ERR, "Failed to allocate API: %s", strerror(errno));
        return NULL;
    }
    // calloc gives raw memory, so the atomic is constructed in place. api_free destroys it by hand
    // before it releases the memory.
    new (&a->running) std::atomic<bool>(false);
    for (int i = 0; i < API_SOCKET_COUNT; i++)
        pthread_mutex_init(&a->socket_mutex[i], NULL);
    pthread_mutex_init(&a->state_mutex, NULL);
    a->context = zmq_ctx_new();
    if (!a->context) {
        LOG(LOG_ERR, "Failed to create context: %s", zmq_strerror(errno));
        for (int i = 0; i < API_SOCKET_COUNT; i++)
            pthread_mutex_destroy(&a->socket_mutex[i]);
        pthread_mutex_destroy(&a->state_mutex);
        free(a);
        return NULL;
    }
    srand((unsigned)time(NULL));
    // The upper 12 bits are random and the lower 20 start at zero. A random 0x12345678 becomes
    // 0x12300000, which leaves room for 1048575 ids before the upper part changes.
    a->next_message_id = (uint32_t)rand() & 0xfff00000u;
    return a;
}

// The context is passed in by itself, so a socket can be made without the API struct. The caller
// owns the socket and has to close it before the context is terminated.
void *api_socket_new(void *context, int type)
{
    void *socket = zmq_socket(context, type);
    if (!socket) {
        LOG(LOG_ERR, "Failed to create socket: %s", zmq_strerror(errno));
        return NULL;
    }
    // With no linger time, closing a socket discards unsent messages, and terminating the context
    // does not wait for a slow or absent peer.
    int linger = 0;
    // The time-out makes a blocked receive return at intervals. This is what lets a receiving
    // thread release the socket mutex and notice a stop.
    int timeout = API_RECEIVE_TIMEOUT_MS;
    // ZeroMQ expects exactly an int64_t for this option, while the two above take an int.
    int64_t max_size = API_MAX_MESSAGE_SIZE;
    if (zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger)) < 0 ||
        zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout, sizeof(timeout)) < 0 ||
        zmq_setsockopt(socket, ZMQ_MAXMSGSIZE, &max_size, sizeof(max_size)) < 0) {
        LOG(LOG_ERR, "Failed to configure socket: %s", zmq_strerror(errno));
        zmq_close(socket);
        return NULL;
    }
    return socket;
}

// Taking each mutex waits for a thread that is still inside a call on that socket, which for a
// receive can last one time-out. Callers on the failure paths of api_start pass log as false,
// since the real error has been logged already.
static void api_close_sockets(api *a, bool log)
{
    for (int i = 0; i < API_SOCKET_COUNT; i++) {
        pthread_mutex_lock(&a->socket_mutex[i]);
        if (a->sockets[i] && zmq_close(a->sockets[i]) < 0 && log)
            LOG(LOG_ERR, "Failed to close %s socket: %s", api_socket_names[i], zmq_strerror(errno));
        // The null pointer tells the senders and receivers that the socket is gone, and it makes a
        // second call harmless.
        a->sockets[i] = NULL;
        pthread_mutex_unlock(&a->socket_mutex[i]);
    }
}

static void *api_control_thread(void *arg);

// Creates all sockets, binds all addresses, then starts the control thread. Any failure closes
// every socket again and returns -1. A return of 0 can also mean that a stop came first and
// nothing is running.
int api_start(core *c)
{
    api *a = c->api;
    static const int types[API_SOCKET_COUNT] = {ZMQ_PUB, ZMQ_PULL, ZMQ_REP};
    static const char *const create_errors[API_SOCKET_COUNT] = {
        "Failed to create uplink socket", "Failed to create downlink socket", "Failed to create control socket"};
    for (int i = 0; i < API_SOCKET_COUNT; i++) {
        a->sockets[i] = api_socket_new(a->context, types[i]);
        if (!a->sockets[i]) {
            LOG(LOG_ERR, "%s", create_errors[i]);
            api_close_sockets(a, false);
            return -1;
        }
    }
    // The control socket has its own limit. A request that passes it but exceeds
    // API_MAX_MESSAGE_SIZE gets a bad-request reply from api_handle_request, whereas one above
    // this limit is dropped by ZeroMQ and never answered.
    const int64_t request_max = API_REQUEST_RECEIVE_MAX;
    if (zmq_setsockopt(a->sockets[API_SOCKET_CONTROL], ZMQ_MAXMSGSIZE, &request_max, sizeof(request_max)) < 0) {
        LOG(LOG_ERR, "Failed to configure socket: %s", zmq_strerror(errno));
        LOG(LOG_ERR, "%s", create_errors[API_SOCKET_CONTROL]);
        api_close_sockets(a, false);
        return -1;
    }
    const string_vector *lists[API_SOCKET_COUNT] = {&c->config->api.uplink, &c->config->api.downlink,
                                                    &c->config->api.control};
    // A socket can be bound to several addresses, and one failed bind gives up the whole start. An
    // empty list leaves the socket open but unbound.
    for (int i = 0; i < API_SOCKET_COUNT; i++) {
        for (size_t k = 0; k < lists[i]->count; k++) {
            if (zmq_bind(a->sockets[i], lists[i]->items[k]) == 0)
                continue;
            if (i == API_SOCKET_UPLINK)
                LOG(LOG_ERR, "Failed to bind uplink socket %s: %s", lists[i]->items[k], zmq_strerror(errno));
            else if (i == API_SOCKET_DOWNLINK)
                LOG(LOG_ERR, "Failed to bind downlink socket: %s", zmq_strerror(errno));
            else
                LOG(LOG_ERR, "Failed to bind control socket: %s", zmq_strerror(errno));
            api_close_sockets(a, false);
            return -1;
        }
    }
    // Testing stopped and setting running happen in one hold of the lock. A concurrent api_stop
    // therefore either comes first and is seen here, or comes later and finds running true.
    pthread_mutex_lock(&a->state_mutex);
    if (a->stopped) {
        /* Stopped while starting: nothing to serve. */
        pthread_mutex_unlock(&a->state_mutex);
        api_close_sockets(a, false);
        return 0;
    }
    // Must be set before the thread exists, because the thread leaves its loop at once when it
    // finds running false.
    a->running = true;
    if (pthread_create(&a->thread, NULL, api_control_thread, c) != 0) {
        LOG(LOG_ERR, "Failed to start control thread");
        a->running = false;
        pthread_mutex_unlock(&a->state_mutex);
        api_close_sockets(a, false);
        return -1;
    }
    pthread_mutex_unlock(&a->state_mutex);
    a->thread_started = true;
    util_sleep_ms(API_START_WAIT_MS);
    return 0;
}

// Marks the API stopped, closes the sockets and then waits for threads between two socket calls.
// It does not wait for the control thread to end; that is the task of api_join.
void api_stop(core *c)
{
    if (!c || !c->api)
        return;
    api *a = c->api;
    struct timespec begun;
    // The clock starts before the sockets are closed, so time spent waiting for their mutexes
    // counts towards the stop wait.
    bool timed = clock_gettime(CLOCK_MONOTONIC, &begun) == 0;
    pthread_mutex_lock(&a->state_mutex);
    // Set even if the API is not running yet, so that an api_start still in progress gives up
    // instead of serving after the stop.
    a->stopped = true;
    /* Only the first of concurrent stops closes the sockets. */
    bool was_running = a->running.exchange(false);
    pthread_mutex_unlock(&a->state_mutex);
    if (!was_running)
        return;
    api_close_sockets(a, true);
    /* Closing waited only for the threads inside a socket call; a thread between two calls
     * (a back-end thread about to publish, a loop about to receive again) needs up to one more
     * receive time-out to see the stop. */
    struct timespec now;
    int64_t elapsed = API_STOP_WAIT_MS;
    if (timed && clock_gettime(CLOCK_MONOTONIC, &now) == 0)
        elapsed = util_timespec_diff_ms(&begun, &now);
    // Only the remainder is slept: if closing took 30 ms, the sleep is API_STOP_WAIT_MS minus 30.
    // Nothing is slept once the time is used up.
    if (elapsed >= 0 && elapsed < API_STOP_WAIT_MS)
        util_sleep_ms((uint32_t)(API_STOP_WAIT_MS - elapsed));
}

int api_join(core *c)
{
    // A thread that was never started, or has been joined already, counts as success, so the call
    // can be repeated. After a failed join the flag stays set.
    if (!c || !c->api || !c->api->thread_started)
        return 0;
    if (pthread_join(c->api->thread, NULL) != 0) {
        LOG(LOG_ERR, "Failed to join control thread");
        return -1;
    }
    c->api->thread_started = false;
    return 0;
}

// To be called when no thread uses the API any more, since the mutexes and the struct itself go
// away. Clearing c->api at the end makes a second call do nothing.
void api_free(core *c)
{
    if (!c || !c->api)
        return;
    api *a = c->api;
    // The sockets must be closed first: zmq_ctx_term blocks until every socket of the context is
    // closed, including those made elsewhere with api_socket_new.
    api_close_sockets(a, true);
    if (zmq_ctx_term(a->context) < 0)
        LOG(LOG_ERR, "Failed to terminate context: %s", zmq_strerror(errno));
    for (int i = 0; i < API_SOCKET_COUNT; i++)
        pthread_mutex_destroy(&a->socket_mutex[i]);
    pthread_mutex_destroy(&a->state_mutex);
    a->running.~atomic();
    free(a);
    c->api = NULL;
}

// Accepts a null core or one without an API, and answers 0 for both.
int api_is_running(core *c)
{
    return c && c->api && c->api->running ? 1 : 0;
}

// Blocks until a message arrives and returns 0, or returns -1 on a stop, a closed socket or an
// error. The caller initialises the message beforehand and closes it in either case.
int api_receive_message(core *c, zmq_msg_t *message, api_socket_kind kind)
{
    api *a = c->api;
    while (a->running) {
        pthread_mutex_lock(&a->socket_mutex[kind]);
        // Read again in each round and under the mutex, because api_close_sockets may have closed
        // the socket since the last time-out.
        void *socket = a->sockets[kind];
        if (!socket) {
            pthread_mutex_unlock(&a->socket_mutex[kind]);
            return -1;
        }
        int r = zmq_msg_recv(message, socket, 0);
        // errno is saved at once, as the unlock that follows may change it.
        int error = errno;
        pthread_mutex_unlock(&a->socket_mutex[kind]);
        if (r >= 0)
            return 0;
        // A time-out or a signal is no failure. Going round again releases the mutex for a moment,
        // which gives api_close_sockets its chance, and tests running.
        if (error == EAGAIN || error == EINTR)
            continue;
        // An error caused by the shutdown itself is returned without a log entry.
        if (error == ETERM || !a->running)
            return -1;
        LOG(LOG_ERR, "Failed to receive message: %s", zmq_strerror(error));
        return -1;
    }
    return -1;
}

// Sends a copy of the bytes, so the caller keeps its buffer. On failure errno holds the reason,
// which the caller needs for its own log message.
static int api_send_on(core *c, api_socket_kind kind, const uint8_t *data, size_t size, const char *label)
{
    api *a = c->api;
    zmq_msg_t message;
    if (zmq_msg_init_size(&message, size) < 0) {
        LOG(LOG_ERR, "Failed to initialize zmq message: %s", zmq_strerror(errno));
        return -1;
    }
    // An empty message may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size)
        memcpy(zmq_msg_data(&message), data, size);
    util_hex_dump(data, size, label, API_DUMP_WIDTH);
    pthread_mutex_lock(&a->socket_mutex[kind]);
    int r = a->sockets[kind] ? zmq_msg_send(&message, a->sockets[kind], 0) : -1;
    // A closed socket sets no errno of its own, so ENOTSOCK stands in for it.
    int error = a->sockets[kind] ? errno : ENOTSOCK;
    pthread_mutex_unlock(&a->socket_mutex[kind]);
    if (r < 0) {
        // ZeroMQ takes over the message only when the send succeeds; after a failure it still has
        // to be closed here. Closing may change errno, hence the saved value is put back
        // afterwards.
        zmq_msg_close(&message);
        errno = error;
        return -1;
    }
    return 0;
}

// All uplinks, events and scans go out through here. The container is packed before the return, so
// callers may build it from local structs. Its first byte is the key of the member that is set,
// which is what subscribers filter on.
int api_send_uplink_container(core *c, const Proto__Uplink__Container *container)
{
    size_t size = proto__uplink__container__get_packed_size(container);
    zmq_msg_t message;
    if (zmq_msg_init_size(&message, size) < 0) {
        LOG(LOG_ERR, "Failed to initialize zmq message: %s", zmq_strerror(errno));
        return -1;
    }
    // Packs straight into the ZeroMQ buffer, which was sized by the call above, so no second copy
    // of the message is needed.
    proto__uplink__container__pack(container, (uint8_t *)zmq_msg_data(&message));
    util_hex_dump(zmq_msg_data(&message), size, "api.send", API_DUMP_WIDTH);
    api *a = c->api;
    // A ZeroMQ socket must not be used by two threads at once, and uplinks may come from several.
    pthread_mutex_lock(&a->socket_mutex[API_SOCKET_UPLINK]);
    void *socket = a->sockets[API_SOCKET_UPLINK];
    int r = socket ? zmq_msg_send(&message, socket, 0) : -1;
    int error = socket ? errno : ENOTSOCK;
    pthread_mutex_unlock(&a->socket_mutex[API_SOCKET_UPLINK]);
    if (r < 0) {
        zmq_msg_close(&message);
        // During a stop the socket may already be closed. The send then still returns -1, but this
        // is not worth an error in the log.
        if (a->running)
            LOG(LOG_ERR, "Failed to send uplink message: %s", zmq_strerror(error));
        return -1;
    }
    return 0;
}

// The uplink is only borrowed for the call. messages_case has to name the member that is set, as
// the packer goes by the case and not by the pointer.
int api_send_lora_uplink(core *c, Proto__Lora__Uplink *uplink)
{
    Proto__Uplink__Container container = PROTO__UPLINK__CONTAINER__INIT;
    container.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_LORA;
    container.lora = uplink;
    return api_send_uplink_container(c, &container);
}

int api_send_gfsk_uplink(core *c, Proto__Gfsk__Uplink *uplink)
{
    Proto__Uplink__Container container = PROTO__UPLINK__CONTAINER__INIT;
    container.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_GFSK;
    container.gfsk = uplink;
    return api_send_uplink_container(c, &container);
}

// The system event is wrapped twice, in an event and in the container, each with its own case. The
// number is packed unchecked, and a receiver with the class binding fails to parse the whole
// container when it is not a defined event.
int api_send_system_event(core *c, int event)
{
    Proto__Event__System system = PROTO__EVENT__SYSTEM__INIT;
    system.event = (Proto__Event__System__Event)event;
    Proto__Event__Uplink uplink = PROTO__EVENT__UPLINK__INIT;
    uplink.events_case = PROTO__EVENT__UPLINK__EVENTS_SYSTEM;
    uplink.system = &system;
    Proto__Uplink__Container container = PROTO__UPLINK__CONTAINER__INIT;
    container.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_EVENT;
    container.event = &uplink;
    return api_send_uplink_container(c, &container);
}

int api_send_transmission_event(core *c, uint32_t message_id, uint32_t transmission_id, int status, int8_t power)
{
    Proto__Event__Transmission transmission = PROTO__EVENT__TRANSMISSION__INIT;
    transmission.message_id = message_id;
    transmission.transmission_id = transmission_id;
    transmission.status = (Proto__Event__Transmission__Status)status;
    // The power is optional on the wire. It is sent only for a completed transmission and only
    // when the caller has a value; any other event leaves the field out instead of reporting 0
    // dBm.
    if (status == PROTO__EVENT__TRANSMISSION__STATUS__TRANSMITTED && power != API_NO_POWER) {
        transmission.has_power = 1;
        transmission.power = (float)power;
    }
    Proto__Event__Uplink uplink = PROTO__EVENT__UPLINK__INIT;
    uplink.events_case = PROTO__EVENT__UPLINK__EVENTS_TRANSMISSION;
    uplink.transmission = &transmission;
    Proto__Uplink__Container container = PROTO__UPLINK__CONTAINER__INIT;
    container.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_EVENT;
    container.event = &uplink;
    return api_send_uplink_container(c, &container);
}

// Publishes one scan with count samples. A count of 0 is allowed: the samples are then not touched
// and the scan goes out without any.
int api_send_scan_uplink(core *c, uint32_t receiver_id, uint32_t microseconds, uint32_t base_frequency,
                         uint32_t frequency_step, const Proto__Time__Time *start_time, size_t count,
                         const fscan_sample *samples)
{
    Proto__Scan__Uplink scan = PROTO__SCAN__UPLINK__INIT;
    scan.receiver_id = receiver_id;
    scan.microseconds = microseconds;
    scan.base_frequency = base_frequency;
    scan.has_frequency_step = 1;
    scan.frequency_step = frequency_step;
    Proto__Time__Time time = PROTO__TIME__TIME__INIT;
    if (start_time) {
        // protobuf-c wants a pointer to a non-const struct, so the caller's const time is copied
        // to a local first.
        time = *start_time;
        scan.start_time = &time;
    }
    Proto__Scan__Uplink__SingleScan *singles = NULL;
    Proto__Scan__Uplink__SingleScan **pointers = NULL;
    if (count) {
        // protobuf-c describes a repeated message as an array of pointers. The samples sit in one
        // block and the second array points into it, so two calls to free release everything.
        singles = (Proto__Scan__Uplink__SingleScan *)calloc(count, sizeof(*singles));
        pointers = (Proto__Scan__Uplink__SingleScan **)calloc(count, sizeof(*pointers));
        if (!singles || !pointers) {
            LOG(LOG_ERR, "Failed to allocate memory: %s", strerror(errno));
            free(pointers);
            free(singles);
            return -1;
        }
        for (size_t i = 0; i < count; i++) {
            // Zeroed memory is not a valid message: the init call also stores the descriptor that
            // the packer depends on.
            proto__scan__uplink__single_scan__init(&singles[i]);
            singles[i].rssi = samples[i].rssi;
            singles[i].has_frequency_offset = 1;
            singles[i].frequency_offset = samples[i].frequency_offset;
            singles[i].has_microseconds = 1;
            singles[i].microseconds = samples[i].microseconds;
            pointers[i] = &singles[i];
        }
    }
    scan.n_scans = count;
    scan.scans = pointers;
    Proto__Uplink__Container container = PROTO__UPLINK__CONTAINER__INIT;
    container.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_SCAN;
    container.scan = &scan;
    int r = api_send_uplink_container(c, &container);
    free(pointers);
    free(singles);
    return r;
}

// Returns a container that the caller frees with proto__downlink__container__free_unpacked and a
// null allocator. Null means a stop or receive error, but also a single message that did not
// parse, so a receive loop should not end on null alone.
Proto__Downlink__Container *api_receive_downlink_container(core *c)
{
    zmq_msg_t message;
    if (zmq_msg_init(&message) < 0) {
        LOG(LOG_ERR, "Failed to initialize zmq message: %s", zmq_strerror(errno));
        return NULL;
    }
    if (api_receive_message(c, &message, API_SOCKET_DOWNLINK) < 0) {
        zmq_msg_close(&message);
        return NULL;
    }
    util_hex_dump(zmq_msg_data(&message), zmq_msg_size(&message), "api.recv", API_DUMP_WIDTH);
    Proto__Downlink__Container *container =
        proto__downlink__container__unpack(NULL, zmq_msg_size(&message), (const uint8_t *)zmq_msg_data(&message));
    // Unpacking copies the strings and bytes it needs, so the received message can be closed
    // before the container is used.
    zmq_msg_close(&message);
    if (!container)
        LOG(LOG_ERR, "Failed to de-serialize downlink message");
    return container;
}

/* ---- remote calls ---- */

static bool api_pack_payload(const ProtobufCMessage *message, api_payload *out)
{
    size_t size = protobuf_c_message_get_packed_size(message);
    // malloc(0) may return null, which would look like a lack of memory, so at least one byte is
    // requested.
    uint8_t *data = (uint8_t *)malloc(size ? size : 1);
    if (!data) {
        LOG(LOG_ERR, "Failed to allocate memory: %s", strerror(errno));
        return false;
    }
    protobuf_c_message_pack(message, data);
    // From here on the buffer belongs to the payload, and api_handle_request frees it after the
    // reply is packed.
    out->data = data;
    out->size = size;
    /* An answer that packs to nothing (a scan status without receivers) is no payload: the
     * status goes out alone. */
    out->present = size > 0;
    return true;
}

// Like the other handlers, it returns a reply status and leaves the payload alone if there is
// nothing to send. Handlers must free the request they unpack, but not the bytes they are given.
static int api_call_set_verbosity(core *, const ProtobufCBinaryData *in, api_payload *, bool *)
{
    Proto__Verbosity__Request *request = proto__verbosity__request__unpack(NULL, in->len, in->data);
    if (!request) {
        LOG(LOG_ERR, "Failed to de-serialize verbosity message");
        return API_REPLY_BAD_REQUEST;
    }
    /* Any int32 may come: levels above debug count as debug, a negative one is no level. */
    int32_t level = api_wire_enum(request->level);
    proto__verbosity__request__free_unpacked(request, NULL);
    if (level < 0) {
        LOG(LOG_ERR, "Invalid verbosity level %d", (int)level);
        return API_REPLY_BAD_REQUEST;
    }
    util_set_log_level((unsigned)level);
    return API_REPLY_OK;
}

static int api_call_get_version(core *, const ProtobufCBinaryData *, api_payload *out, bool *)
{
    Proto__Version__Reply reply = PROTO__VERSION__REPLY__INIT;
    // The message field is a plain char pointer, so the text sits in a local array. That is enough
    // because it is packed before the function returns.
    char text[] = RADIOD_VERSION_TEXT;
    reply.version = text;
    return api_pack_payload(&reply.base, out) ? API_REPLY_OK : API_REPLY_FAILED;
}

// The list filled by fscan_get_status is freed here, on success and on failure alike.
static int api_call_scan_status(core *c, const ProtobufCBinaryData *, api_payload *out, bool *)
{
    uint32_t count = 0;
    fscan_receiver_status *list = NULL;
    if (fscan_get_status(c, &count, &list) < 0)
        return API_REPLY_FAILED;
    Proto__Scan__StatusReply reply = PROTO__SCAN__STATUS_REPLY__INIT;
    Proto__Scan__StatusReply__Receiver *receivers =
        (Proto__Scan__StatusReply__Receiver *)calloc(count ? count : 1, sizeof(*receivers));
    Proto__Scan__StatusReply__Receiver **pointers =
        (Proto__Scan__StatusReply__Receiver **)calloc(count ? count : 1, sizeof(*pointers));
    // Starts as failed and changes only once the reply is packed, so both branches can share the
    // clean-up below.
    int status = API_REPLY_FAILED;
    if (!receivers || !pointers) {
        LOG(LOG_ERR, "Failed to allocate reply: %s", strerror(errno));
    } else {
        for (uint32_t i = 0; i < count; i++) {
            proto__scan__status_reply__receiver__init(&receivers[i]);
            receivers[i].id = list[i].id;
            receivers[i].busy = list[i].busy;
            // The reply takes an array of pointers, and these point into the single block of
            // receivers.
            pointers[i] = &receivers[i];
        }
        reply.n_receivers = count;
        reply.receivers = pointers;
        status = api_pack_payload(&reply.base, out) ? API_REPLY_OK : API_REPLY_FAILED;
    }
    free(pointers);
    free(receivers);
    free(list);
    return status;
}

// Bytes that do not unpack are a bad request, while a scan that cannot be started is a failure. A
// client can tell the two apart by the status.
static int api_call_scan_start(core *c, const ProtobufCBinaryData *in, api_payload *, bool *)
{
    Proto__Scan__StartRequest *request = proto__scan__start_request__unpack(NULL, in->len, in->data);
    if (!request) {
        LOG(LOG_ERR, "Failed to de-serialize scan start message");
        return API_REPLY_BAD_REQUEST;
    }
    // has_samples goes along with the value, so that a missing sample count can be told from a
    // count of 0. The frequency array belongs to the request and is valid only until the request
    // is freed.
    int r = fscan_start_scan(c, request->receiver_id, request->n_frequencies, request->frequencies,
                             request->has_samples, request->samples);
    proto__scan__start_request__free_unpacked(request, NULL);
    return r < 0 ? API_REPLY_FAILED : API_REPLY_OK;
}

static int api_call_scan_stop(core *c, const ProtobufCBinaryData *in, api_payload *, bool *)
{
    Proto__Scan__StopRequest *request = proto__scan__stop_request__unpack(NULL, in->len, in->data);
    if (!request) {
        LOG(LOG_ERR, "Failed to de-serialize scan stop message");
        return API_REPLY_BAD_REQUEST;
    }
    int r = fscan_stop_scan(c, request->receiver_id);
    proto__scan__stop_request__free_unpacked(request, NULL);
    return r < 0 ? API_REPLY_FAILED : API_REPLY_OK;
}

// CORE_NOT_IMPLEMENTED is tested first, since any other negative result counts as a plain failure.
static int api_cw_status_of(int r)
{
    if (r == CORE_NOT_IMPLEMENTED)
        return API_REPLY_NOT_IMPLEMENTED;
    return r < 0 ? API_REPLY_FAILED : API_REPLY_OK;
}

static int api_call_cw_start(core *, const ProtobufCBinaryData *in, api_payload *, bool *)
{
    Proto__Cw__StartRequest *request = proto__cw__start_request__unpack(NULL, in->len, in->data);
    if (!request) {
        LOG(LOG_ERR, "Failed to de-serialize cw start message");
        return API_REPLY_BAD_REQUEST;
    }
    int r = core_cw_start(request->frequency, request->power);
    proto__cw__start_request__free_unpacked(request, NULL);
    return api_cw_status_of(r);
}

static int api_call_cw_stop(core *, const ProtobufCBinaryData *, api_payload *, bool *)
{
    return api_cw_status_of(core_cw_stop());
}

static int api_call_cw_status(core *, const ProtobufCBinaryData *, api_payload *out, bool *)
{
    int r = core_cw_status();
    // One number carries two things: below zero it is an error, zero means idle and anything above
    // means busy.
    if (r < 0)
        return api_cw_status_of(r);
    Proto__Cw__StatusReply reply = PROTO__CW__STATUS_REPLY__INIT;
    reply.busy = r != 0;
    return api_pack_payload(&reply.base, out) ? API_REPLY_OK : API_REPLY_FAILED;
}

// The pointers refer to entries of the same struct, so a filled one must not be copied or moved
// before the reply is packed.
typedef struct api_statistics {
    Proto__Statistic__Reply__Statistic entries[API_STATISTICS_MAX];
    Proto__Statistic__Reply__Statistic *pointers[API_STATISTICS_MAX];
    size_t count;
} api_statistics;

// Returns an entry without a value; the caller sets the case and the matching member. Returns null
// when the table is full.
static Proto__Statistic__Reply__Statistic *api_statistic_add(api_statistics *s, const char *name)
{
    if (s->count >= API_STATISTICS_MAX) {
        LOG(LOG_ERR, "Failed to add %s statistic", name);
        return NULL;
    }
    Proto__Statistic__Reply__Statistic *e = &s->entries[s->count];
    proto__statistic__reply__statistic__init(e);
    // The name is not copied and has to live until the reply is packed, which string literals do.
    // The cast only satisfies the field type, as packing does not write to it.
    e->name = (char *)name;
    s->pointers[s->count] = e;
    s->count++;
    return e;
}

// The macro returns from the surrounding function when the table is full, so it fits only in
// handlers that return a reply status. The do-while form makes it a single statement, which the if
// lines without braces below rely on.
#define API_STAT_UINT(s, name, value)                                                          \
    do {                                                                                       \
        Proto__Statistic__Reply__Statistic *e_ = api_statistic_add((s), (name));              \
        if (!e_)                                                                               \
            return API_REPLY_FAILED;                                                           \
        e_->statistics_case = PROTO__STATISTIC__REPLY__STATISTIC__STATISTICS_UNSIGNED_INT;    \
        e_->unsigned_int = (value);                                                            \
    } while (0)

static int api_call_get_statistics(core *c, const ProtobufCBinaryData *, api_payload *out, bool *)
{
    api_statistics s;
    // Only the count is initialised. Each entry is set up by api_statistic_add when it is taken,
    // and the unused ones are never read.
    s.count = 0;
    statistic *st = c->statistic;
    API_STAT_UINT(&s, "uplink_received", st->uplink_received);
    API_STAT_UINT(&s, "uplink_invalid", st->uplink_invalid);
    API_STAT_UINT(&s, "uplink_valid", st->uplink_valid);
    API_STAT_UINT(&s, "uplink_bytes_received", st->uplink_bytes_received);
    API_STAT_UINT(&s, "downlink_requested", st->downlink_requested);
    API_STAT_UINT(&s, "downlink_scheduled", st->downlink_scheduled);
    API_STAT_UINT(&s, "downlink_transmitted", st->downlink_transmitted);
    API_STAT_UINT(&s, "downlink_bytes_transmitted", st->downlink_bytes_transmitted);
    API_STAT_UINT(&s, "downlink_too_late", st->downlink_too_late);
    API_STAT_UINT(&s, "beacon_dropped", st->beacon_dropped);
    Proto__Statistic__Reply__Statistic *e;
    // A value that is not known is left out of the reply, so a client must not expect a fixed list
    // or take a missing name for zero.
    if (st->has_radio_temperature) {
        if (!(e = api_statistic_add(&s, "radio_temperature")))
            return API_REPLY_FAILED;
        e->statistics_case = PROTO__STATISTIC__REPLY__STATISTIC__STATISTICS_FLOAT;
        e->float_ = st->radio_temperature;
    }
    if (st->has_gps_position) {
        if (!(e = api_statistic_add(&s, "gps_latitude")))
            return API_REPLY_FAILED;
        // Latitude and longitude are sent as floats but altitude as a signed integer, so the case
        // differs within the three position values.
        e->statistics_case = PROTO__STATISTIC__REPLY__STATISTIC__STATISTICS_FLOAT;
        e->float_ = st->gps_latitude;
        if (!(e = api_statistic_add(&s, "gps_longitude")))
            return API_REPLY_FAILED;
        e->statistics_case = PROTO__STATISTIC__REPLY__STATISTIC__STATISTICS_FLOAT;
        e->float_ = st->gps_longitude;
        if (!(e = api_statistic_add(&s, "gps_altitude")))
            return API_REPLY_FAILED;
        e->statistics_case = PROTO__STATISTIC__REPLY__STATISTIC__STATISTICS_SIGNED_INT;
        e->signed_int = st->gps_altitude;
    }
    if (st->has_gps_lost_pulse)
        API_STAT_UINT(&s, "gps_lost_pulse", st->gps_lost_pulse);
    // This call is given the statistic struct, so it has to come before the version fields are
    // tested.
    core_get_versions(st);
    if (st->has_version_fpga)
        API_STAT_UINT(&s, "version_fpga", st->version_fpga);
    if (st->has_version_dsp)
        API_STAT_UINT(&s, "version_dsp", st->version_dsp);
    // Declared outside the if block because the entry points to it until the reply is packed at
    // the end.
    char hal[sizeof(st->version_hal)];
    if (st->has_version_hal) {
        memcpy(hal, st->version_hal, sizeof(hal));
        // The copy is always terminated, even if the source fills its whole array; the last
        // character is then lost.
        hal[sizeof(hal) - 1] = '\0';
        if (!(e = api_statistic_add(&s, "version_hal")))
            return API_REPLY_FAILED;
        e->statistics_case = PROTO__STATISTIC__REPLY__STATISTIC__STATISTICS_STRING;
        e->string = hal;
    }
    Proto__Statistic__Reply reply = PROTO__STATISTIC__REPLY__INIT;
    reply.n_statistics = s.count;
    reply.statistics = s.pointers;
    Proto__Time__Time time = PROTO__TIME__TIME__INIT;
    struct timespec now;
    // TAI time is preferred, with the system's Unix time as the fallback. When neither clock can
    // be read, reply.time stays null and the statistics go out without a time.
    if (clock_get_atomic(c->clock->tai_offset, &now) == 0) {
        time.format = PROTO__TIME__TIME__TIME_FORMAT__TAI_TIME;
        reply.time = &time;
    } else if (clock_get_system(&now) == 0) {
        time.format = PROTO__TIME__TIME__TIME_FORMAT__UNIX_TIME;
        reply.time = &time;
    }
    if (reply.time) {
        time.time = (int32_t)now.tv_sec;
        time.has_microseconds = 1;
        // Nanoseconds are cut to whole microseconds: 123456789 becomes 123456.
        time.microseconds = (uint32_t)(now.tv_nsec / 1000);
    }
    return api_pack_payload(&reply.base, out) ? API_REPLY_OK : API_REPLY_FAILED;
}

static int api_call_set_beacons(core *c, const ProtobufCBinaryData *in, api_payload *, bool *)
{
    Proto__Beacon__Request *request = proto__beacon__request__unpack(NULL, in->len, in->data);
    if (!request) {
        LOG(LOG_ERR, "Failed to de-serialize beacon message");
        return API_REPLY_BAD_REQUEST;
    }
    beacon_config beacon;
    // Fields that the request leaves out stay zero, with their has flags false.
    memset(&beacon, 0, sizeof(beacon));
    beacon.enable = request->beacon_enable;
    beacon.frequency = request->beacon_freq_hz;
    beacon.frequencies = request->beacon_freq_nb;
    beacon.frequency_step = request->beacon_freq_step;
    beacon.spreading_factor = request->beacon_sf;
    beacon.has_bandwidth = request->has_beacon_bw_hz;
    beacon.bandwidth = request->beacon_bw_hz;
    beacon.has_period = request->has_beacon_period;
    beacon.period = request->beacon_period;
    beacon.has_power = request->has_beacon_power;
    uint32_t power = request->beacon_power;
    size_t coordinates = request->n_beacon_coordinates;
    // The loop stops at the size of the array, whatever number of coordinates was sent. The number
    // sent, not the shortened one, goes to config_check_beacon further down, so surplus
    // coordinates are not hidden from the check.
    for (size_t i = 0; i < coordinates && i < BEACON_COORDINATES_MAX; i++) {
        beacon.coordinates[i].latitude = request->beacon_coordinates[i]->latitude;
        beacon.coordinates[i].longitude = request->beacon_coordinates[i]->longitude;
    }
    beacon.coordinate_count = coordinates < BEACON_COORDINATES_MAX ? (uint32_t)coordinates : BEACON_COORDINATES_MAX;
    beacon.has_netid = request->has_beacon_netid;
    // Without a network id in the request the value is set to 0, not to whatever default the
    // message holds.
    beacon.netid = request->has_beacon_netid ? request->beacon_netid : 0;
    // Everything needed has been copied into beacon or local variables by now, so the request is
    // not used after this line.
    proto__beacon__request__free_unpacked(request, NULL);

    /* The wire carries the power unsigned: 4294967295 is that number of dBm, not -1, and is refused
     * as a file's would be (disabling beacons stores no power). */
    bool valid = config_check_beacon(&beacon, coordinates);
    if (beacon.enable && beacon.has_power) {
        if (config_beacon_power_valid((double)power)) {
            // The cast to eight bits comes only after the check on the full number. Cast first,
            // 4294967295 would turn into -1 and look like an ordinary power.
            beacon.power = (int8_t)power;
        } else {
            LOG(LOG_ERR, "Invalid beacon power: %u", power);
            valid = false;
        }
    }
    // The configuration is touched only when all checks have passed. Refused values are answered
    // as failed, while bad request is kept for bytes that do not unpack.
    if (!valid || config_update_beacons(c, beacon) != 0) {
        LOG(LOG_ERR, "Unable to apply beacon configuration to platform");
        return API_REPLY_FAILED;
    }
    return API_REPLY_OK;
}

static int api_call_apply_configuration(core *c, const ProtobufCBinaryData *, api_payload *, bool *stop)
{
    int status;
    /* The commit and the decision to stop in one hold of the lock, as at a window's end. */
    std::lock_guard<std::recursive_mutex> lock(config_mutex());
    config_close_window(c);
    // The lock is recursive, so the functions called under it may take it again on this thread.
    if (config_apply_if_changed(c) < 0) {
        LOG(LOG_ERR, "Unable to apply configuration");
        status = API_REPLY_FAILED;
    } else {
        status = API_REPLY_OK;
        // A changed configuration ends the daemon instead of being applied while it runs. The flag
        // travels back through api_handle_request, so the client receives its OK first.
        if (c->config_changed)
            *stop = true;
        else
            LOG(LOG_INFO, "Configuration not updated. Continuing..");
    }
    return status;
}

// Drops the changes collected so far and always answers OK, also when there was nothing to abort.
static int api_call_abort_configuration(core *c, const ProtobufCBinaryData *, api_payload *, bool *)
{
    config_close_window(c);
    LOG(LOG_INFO, "Aborting configuration...");
    config_reset_clone(c);
    return API_REPLY_OK;
}

/* One remote call: its service name and its handler. */
typedef struct api_call {
    // Compared with strcmp, so the name in the request must match exactly, including its case.
    const char *service;
    api_call_handler *handler;
} api_call;

// A new call needs only a row here and a handler. A name without a row is answered as not
// implemented.
static const api_call api_calls[] = {
    {"set_verbosity", api_call_set_verbosity},
    {"get_version", api_call_get_version},
    {"scan_status", api_call_scan_status},
    {"scan_start", api_call_scan_start},
    {"scan_stop", api_call_scan_stop},
    {"cw_start", api_call_cw_start},
    {"cw_stop", api_call_cw_stop},
    {"cw_status", api_call_cw_status},
    {"get_statistics", api_call_get_statistics},
    {"set_channels", api_call_set_channels},
    {"set_freqranges", api_call_set_freqranges},
    {"set_beacons", api_call_set_beacons},
    {"set_lbt", api_call_set_lbt},
    {"apply_configuration", api_call_apply_configuration},
    {"abort_configuration", api_call_abort_configuration},
};

// Allocates the reply for the caller and copies the payload into it, so the payload can be freed
// afterwards. When memory is short it returns false and leaves both outputs untouched.
static bool api_pack_reply(int status, const api_payload *payload, uint8_t **reply, size_t *reply_size)
{
    Proto__Control__Reply r = PROTO__CONTROL__REPLY__INIT;
    r.status = (Proto__Control__Reply__Status)status;
    // Without a payload the field is left out altogether, so a client can tell no answer data from
    // empty data.
    if (payload && payload->present) {
        r.has_protobuf = 1;
        r.protobuf.data = payload->data;
        r.protobuf.len = payload->size;
    }
    size_t size = proto__control__reply__get_packed_size(&r);
    uint8_t *data = (uint8_t *)malloc(size ? size : 1);
    if (!data)
        return false;
    proto__control__reply__pack(&r, data);
    *reply = data;
    *reply_size = size;
    return true;
}

// Returns true when the daemon should stop after the reply. The caller frees *reply, which is null
// with a size of 0 if not even the short reply could be allocated.
bool api_handle_request(core *c, const uint8_t *data, size_t size, uint8_t **reply, size_t *reply_size)
{
    // A complete reply written by hand: 0x08 is the key of field 1 as a number, followed by the
    // status. It needs no packing, and a status this small fits in one byte.
    static const uint8_t failed_reply[] = {0x08, PROTO__CONTROL__REPLY__STATUS__FAILED};
    api_payload payload = {NULL, 0, false};
    // Stands unless a handler is found, so an unknown service name ends up as not implemented.
    int status = API_REPLY_NOT_IMPLEMENTED;
    bool stop = false;
    Proto__Control__Request *request = NULL;
    if (size > API_MAX_MESSAGE_SIZE) {
        LOG(LOG_ERR, "Request too large: %zu bytes", size);
        status = API_REPLY_BAD_REQUEST;
    } else {
        util_hex_dump(data, size, "api.req", API_DUMP_WIDTH);
        request = proto__control__request__unpack(NULL, size, data);
        if (!request) {
            LOG(LOG_ERR, "Failed to de-serialize control message");
            status = API_REPLY_BAD_REQUEST;
        }
    }
    if (request) {
        // A request without a payload is passed on as zero bytes, so a handler can read in->len
        // without testing for null.
        static const ProtobufCBinaryData empty = {0, NULL};
        const ProtobufCBinaryData *in = request->has_protobuf ? &request->protobuf : &empty;
        const char *service = request->service ? request->service : "";
        for (const api_call &call : api_calls) {
            if (strcmp(service, call.service) == 0) {
                status = call.handler(c, in, &payload, &stop);
                break;
            }
        }
        // The handler's input and the service name point into the request, so it is freed only
        // after the loop.
        proto__control__request__free_unpacked(request, NULL);
    }
    // A payload is sent only with an OK status. Whatever a handler stored before it failed is
    // dropped and freed below.
    if (!api_pack_reply(status, status == API_REPLY_OK ? &payload : NULL, reply, reply_size)) {
        /* The answer must go out even when memory is short. */
        *reply = (uint8_t *)malloc(sizeof(failed_reply));
        if (*reply) {
            memcpy(*reply, failed_reply, sizeof(failed_reply));
            *reply_size = sizeof(failed_reply);
        } else {
            *reply_size = 0;
        }
    }
    free(payload.data);
    return stop;
}

// Serves one request at a time until running turns false. The reply socket demands a strict
// alternation of receive and send, so every request received here has to be answered before the
// next one can be read.
static void *api_control_thread(void *arg)
{
    core *c = (core *)arg;
    api *a = c->api;
    // The last resort when no reply could be allocated. It is static, so sending it does not
    // depend on this thread getting a buffer for it.
    static const uint8_t failed_reply[] = {0x08, PROTO__CONTROL__REPLY__STATUS__FAILED};
    while (a->running) {
        zmq_msg_t message;
        if (zmq_msg_init(&message) < 0) {
            LOG(LOG_ERR, "Failed to initialize zmq message: %s", zmq_strerror(errno));
            // Without this pause the loop would spin at full speed as long as the message cannot
            // be initialised.
            util_sleep_ms(API_RECEIVE_TIMEOUT_MS);
            continue;
        }
        if (api_receive_message(c, &message, API_SOCKET_CONTROL) < 0) {
            zmq_msg_close(&message);
            // A receive that ended because of a stop is not an error. In any other case the loop
            // tries again.
            if (a->running)
                LOG(LOG_ERR, "Failed to receive RPC request");
            continue;
        }
        uint8_t *reply = NULL;
        size_t reply_size = 0;
        bool stop = api_handle_request(c, (const uint8_t *)zmq_msg_data(&message), zmq_msg_size(&message), &reply,
                                       &reply_size);
        // The request data lies inside the message, so it stays open until the request has been
        // handled.
        zmq_msg_close(&message);
        const uint8_t *out = reply ? reply : failed_reply;
        size_t out_size = reply ? reply_size : sizeof(failed_reply);
        if (api_send_on(c, API_SOCKET_CONTROL, out, out_size, "api.rep") < 0 && a->running) {
            LOG(LOG_ERR, "Failed to send control message: %s", zmq_strerror(errno));
            LOG(LOG_ERR, "Failed to send RPC reply");
        }
        free(reply);
        // Stopping after the send hands the reply to ZeroMQ before the shutdown closes the socket.
        if (stop)
            daemon_stop();
    }
    return NULL;
}

uint32_t api_next_message_id(core *c)
{
    // The counter is raised first and then given out: after a start value of 0x12300000 the first
    // id is 0x12300001.
    return ++c->api->next_message_id;
}

#define API_MICROSECONDS_PER_SECOND 1000000u
/* A quarter of the counter's range (17.9 minutes): farther than the just-in-time queue ever looks
 * ahead, and near enough that a counter reference taken within it converts the time uniquely. */
#define API_TIME_RANGE_US ((int64_t)1 << 30)

void api_send_downlink_status(core *c, uint32_t message_id, uint32_t transmission_id, downlink_status code,
                              int power_asked, int power_used)
{
    int8_t power = API_NO_POWER;
    // The power is reported only if it differs from the one asked for: asked 27 and sent with 25
    // reports 25, while equal values report none. A client reads a missing power as sent as asked.
    if (code == DOWNLINK_TRANSMITTED && power_used != power_asked)
        power = (int8_t)power_used;
    api_send_transmission_event(c, message_id, transmission_id, api_transmission_status_of(code), power);
}

// Converts a TAI or GPS time to the 32-bit microsecond counter. Returns 0 on success, or a negated
// API_TX_STATUS number that tells the caller why the downlink is refused.
int api_time_to_counter(core *c, const Proto__Time__AccurateContinuousTime *time, uint32_t *counter)
{
    // Without the pulse per second there is no link between absolute time and the counter, so the
    // request fails before its time is looked at.
    if (!clock_pps_enabled(c))
        return -API_TX_STATUS_GPS_UNLOCKED;
    // protobuf-c stores undefined enum numbers as they are, so the format is tested against both
    // known values and never assumed to be one of them.
    const int32_t format = api_wire_enum(time->format);
    const bool gps = format == PROTO__TIME__ACCURATE_CONTINUOUS_TIME__CONTINUOUS_TIME_FORMAT__GPS_TIME;
    if (!gps && format != PROTO__TIME__ACCURATE_CONTINUOUS_TIME__CONTINUOUS_TIME_FORMAT__TAI_TIME) {
        LOG(LOG_ERR, "Unsupported time format");
        return -API_TX_STATUS_BAD_TRANSMISSION_FORMAT;
    }
    /* A second has 10^6 microseconds: more is no time, whatever it would add up to. */
    if (time->microseconds >= API_MICROSECONDS_PER_SECOND) {
        LOG(LOG_ERR, "Invalid time: %u microseconds", time->microseconds);
        return -API_TX_STATUS_BAD_TRANSMISSION_FORMAT;
    }
    struct timespec t, tai, now;
    t.tv_sec = time->time;
    // The check above keeps this at 999999000 or less, which is below one second and fits a 32-bit
    // long.
    t.tv_nsec = (long)time->microseconds * 1000;
    // The TAI form serves only the distance check below. The conversion at the end takes t in the
    // scale in which it was sent.
    if (gps)
        clock_gps_to_tai(&t, &tai);
    else
        tai = t;
    /* The counter wraps every 71.6 minutes: a time farther away than the range would be converted
     * modulo 2^32 into a counter that looks near, and sent at once. Such a time is refused as too
     * late or too early, as the just-in-time queue refuses nearer ones. */
    if (clock_get_atomic(clock_tai_offset(c), &now) == 0) {
        const int64_t ahead = util_timespec_diff_us(&now, &tai);
        // The limit is 2^30 = 1073741824 us. A time 20 minutes ahead is 1200000000 us away and is
        // refused. Without the check, a time 72 minutes ahead, 4320000000 us, would wrap to
        // 25032704 and be sent after about 25 seconds.
        if (ahead >= API_TIME_RANGE_US || ahead <= -API_TIME_RANGE_US) {
            LOG(LOG_ERR, "Packet REJECTED, time %s by %lld us", ahead > 0 ? "too far ahead" : "already past",
                (long long)(ahead > 0 ? ahead : -ahead));
            return -API_TX_STATUS_BAD_TIMING;
        }
    }
    const int r = gps ? clock_core_gps_to_counter(c, &t, counter) : clock_core_tai_to_counter(c, &t, counter);
    return r < 0 ? -API_TX_STATUS_FAILED : 0;
}
