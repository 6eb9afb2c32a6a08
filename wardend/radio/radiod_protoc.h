// wardend's client of the radio daemon's API: remote calls on radiod's control endpoint (REQ)
// and scan results from its uplink publisher (SUB), built and read with the plain-function
// binding libradiomsg.
//
// A caller gets an endpoint string, the shared context, connects a socket, makes its calls,
// closes the socket and frees the string. A REQ socket carries one call at a time; it is relaxed
// and correlating, so a new call may follow one that failed before its reply was read.
// A remote call has no overall time-out: it polls for the reply once a second until radiod
// answers (threads that call it are cancellable or long-lived).
// Every operation logs its own failure and returns one of the codes below; 0 is success.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int RADIOD_PROTOC_OK = 0;
constexpr int RADIOD_PROTOC_BAD_ARGUMENT = 1;      // also a refused REQ option, an uplink that does not unpack
constexpr int RADIOD_PROTOC_SOCKET = 2;            // also a bad argument of radiod_protoc_uplink_process_message
constexpr int RADIOD_PROTOC_CONNECT = 3;
constexpr int RADIOD_PROTOC_ALLOC = 4;
constexpr int RADIOD_PROTOC_OPTION = 5;            // receive time-out or linger refused
constexpr int RADIOD_PROTOC_CLOSE = 6;
constexpr int RADIOD_PROTOC_SEND = 7;              // also an uplink kind that is not handled
constexpr int RADIOD_PROTOC_RECEIVE = 8;           // also a reply longer than the reply buffer
constexpr int RADIOD_PROTOC_UNPACK = 9;
constexpr int RADIOD_PROTOC_FAILED = 10;
constexpr int RADIOD_PROTOC_BAD_REQUEST = 11;
constexpr int RADIOD_PROTOC_NOT_IMPLEMENTED = 12;

constexpr size_t RADIOD_PROTOC_REPLY_MAX = 4096;
constexpr uint32_t RADIOD_PROTOC_RECEIVER_MAX = 10;
constexpr int RADIOD_PROTOC_RCVTIMEO_MS = 200;
constexpr unsigned RADIOD_PROTOC_POLL_S = 1;

// Kinds of uplink container (its oneof case).
constexpr int RADIOD_UPLINK_LORA = 1;
constexpr int RADIOD_UPLINK_FSK = 2;
constexpr int RADIOD_UPLINK_EVENT = 3;
constexpr int RADIOD_UPLINK_SCAN = 4;

// The eight counters of get_statistics that wardend keeps, in radiod's names.
struct radiod_counters {
  uint32_t uplink_received;
  uint32_t uplink_invalid;
  uint32_t uplink_valid;
  uint32_t uplink_bytes_received;
  uint32_t downlink_requested;
  uint32_t downlink_scheduled;
  uint32_t downlink_transmitted;
  uint32_t downlink_bytes_transmitted;
};

// Copies of a received scan result that outlive the unpacked container.
struct radiod_scan_time {
  int format;
  int32_t time;
  int has_microseconds;
  uint32_t microseconds;
};
struct radiod_scan_point {
  float rssi;
  int has_frequency_offset;
  int32_t frequency_offset;
  int has_microseconds;
  uint32_t microseconds;
};
struct radiod_scan_result {
  uint32_t receiver_id;
  uint32_t microseconds;
  uint32_t base_frequency;
  int has_frequency_step;
  uint32_t frequency_step;
  radiod_scan_time* start_time;   // null when absent
  size_t n_scans;
  radiod_scan_point** scans;      // null when n_scans is 0
};

// Heap copy of the endpoint (RADIOD_CONTROL_ADDRESS / RADIOD_UPLINK_ADDRESS or the default);
// its length with the NUL, 0 when allocation fails.
int radiod_protoc_ctrl_address(char** address);
int radiod_protoc_uplink_address(char** address);

// The process's shared ZeroMQ context, created on first use (aborts if it cannot be).
int radiod_protoc_context_get(void** context);
// Ends the shared context (the next get creates another); 1 for any other context.
int radiod_protoc_context_destroy(void* context);

int radiod_protoc_ctrl_connect(void* context, const char* endpoint, void** socket);
int radiod_protoc_uplink_connect(void* context, const char* endpoint, void** socket);
// Both flags 0: everything; else the one-byte prefixes of events and/or scan results.
int radiod_protoc_uplink_subscribe(void* socket, int events, int scans);
int radiod_protoc_close(void* socket);

int radiod_protoc_ctrl_spectral_scan_start(void* socket, uint32_t receiver_id, const uint32_t* frequencies,
                                           size_t count, uint32_t samples);
int radiod_protoc_ctrl_spectral_scan_stop(void* socket, uint32_t receiver_id);
int radiod_protoc_ctrl_spectral_scan_status(void* socket, uint32_t receiver_id, int* busy);
// Counters the reply does not name keep the caller's values.
int radiod_protoc_ctrl_statistics(void* socket, radiod_counters* counters);
// At most size bytes of the version, not terminated when it fills the buffer.
int radiod_protoc_ctrl_version(void* socket, char* text, size_t size);

// Unpacks one uplink container: kind stored; returns 3 (event, its system event stored when
// given) or 4 (scan, *result a heap copy for radiod_protoc_scan_free), else an error code.
int radiod_protoc_uplink_process_message(const void* bytes, int length, int* kind, int* system_event,
                                         radiod_scan_result** result);
// Frees a scan copy and everything in it; accepts null.
void radiod_protoc_scan_free(radiod_scan_result* result);

// Internal steps, offered for tests of the reply path.
int radiod_protoc_handle_status(int status);
// What each remote call takes from its reply, given the reply's bytes as radiod sent them (a
// packed Proto__Control__Reply): its status code (RADIOD_PROTOC_UNPACK when the bytes do not
// unpack) and the values of its payload, as the calls above.
int radiod_protoc_reply_status(const uint8_t* bytes, size_t length);
int radiod_protoc_reply_scan_status(const uint8_t* bytes, size_t length, uint32_t receiver_id, int* busy);
int radiod_protoc_reply_statistics(const uint8_t* bytes, size_t length, radiod_counters* counters);
int radiod_protoc_reply_version(const uint8_t* bytes, size_t length, char* text, size_t size);
