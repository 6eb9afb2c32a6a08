// Fuzz target of wardend's reading of what radiod sends it: the input is one message as it
// arrives, the first byte saying which: a container of radiod's uplink publisher (the scan
// results and events wardend subscribes to), or the reply to one of its remote calls (scan_start
// or scan_stop, scan_status for a receiver, get_statistics, get_version into a text of a given
// size). The messages are the radio API's protobuf-c binding, as on the socket.
//
// Oracles: a scan result copy has exactly the points the message held, each one there; a version
// text never goes past its size; the status codes are the ones the calls return.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "radiod_protoc.h"
#include "fuzz_quiet.h"

namespace {

bool known_code(int rc) { return rc >= RADIOD_PROTOC_OK && rc <= RADIOD_PROTOC_NOT_IMPLEMENTED; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t which = data[0] % 5;
  const uint8_t argument = data[1];
  const uint8_t* bytes = data + 2;
  const size_t length = size - 2;
  switch (which) {
    case 0: {
      int kind = -1, system_event = -1;
      radiod_scan_result* result = nullptr;
      const int rc = radiod_protoc_uplink_process_message(length ? bytes : nullptr, static_cast<int>(length), &kind,
                                                          &system_event, &result);
      if (rc == RADIOD_UPLINK_SCAN) {
        if (result == nullptr || (result->n_scans > 0) != (result->scans != nullptr)) abort();
        for (size_t i = 0; i < result->n_scans; ++i)
          if (result->scans[i] == nullptr) abort();
      } else if (result != nullptr || (rc != RADIOD_UPLINK_EVENT && !known_code(rc))) {
        abort();
      }
      radiod_protoc_scan_free(result);
      break;
    }
    case 1:
      if (!known_code(radiod_protoc_reply_status(bytes, length))) abort();
      break;
    case 2: {
      int busy = -1;
      if (!known_code(radiod_protoc_reply_scan_status(bytes, length, argument % (RADIOD_PROTOC_RECEIVER_MAX + 1), &busy)) ||
          (busy != 0 && busy != 1))
        abort();
      break;
    }
    case 3: {
      radiod_counters counters{};
      if (!known_code(radiod_protoc_reply_statistics(bytes, length, &counters))) abort();
      break;
    }
    default: {
      // The text and a guard after it: nothing may be written past the size given.
      const size_t room = argument % 64 + 1;
      std::string text(room + 8, '\x7f');
      if (!known_code(radiod_protoc_reply_version(bytes, length, &text[0], room))) abort();
      if (text.compare(room, 8, std::string(8, '\x7f')) != 0) abort();
      break;
    }
  }
  return 0;
}
