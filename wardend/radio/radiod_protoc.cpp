/*
 * Talks to radiod over 0MQ with protobuf messages, on a request/reply control channel and a
 * published uplink stream. A control call packs its payload if it has one, passes through
 * remote_call and hands the reply's raw bytes to the matching radiod_protoc_reply_ function, which
 * decodes them without a socket. Sockets are created from one shared context and must be closed
 * before it is destroyed. Unpacked messages are released here; a scan result leaves as a plain
 * copy that the caller frees.
 */
#include "radiod_protoc.h"

#include <zmq.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "app_log.h"
#include "protos/control-rpc.pb-c.h"
#include "protos/control-scan.pb-c.h"
#include "protos/control-statistic.pb-c.h"
#include "protos/control-version.pb-c.h"
#include "protos/radioapi.h"
#include "protos/uplink-container.pb-c.h"

namespace {

// Created on the first request and shared from then on; null means there is none at the moment.
// Guarded by context_mutex.
void* _pcontext_ = nullptr;
std::mutex context_mutex;

// The environment variable wins over the built-in endpoint. The string is duplicated because
// getenv's result belongs to the environment; the caller frees the copy. The result counts the
// terminator, so an address of 20 characters returns 21, and 0 means failure.
int copy_address(const char* variable, const char* fallback, char** address) {
  const char* value = getenv(variable);
  if (value == nullptr) value = fallback;
  *address = strdup(value);
  if (*address == nullptr) {
    APP_ERROR("Cannot copy the endpoint %s\n", value);
    return 0;
  }
  return static_cast<int>(strlen(value) + 1);
}

// Reads one reply, a second at a time, into buffer (RADIOD_PROTOC_REPLY_MAX bytes); its length
// or a code.
int read_reply(void* socket, uint8_t* buffer, size_t* length) {
  int n;
  for (;;) {
    // The call returns at once when nothing has arrived, so the waiting is done by the sleep
    // below. The number of attempts has no limit: with a silent radiod the loop goes on until the
    // thread is cancelled, which works because sleep is a cancellation point.
    n = zmq_recv(socket, buffer, RADIOD_PROTOC_REPLY_MAX, ZMQ_DONTWAIT);
    // Saved at once, because sleep may change errno before it is examined.
    const int error = errno;
    // Comes before the result is tested, so a reply that was already there also costs one pause.
    sleep(RADIOD_PROTOC_POLL_S);
    if (n >= 0) break;
    // EAGAIN only says that no message is there yet; other errors end the wait.
    if (error == EAGAIN) continue;
    APP_ERROR("Error calling zmq_recv\n");
    return RADIOD_PROTOC_RECEIVE;
  }
  // zmq_recv reports the whole size of a message it truncated: nothing past the buffer is read.
  if (static_cast<size_t>(n) > RADIOD_PROTOC_REPLY_MAX) {
    APP_ERROR("Error calling zmq_recv: reply of %d bytes exceeds %zu\n", n, RADIOD_PROTOC_REPLY_MAX);
    return RADIOD_PROTOC_RECEIVE;
  }
  *length = static_cast<size_t>(n);
  return RADIOD_PROTOC_OK;
}

// protobuf-c stores an enum field's number as it came, which need not be one of the enum's
// values (radiod may be newer, or the bytes are not radiod's); read as the enum type, such a
// number would be undefined behaviour, so it is read as the number it is stored as.
template <typename Enum>
int enum_number(const Enum& field) {
  // The copy below takes the size of an int, so an enum of another size would be read past its end
  // or in part.
  static_assert(sizeof(Enum) == sizeof(int), "protobuf-c enums are int-sized");
  int number;
  memcpy(&number, &field, sizeof number);
  return number;
}

// The reply as radiod sent it; null (logged) when it does not unpack.
Proto__Control__Reply* unpack_reply(const uint8_t* bytes, size_t length) {
  // The null allocator selects protobuf-c's default one. The reply must go back through
  // proto__control__reply__free_unpacked, with null as its allocator too.
  Proto__Control__Reply* reply = proto__control__reply__unpack(nullptr, length, bytes);
  if (reply == nullptr) APP_ERROR("Error unpacking message\n");
  return reply;
}

// Sends one request (service with an optional packed payload) and reads the bytes of its reply
// into buffer (RADIOD_PROTOC_REPLY_MAX bytes); a code.
int remote_call(void* socket, const char* service, const uint8_t* payload, size_t payload_size, uint8_t* buffer,
                size_t* length) {
  Proto__Control__Request request = PROTO__CONTROL__REQUEST__INIT;
  request.service = const_cast<char*>(service);
  // protobuf-c packs an optional field only when its has_ flag is set. The payload is merely
  // borrowed: packing reads it and the caller still frees it, which is also why the const_cast
  // does no harm.
  if (payload != nullptr) {
    request.has_protobuf = 1;
    request.protobuf.data = const_cast<uint8_t*>(payload);
    request.protobuf.len = payload_size;
  }
  const size_t size = proto__control__request__get_packed_size(&request);
  uint8_t* packed = static_cast<uint8_t*>(malloc(size));
  if (packed == nullptr) {
    APP_ERROR("Error creating 0MQ message\n");
    return RADIOD_PROTOC_ALLOC;
  }
  proto__control__request__pack(&request, packed);
  // zmq_send copies the bytes into a message of its own, so the buffer can be released whether or
  // not the call succeeded.
  const int sent = zmq_send(socket, packed, size, 0);
  free(packed);
  if (sent < 0) {
    APP_ERROR("Error calling zmq_send\n");
    return RADIOD_PROTOC_SEND;
  }
  return read_reply(socket, buffer, length);
}

// Packs a payload message into a heap buffer; null (logged) when allocation fails.
template <typename Message, typename Size, typename Pack>
uint8_t* pack_payload(const Message* message, Size get_size, Pack pack, size_t* size) {
  *size = get_size(message);
  // A message may pack to 0 bytes, and malloc(0) may return null, which would look like a failed
  // allocation; hence at least 1 byte.
  uint8_t* buffer = static_cast<uint8_t*>(malloc(*size ? *size : 1));
  if (buffer == nullptr) {
    APP_ERROR("Error creating 0MQ message\n");
    return nullptr;
  }
  pack(message, buffer);
  return buffer;
}

// Turns a sample container into a subscription filter. 0MQ delivers the messages whose first bytes
// equal a filter, and protobuf puts a tag in front of each field, so the start of a container
// holding just the wanted member tells that kind apart.
int subscribe_member(void* socket, const Proto__Uplink__Container* container) {
  const size_t len = proto__uplink__container__get_packed_size(container);
  assert(len > 0);
  uint8_t* buffer = static_cast<uint8_t*>(malloc(len));
  if (buffer == nullptr) {
    APP_ERROR("Error creating 0MQ message\n");
    return RADIOD_PROTOC_ALLOC;
  }
  proto__uplink__container__pack(container, buffer);
  const int rc = zmq_setsockopt(socket, ZMQ_SUBSCRIBE, buffer, RADIOAPI_PREFIX_SIZE);
  // 0MQ keeps its own copy of the filter.
  free(buffer);
  assert(rc == 0);
  (void)rc;
  return RADIOD_PROTOC_OK;
}

}  // namespace

