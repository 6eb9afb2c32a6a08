// Fuzz target of the extension's receive side of the zvp channel: the bytes wardend sends, cut
// into reads as a socket might deliver them (the first input byte chooses the read size), framed
// as the receive thread frames them, then parsed and handled: the handshake, the envelope and its
// file, every answer, echo and pushed value through the dispatcher into the station cache, and
// the notifications with their details. stopreq is left out: it ends the process by design.
// A file the envelope may name is put in /tmp before each input (the target runs in
// testing/inns).
#include "mibhost_cache.h"
#include "mibhost_dispatch.h"
#include "mibhost_zvp.h"
#include "vos_frame.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kValueFile[] = "/tmp/zvp_fuzz_value";
size_t g_notifications = 0;

void on_notification(const char* name, const char* value, int row, const mibhost_notification_details* details) {
  // What the sender relies on: texts there, details (of the extended forms) within their bounds.
  if (name == nullptr || value == nullptr) abort();
  if (details != nullptr && (details->transaction_id.size() > MIBHOST_DETAIL_MAX ||
                             details->fail_cause.size() > MIBHOST_DETAIL_MAX || details->modem_id.size() > MIBHOST_DETAIL_MAX))
    abort();
  (void)row;
  ++g_notifications;
}

void on_peer_login() {}

int on_frame(void*, const char* text, size_t length) {
  if (text[length] != '\0') abort();
  return mibhost_zvp_rx_frame(text, length);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  snmp_disable_log();
  mibhost_zvp_hooks hooks{};
  hooks.on_snmp = mibhost_dispatch_snmp;
  hooks.on_peer_login = on_peer_login;
  mibhost_zvp_set_hooks(hooks);
  mibhost_dispatch_on_notification = on_notification;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char stop[] = "stopreq";
  if (size < 1 || memmem(data, size, stop, sizeof stop - 1) != nullptr) return 0;
  if (FILE* f = fopen(kValueFile, "we")) {
    fputs("value of a file", f);
    fclose(f);
  }
  if (!mibhost_zvp_rx_open()) abort();
  size_t step = data[0] % 23 + 1;
  const uint8_t* b = data + 1;
  size_t left = size - 1;
  static vos_frame_rx rx;
  vos_frame_rx_init(&rx, VOS_FRAME_AT_NEWLINE);
  while (left > 0) {
    size_t room;
    char* space = vos_frame_rx_space(&rx, &room);
    if (room == 0) abort();  // a full buffer is a broken stream, said by the commit before
    size_t n = left < step ? left : step;
    if (n > room) n = room;
    memcpy(space, b, n);
    b += n;
    left -= n;
    // The receive thread ends the link at the first result that is not 1.
    if (vos_frame_rx_commit(&rx, n, on_frame, nullptr) != 1) break;
  }
  // Every value read back as the MIB would: texts within their capacity, rows in range.
  if (mibhost_store_text(MVAL_statsList).size() > 1023) abort();
  if (mibhost_store_bytes(MVAL_commandOutput).size() > MIBHOST_BLOB_SERVED_MAX) abort();
  for (int row = 1; row <= MIBHOST_VERSION_ROWS; ++row) {
    if (mibhost_store_text(MVAL_versionsTableDescr, row).size() > 254) abort();
  }
  if (mibhost_store_number(MVAL_versionsNumber) > MIBHOST_VERSION_ROWS) abort();
  return 0;
}
