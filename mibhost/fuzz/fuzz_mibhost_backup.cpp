// Fuzz target of the update backup file: the input is the file a previous agent process (or
// anyone who could write /tmp) left as /tmp/backup_upd_notif.json (the target runs in
// testing/inns). What load gives must survive a save and a second load unchanged: the pending
// update notification is not lost nor altered by being kept.
#include "mibhost_backup.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

bool write_input(const uint8_t* data, size_t size) {
  FILE* f = fopen(MIBHOST_BACKUP_PATH, "we");
  if (f == nullptr) return false;
  bool ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A missing file is said on standard output; libFuzzer's own report goes to standard error.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!write_input(data, size)) abort();
  mibhost_update_record first;
  if (mibhost_backup_load(first) != 0) return 0;
  if (first.transaction_id.size() > MIBHOST_BACKUP_TEXT_MAX || first.fail_cause.size() > MIBHOST_BACKUP_TEXT_MAX) abort();
  if (mibhost_backup_save(first) != 0) abort();
  mibhost_update_record again;
  if (mibhost_backup_load(again) != 0) abort();
  if (again.transaction_id != first.transaction_id || again.status != first.status || again.fail_cause != first.fail_cause)
    abort();
  mibhost_backup_remove();
  return 0;
}