int radiod_protoc_ctrl_address(char** address) {
  return copy_address("RADIOD_CONTROL_ADDRESS", RADIOAPI_CONTROL_ENDPOINT, address);
}

int radiod_protoc_uplink_address(char** address) {
  return copy_address("RADIOD_UPLINK_ADDRESS", RADIOAPI_UPLINK_ENDPOINT, address);
}

int radiod_protoc_context_get(void** context) {
  std::lock_guard<std::mutex> lock(context_mutex);
  // Tested and created under the lock, so that two threads asking first at the same time get the
  // same context.
  if (_pcontext_ == nullptr) _pcontext_ = zmq_ctx_new();
  assert(_pcontext_ != nullptr && "*_pcontext_");
  *context = _pcontext_;
  return RADIOD_PROTOC_OK;
}

int radiod_protoc_context_destroy(void* context) {
  std::lock_guard<std::mutex> lock(context_mutex);
  // Only the context handed out by radiod_protoc_context_get is accepted. A second call with the
  // same pointer therefore ends here with an error instead of terminating it twice.
  if (context == nullptr || context != _pcontext_) {
    APP_ERROR("Error with argument\n");
    return RADIOD_PROTOC_BAD_ARGUMENT;
  }
  // Blocks until the sockets of this context are closed, and context_mutex is held meanwhile, so
  // radiod_protoc_context_get waits too. Close the sockets first.
  zmq_ctx_term(_pcontext_);
  _pcontext_ = nullptr;
  return RADIOD_PROTOC_OK;
}

