// The update backup file: the one pending update notification, kept in /tmp from the moment its
// task starts until it has been sent, so that the next start of the agent sends it again (after
// an acknowledged start-up INFORM). One JSON object, read and written through jansson.
#pragma once

#include <cstdint>
#include <string>

#include <jansson.h>

constexpr const char* MIBHOST_BACKUP_PATH = "/tmp/backup_upd_notif.json";
constexpr size_t MIBHOST_BACKUP_TEXT_MAX = 254;
constexpr size_t MIBHOST_BACKUP_FILE_MAX = 16384;  // a larger file is not ours

struct mibhost_update_record {
  std::string transaction_id;  // at most MIBHOST_BACKUP_TEXT_MAX characters
  uint8_t status = 0;
  std::string fail_cause;      // at most MIBHOST_BACKUP_TEXT_MAX characters
};

// Results: 0 success, 1 missing argument, 2 string member, 3 integer member, 4 no file,
// 5 not JSON. Each failure writes one line to standard error.
int json_notification_set_string(json_t* object, const char* key, const char* text);
int json_notification_get_string(json_t* object, const char* key, char* buffer, size_t capacity);
int json_notification_set_integer(json_t* object, const char* key, json_int_t value);
int json_notification_get_integer(json_t* object, const char* key, int32_t* value);
// Written beside path and renamed over it: a reader sees the old file or the new one.
int json_notification_write_file(json_t* object, const char* path);
// Reads only a regular file (not a link) of at most MIBHOST_BACKUP_FILE_MAX bytes; the object is
// the caller's.
int json_notification_load_file(const char* path, json_t** object);

// The record with its texts cut to at most MIBHOST_BACKUP_TEXT_MAX bytes of whole UTF-8
// characters (the file is JSON).
mibhost_update_record mibhost_backup_record(const std::string& transaction_id, uint8_t status,
                                            const std::string& fail_cause);
// Writes record to MIBHOST_BACKUP_PATH (replacing it); 0 or a code above.
int mibhost_backup_save(const mibhost_update_record& record);
// Reads MIBHOST_BACKUP_PATH: 0 with record filled (a missing member leaves its field empty or 0;
// texts cut as mibhost_backup_record cuts them), or the code of the load (4: no pending
// notification).
int mibhost_backup_load(mibhost_update_record& record);
void mibhost_backup_remove();