// Once the socket exists, a later failure returns with it still open in *socket. The caller has to
// close it on errors as well, as the release handler in lora_stats.cpp does.
int radiod_protoc_ctrl_connect(void* context, const char* endpoint, void** socket) {
  if (context == nullptr || endpoint == nullptr || socket == nullptr) {
    APP_ERROR("Error with argument\n");
    return RADIOD_PROTOC_BAD_ARGUMENT;
  }
  APP_INFO("Connecting to server %s (replier)...\n", endpoint);
  *socket = zmq_socket(context, ZMQ_REQ);
  if (*socket == nullptr) {
    APP_ERROR("Error creating 0MQ socket\n");
    return RADIOD_PROTOC_SOCKET;
  }
  // The options are set before zmq_connect because 0MQ applies many of them only to connections
  // made afterwards.
  const int timeout = RADIOD_PROTOC_RCVTIMEO_MS, linger = 0, on = 1;
  if (zmq_setsockopt(*socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    APP_ERROR("Error setting ZMQ_RCVTIMEO option\n");
    return RADIOD_PROTOC_OPTION;
  }
  // With a linger of 0, closing the socket discards a request not yet sent. Otherwise terminating
  // the context could hang on a radiod that is away.
  if (zmq_setsockopt(*socket, ZMQ_LINGER, &linger, sizeof linger) != 0) {
    APP_ERROR("Error setting ZMQ_LINGER option\n");
    return RADIOD_PROTOC_OPTION;
  }
  // Tags each request with an id and drops replies that carry another one. It belongs with the
  // relaxed mode set next: once a new request may follow an unanswered one, a late reply could
  // otherwise pass for the answer to the newer request.
  if (zmq_setsockopt(*socket, ZMQ_REQ_CORRELATE, &on, sizeof on) != 0) {
    APP_ERROR("Error setting ZMQ_REQ_CORRELATE option\n");
    return RADIOD_PROTOC_BAD_ARGUMENT;
  }
  // A plain REQ socket refuses to send again until the last reply has been received; this lifts
  // that, so one lost reply does not block the socket.
  if (zmq_setsockopt(*socket, ZMQ_REQ_RELAXED, &on, sizeof on) != 0) {
    APP_ERROR("Error setting ZMQ_REQ_RELAXED option\n");
    return RADIOD_PROTOC_BAD_ARGUMENT;
  }
  // On transports such as ipc and tcp the connection is made in the background, so success here
  // does not show that radiod is running.
  if (zmq_connect(*socket, endpoint) != 0) {
    APP_ERROR("Error connecting to replier %s\n", endpoint);
    return RADIOD_PROTOC_CONNECT;
  }
  return RADIOD_PROTOC_OK;
}

// A new SUB socket filters out all messages, so nothing arrives until
// radiod_protoc_uplink_subscribe has been called. As with the control socket, a failed connection
// leaves *socket open for the caller to close.
int radiod_protoc_uplink_connect(void* context, const char* endpoint, void** socket) {
  if (context == nullptr || endpoint == nullptr || socket == nullptr) {
    APP_ERROR("Error with argument\n");
    return RADIOD_PROTOC_BAD_ARGUMENT;
  }
  APP_INFO("Connecting to server %s (publisher)...\n", endpoint);
  *socket = zmq_socket(context, ZMQ_SUB);
  if (*socket == nullptr) {
    APP_ERROR("Error creating 0MQ socket\n");
    return RADIOD_PROTOC_SOCKET;
  }
  if (zmq_connect(*socket, endpoint) != 0) {
    APP_ERROR("Error connecting to publisher %s\n", endpoint);
    return RADIOD_PROTOC_CONNECT;
  }
  return RADIOD_PROTOC_OK;
}

int radiod_protoc_uplink_subscribe(void* socket, int events, int scans) {
  if (socket == nullptr) {
    APP_ERROR("Error with argument\n");
    return RADIOD_PROTOC_BAD_ARGUMENT;
  }
  if (!events && !scans) {
    // A filter of length 0 matches every message, so asking for neither kind subscribes to all
    // that radiod publishes.
    const int rc = zmq_setsockopt(socket, ZMQ_SUBSCRIBE, "", 0);
    assert(rc == 0);
    (void)rc;
    return RADIOD_PROTOC_OK;
  }
  int rc = RADIOD_PROTOC_OK;
  if (events) {
    Proto__Event__Uplink event = PROTO__EVENT__UPLINK__INIT;
    Proto__Uplink__Container container = PROTO__UPLINK__CONTAINER__INIT;
    // messages_case tells protobuf-c which member of the union to pack and must agree with the
    // pointer set next. Both messages live on the stack and are needed only until subscribe_member
    // returns.
    container.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_EVENT;
    container.event = &event;
    rc = subscribe_member(socket, &container);
  }
  // Filters add up, so with both flags set the socket receives both kinds. A failed event
  // subscription skips this one and its code is returned.
  if (scans && rc == RADIOD_PROTOC_OK) {
    Proto__Scan__Uplink scan = PROTO__SCAN__UPLINK__INIT;
    Proto__Uplink__Container container = PROTO__UPLINK__CONTAINER__INIT;
    container.messages_case = PROTO__UPLINK__CONTAINER__MESSAGES_SCAN;
    container.scan = &scan;
    rc = subscribe_member(socket, &container);
  }
  return rc;
}

int radiod_protoc_close(void* socket) {
  if (zmq_close(socket) != 0) {
    APP_ERROR("Error closing 0MQ socket\n");
    return RADIOD_PROTOC_CLOSE;
  }
  return RADIOD_PROTOC_OK;
}

// Takes an int and not the enum, because the number comes from the wire through enum_number and
// may match none of the constants; such a value ends in the default branch.
int radiod_protoc_handle_status(int status) {
  switch (status) {
    case PROTO__CONTROL__REPLY__STATUS__OK:
      APP_INFO("The RPC request succeeded\n");
      return RADIOD_PROTOC_OK;
    case PROTO__CONTROL__REPLY__STATUS__FAILED:
      APP_INFO("RPC request failed\n");
      return RADIOD_PROTOC_FAILED;
    case PROTO__CONTROL__REPLY__STATUS__BAD_REQUEST:
      APP_INFO("Bad RPC request\n");
      return RADIOD_PROTOC_BAD_REQUEST;
    default:
      APP_INFO("RPC request not implemented or error\n");
      return RADIOD_PROTOC_NOT_IMPLEMENTED;
  }
}

int radiod_protoc_ctrl_spectral_scan_start(void* socket, uint32_t receiver_id, const uint32_t* frequencies,
                                           size_t count, uint32_t samples) {
  if (socket == nullptr || frequencies == nullptr) {
    APP_ERROR("Error with argument\n");
    return RADIOD_PROTOC_BAD_ARGUMENT;
  }
  Proto__Scan__StartRequest start = PROTO__SCAN__START_REQUEST__INIT;
  start.receiver_id = receiver_id;
  start.n_frequencies = count;
  // Borrowed for packing only, so the caller's array is neither changed nor kept.
  start.frequencies = const_cast<uint32_t*>(frequencies);
  // With 0 samples the optional field is left out of the request instead of being sent as 0.
  if (samples > 0) {
    start.has_samples = 1;
    start.samples = samples;
  }
  size_t size = 0;
  uint8_t* payload = pack_payload(&start, proto__scan__start_request__get_packed_size,
                                  proto__scan__start_request__pack, &size);
  if (payload == nullptr) return RADIOD_PROTOC_ALLOC;
  uint8_t reply[RADIOD_PROTOC_REPLY_MAX];
  size_t length = 0;
  const int rc = remote_call(socket, "scan_start", payload, size, reply, &length);
  // remote_call has packed its own copy into the request, so the payload is released before the
  // result is examined and no path leaks it.
  free(payload);
  // A transport failure is returned as it is; the bytes in reply are decoded only when a whole
  // reply was read.
  return rc != RADIOD_PROTOC_OK ? rc : radiod_protoc_reply_status(reply, length);
}

int radiod_protoc_ctrl_spectral_scan_stop(void* socket, uint32_t receiver_id) {
  if (socket == nullptr) {
    APP_ERROR("Error with argument\n");
    return RADIOD_PROTOC_BAD_ARGUMENT;
  }
  // Checked before anything is allocated or sent, so a bad id costs no exchange with radiod.
  if (receiver_id > RADIOD_PROTOC_RECEIVER_MAX) {
    APP_ERROR("Error with argument receiver Id (%d)\n", static_cast<int>(receiver_id));
    return RADIOD_PROTOC_BAD_ARGUMENT;
  }
  Proto__Scan__StopRequest stop = PROTO__SCAN__STOP_REQUEST__INIT;
  stop.receiver_id = receiver_id;
  size_t size = 0;
  uint8_t* payload = pack_payload(&stop, proto__scan__stop_request__get_packed_size,
                                  proto__scan__stop_request__pack, &size);
  if (payload == nullptr) return RADIOD_PROTOC_ALLOC;
  uint8_t reply[RADIOD_PROTOC_REPLY_MAX];
  size_t length = 0;
  const int rc = remote_call(socket, "scan_stop", payload, size, reply, &length);
  free(payload);
  return rc != RADIOD_PROTOC_OK ? rc : radiod_protoc_reply_status(reply, length);
}

int radiod_protoc_ctrl_spectral_scan_status(void* socket, uint32_t receiver_id, int* busy) {
  if (socket == nullptr || busy == nullptr) {
    APP_ERROR("Error with argument\n");
    return RADIOD_PROTOC_BAD_ARGUMENT;
  }
  if (receiver_id > RADIOD_PROTOC_RECEIVER_MAX) {
    APP_ERROR("Error with argument receiver Id (%d)\n", static_cast<int>(receiver_id));
    return RADIOD_PROTOC_BAD_ARGUMENT;
  }
  *busy = 0;
  uint8_t reply[RADIOD_PROTOC_REPLY_MAX];
  size_t length = 0;
  // The request names just the service and carries no receiver. The id serves afterwards to pick
  // the entry from the list in the reply.
  const int rc = remote_call(socket, "scan_status", nullptr, 0, reply, &length);
  return rc != RADIOD_PROTOC_OK ? rc : radiod_protoc_reply_scan_status(reply, length, receiver_id, busy);
}

// Uses the status alone; a payload in the reply is ignored.
int radiod_protoc_reply_status(const uint8_t* bytes, size_t length) {
  Proto__Control__Reply* reply = unpack_reply(bytes, length);
  if (reply == nullptr) return RADIOD_PROTOC_UNPACK;
  const int rc = radiod_protoc_handle_status(enum_number(reply->status));
  proto__control__reply__free_unpacked(reply, nullptr);
  return rc;
}

// The code returned is the reply's status. A payload that is missing, does not unpack or lacks the
// receiver leaves busy at 0 and does not alter the code.
int radiod_protoc_reply_scan_status(const uint8_t* bytes, size_t length, uint32_t receiver_id, int* busy) {
  *busy = 0;
  Proto__Control__Reply* reply = unpack_reply(bytes, length);
  if (reply == nullptr) return RADIOD_PROTOC_UNPACK;
  const int rc = radiod_protoc_handle_status(enum_number(reply->status));
  // With 2 receivers in the list, ids 0 and 1 have an entry and id 2 takes the error branch.
  if (reply->has_protobuf) {
    Proto__Scan__StatusReply* status =
        proto__scan__status_reply__unpack(nullptr, reply->protobuf.len, reply->protobuf.data);
    // The entry is looked up by position; a shorter list has no entry for this receiver.
    if (status == nullptr || status->n_receivers <= receiver_id)
      APP_ERROR("has_protobuf is true but not handled !\n");
    else
      *busy = status->receivers[receiver_id]->busy ? 1 : 0;
    if (status != nullptr) proto__scan__status_reply__free_unpacked(status, nullptr);
  }
  proto__control__reply__free_unpacked(reply, nullptr);
  return rc;
}

int radiod_protoc_ctrl_statistics(void* socket, radiod_counters* counters) {
  if (socket == nullptr || counters == nullptr) {
    APP_ERROR("Error with argument\n");
    return RADIOD_PROTOC_BAD_ARGUMENT;
  }
  uint8_t reply[RADIOD_PROTOC_REPLY_MAX];
  size_t length = 0;
  const int rc = remote_call(socket, "get_statistics", nullptr, 0, reply, &length);
  return rc != RADIOD_PROTOC_OK ? rc : radiod_protoc_reply_statistics(reply, length, counters);
}

// Counters that the reply does not mention keep the caller's values, so the caller passes a zeroed
// struct, as lora_stats.cpp does. Statistics with a name outside the table are skipped.
int radiod_protoc_reply_statistics(const uint8_t* bytes, size_t length, radiod_counters* counters) {
  // Maps radiod's names to struct members through member pointers, so another counter takes one
  // field and one row here, with no change to the loop.
  static const struct {
    const char* name;
    uint32_t radiod_counters::*field;
  } names[] = {
      {"uplink_received", &radiod_counters::uplink_received},
      {"uplink_invalid", &radiod_counters::uplink_invalid},
      {"uplink_valid", &radiod_counters::uplink_valid},
      {"uplink_bytes_received", &radiod_counters::uplink_bytes_received},
      {"downlink_requested", &radiod_counters::downlink_requested},
      {"downlink_scheduled", &radiod_counters::downlink_scheduled},
      {"downlink_transmitted", &radiod_counters::downlink_transmitted},
      {"downlink_bytes_transmitted", &radiod_counters::downlink_bytes_transmitted},
  };
  Proto__Control__Reply* reply = unpack_reply(bytes, length);
  if (reply == nullptr) return RADIOD_PROTOC_UNPACK;
  const int rc = radiod_protoc_handle_status(enum_number(reply->status));
  // Without a payload, or with one that does not unpack, stats is null: the loop does not run and
  // the status is still returned.
  Proto__Statistic__Reply* stats =
      reply->has_protobuf ? proto__statistic__reply__unpack(nullptr, reply->protobuf.len, reply->protobuf.data)
                          : nullptr;
  for (size_t i = 0; stats != nullptr && i < stats->n_statistics; ++i) {
    const Proto__Statistic__Reply__Statistic* entry = stats->statistics[i];
    // The value is a union, and reading unsigned_int while another member is stored would
    // misinterpret its bytes. Such an entry is logged and the rest are still read.
    if (entry->statistics_case != PROTO__STATISTIC__REPLY__STATISTIC__STATISTICS_UNSIGNED_INT) {
      APP_ERROR("Type of statsData->value (%s) not handled or unknown !\n", entry->name);
      continue;
    }
    for (const auto& n : names)
      if (strcmp(n.name, entry->name) == 0) counters->*n.field = entry->unsigned_int;
  }
  if (stats != nullptr) proto__statistic__reply__free_unpacked(stats, nullptr);
  proto__control__reply__free_unpacked(reply, nullptr);
  return rc;
}

int radiod_protoc_ctrl_version(void* socket, char* text, size_t size) {
  if (socket == nullptr || text == nullptr) {
    APP_ERROR("Error with argument\n");
    return RADIOD_PROTOC_BAD_ARGUMENT;
  }
  uint8_t reply[RADIOD_PROTOC_REPLY_MAX];
  size_t length = 0;
  const int rc = remote_call(socket, "get_version", nullptr, 0, reply, &length);
  return rc != RADIOD_PROTOC_OK ? rc : radiod_protoc_reply_version(reply, length, text, size);
}

// text is written only when the reply has a payload that unpacks; otherwise it keeps its contents,
// whatever status is returned. A caller that prints it should fill it in beforehand.
int radiod_protoc_reply_version(const uint8_t* bytes, size_t length, char* text, size_t size) {
  Proto__Control__Reply* reply = unpack_reply(bytes, length);
  if (reply == nullptr) return RADIOD_PROTOC_UNPACK;
  const int rc = radiod_protoc_handle_status(enum_number(reply->status));
  Proto__Version__Reply* version =
      reply->has_protobuf ? proto__version__reply__unpack(nullptr, reply->protobuf.len, reply->protobuf.data)
                          : nullptr;
  if (version != nullptr) {
    strncpy(text, version->version, size);
    proto__version__reply__free_unpacked(version, nullptr);
  }
  proto__control__reply__free_unpacked(reply, nullptr);
  return rc;
}

// Also accepts a result that copy_scan left half built: members not reached are null, and free
// ignores null.
void radiod_protoc_scan_free(radiod_scan_result* result) {
  if (result == nullptr) return;
  free(result->start_time);
  for (size_t i = 0; i < result->n_scans && result->scans != nullptr; ++i) free(result->scans[i]);
  free(result->scans);
  free(result);
}

// Heap copy of an unpacked scan result; null when memory runs out.
static radiod_scan_result* copy_scan(const Proto__Scan__Uplink* scan) {
  // Zeroed memory is what makes the early exits below work, since radiod_protoc_scan_free can then
  // tell what was allocated.
  radiod_scan_result* copy = static_cast<radiod_scan_result*>(calloc(1, sizeof *copy));
  if (copy == nullptr) return nullptr;
  copy->receiver_id = scan->receiver_id;
  copy->microseconds = scan->microseconds;
  copy->base_frequency = scan->base_frequency;
  copy->has_frequency_step = scan->has_frequency_step;
  copy->frequency_step = scan->frequency_step;
  // An absent start time stays null in the copy, so readers have to test the pointer.
  if (scan->start_time != nullptr) {
    copy->start_time = static_cast<radiod_scan_time*>(calloc(1, sizeof *copy->start_time));
    // The comma expression releases the partial copy and then yields null as the result.
    if (copy->start_time == nullptr) return radiod_protoc_scan_free(copy), nullptr;
    copy->start_time->format = enum_number(scan->start_time->format);
    copy->start_time->time = scan->start_time->time;
    copy->start_time->has_microseconds = scan->start_time->has_microseconds;
    copy->start_time->microseconds = scan->start_time->microseconds;
  }
  if (scan->n_scans > 0) {
    copy->scans = static_cast<radiod_scan_point**>(calloc(scan->n_scans, sizeof *copy->scans));
    if (copy->scans == nullptr) return radiod_protoc_scan_free(copy), nullptr;
    // Set once the array exists and before it is filled. If the third of 5 points cannot be
    // allocated, the cleanup frees points 0 and 1 and passes over three nulls.
    copy->n_scans = scan->n_scans;
    for (size_t i = 0; i < scan->n_scans; ++i) {
      radiod_scan_point* p = static_cast<radiod_scan_point*>(calloc(1, sizeof *p));
      if (p == nullptr) return radiod_protoc_scan_free(copy), nullptr;
      // The fields are copied by value, so the result holds no pointer into the message and
      // outlives it.
      const Proto__Scan__Uplink__SingleScan* s = scan->scans[i];
      p->rssi = s->rssi;
      p->has_frequency_offset = s->has_frequency_offset;
      p->frequency_offset = s->frequency_offset;
      p->has_microseconds = s->has_microseconds;
      p->microseconds = s->microseconds;
      copy->scans[i] = p;
    }
  }
  return copy;
}

// Returns RADIOD_UPLINK_EVENT or RADIOD_UPLINK_SCAN for a handled message and a RADIOD_PROTOC_
// code otherwise. kind is written as soon as the message unpacks, also for a kind that is not
// handled. After a scan the caller owns *result and frees it with radiod_protoc_scan_free.
int radiod_protoc_uplink_process_message(const void* bytes, int length, int* kind, int* system_event,
                                         radiod_scan_result** result) {
  // system_event and result are not tested here, because each matters for one kind of message
  // only: a caller subscribed to events alone may pass a null result.
  if (bytes == nullptr || length <= 0 || kind == nullptr) {
    APP_ERROR("Error with argument\n");
    return RADIOD_PROTOC_SOCKET;
  }
  Proto__Uplink__Container* container =
      proto__uplink__container__unpack(nullptr, static_cast<size_t>(length), static_cast<const uint8_t*>(bytes));
  if (container == nullptr) {
    APP_ERROR("error unpacking incoming message\n");
    return RADIOD_PROTOC_BAD_ARGUMENT;
  }
  *kind = container->messages_case;
  int rc;
  switch (container->messages_case) {
    case PROTO__UPLINK__CONTAINER__MESSAGES_EVENT:
      rc = RADIOD_UPLINK_EVENT;
      // Other events also return RADIOD_UPLINK_EVENT but leave system_event untouched, so the
      // caller should preset it to recognise them.
      if (container->event->events_case == PROTO__EVENT__UPLINK__EVENTS_SYSTEM) {
        if (system_event == nullptr) {
          APP_ERROR("Error with argument\n");
          rc = RADIOD_PROTOC_SOCKET;
        } else {
          *system_event = enum_number(container->event->system->event);
        }
      }
      break;
    case PROTO__UPLINK__CONTAINER__MESSAGES_SCAN:
      if (result == nullptr) {
        APP_ERROR("Error with argument\n");
        rc = RADIOD_PROTOC_SOCKET;
        // Leaves the switch instead of the function, so that the container is still released
        // below.
        break;
      }
      *result = copy_scan(container->scan);
      if (*result == nullptr) {
        APP_ERROR("Error creating 0MQ message\n");
        rc = RADIOD_PROTOC_ALLOC;
      } else {
        rc = RADIOD_UPLINK_SCAN;
      }
      break;
    // Also reached by a container in which no member is set.
    default:
      APP_ERROR("uplink message unknown or not handled\n");
      rc = RADIOD_PROTOC_SEND;
  }
  // The single release point for the paths above, and the reason why a scan is copied and not
  // handed out directly.
  proto__uplink__container__free_unpacked(container, nullptr);
  return rc;
}
