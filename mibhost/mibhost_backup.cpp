/*
 * Keeps one update notification on disk as a small JSON object. Saving builds the object through
 * the typed setters, stops at the first helper that reports a failure and passes its code up;
 * loading reads the members back and skips those it cannot use. mibhost_backup_save does not cut
 * the texts itself, so its record should come from mibhost_backup_record or mibhost_backup_load,
 * which leave only whole UTF-8 characters.
 */
#include "mibhost_backup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define BACKUP_ERROR(format, ...) fprintf(stderr, "[%s:%d]" format, __func__, __LINE__, ##__VA_ARGS__)

int json_notification_set_string(json_t* object, const char* key, const char* text) {
  if (object == nullptr || key == nullptr) {
    BACKUP_ERROR("Error invalid argument\n");
    return 1;
  }
  if (text == nullptr) {
    BACKUP_ERROR("Error invalid string value\n");
    return 1;
  }
  json_t* value = json_string(text);
  // json_string answers null for text that is not valid UTF-8, and json_object_set_new takes over
  // the reference even when it fails, so value needs no release on either path.
  if (value == nullptr || json_object_set_new(object, key, value) != 0) {
    BACKUP_ERROR("Error with string\n");
    return 2;
  }
  return 0;
}

int json_notification_get_string(json_t* object, const char* key, char* buffer, size_t capacity) {
  if (object == nullptr || key == nullptr || buffer == nullptr || capacity == 0) {
    BACKUP_ERROR("Error invalid argument\n");
    return 1;
  }
  json_t* value = json_object_get(object, key);
  // json_object_get lends its reference and gives null for an absent key, which the type check
  // refuses along with other types; buffer then stays as it was.
  if (!json_is_string(value)) {
    BACKUP_ERROR("Error invalid string value\n");
    return 2;
  }
  snprintf(buffer, capacity, "%s", json_string_value(value));
  return 0;
}

int json_notification_set_integer(json_t* object, const char* key, json_int_t value) {
  if (object == nullptr || key == nullptr) {
    BACKUP_ERROR("Error invalid argument\n");
    return 1;
  }
  json_t* number = json_integer(value);
  if (number == nullptr || json_object_set_new(object, key, number) != 0) {
    BACKUP_ERROR("Error with integer\n");
    return 3;
  }
  return 0;
}

int json_notification_get_integer(json_t* object, const char* key, int32_t* value) {
  if (object == nullptr || key == nullptr || value == nullptr) {
    BACKUP_ERROR("Error invalid parameter\n");
    return 1;
  }
  json_t* number = json_object_get(object, key);
  // A number written with a fraction, such as 2.0, is a real to jansson and is refused here;
  // *value then keeps what the caller put there.
  if (!json_is_integer(number)) {
    BACKUP_ERROR("Error invalid integer value\n");
    return 3;
  }
  *value = static_cast<int32_t>(json_integer_value(number));
  return 0;
}

int json_notification_write_file(json_t* object, const char* path) {
  if (object == nullptr || path == nullptr) {
    BACKUP_ERROR("Error invalid parameter\n");
    return 1;
  }
  // /tmp is shared: a new file of our own, renamed over the name, never a planted link followed.
  std::string temp = std::string(path) + ".XXXXXX";
  // mkostemp fills in the X's in place, so temp afterwards holds the real name for the rename.
  // Lying in path's own directory keeps that rename within one file system.
  int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) {
    BACKUP_ERROR("Error %s while creating %s\n", strerror(errno), temp.c_str());
    return 1;
  }
  bool ok = json_dumpfd(object, fd, 0) == 0;
  // close stands first so that it runs even after a failed dump, and its own error counts as a
  // failed write.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), path) != 0) {
    BACKUP_ERROR("Error %s while writing %s\n", strerror(errno), path);
    unlink(temp.c_str());
  }
  return 0;
}

int json_notification_load_file(const char* path, json_t** object) {
  if (path == nullptr || object == nullptr) {
    BACKUP_ERROR("Error invalid parameter\n");
    return 1;
  }
  // O_NOFOLLOW makes open fail on a link; O_NONBLOCK keeps it from hanging on a FIFO, which the
  // S_ISREG test then refuses.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 && errno == ENOENT) {
    printf("[%s:%d]File %s does not exists\n", __func__, __LINE__, path);
    return 4;
  }
  // fstat looks at the descriptor that will be read, so a name switched after the open changes
  // nothing. The limit is inclusive: 16384 bytes pass, 16385 do not.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(MIBHOST_BACKUP_FILE_MAX)) {
    BACKUP_ERROR("Error on line 0: not a regular file of at most %zu bytes while reading file %s\n",
                 MIBHOST_BACKUP_FILE_MAX, path);
    if (fd >= 0) close(fd);
    return 5;
  }
  json_error_t error;
  *object = json_loadfd(fd, 0, &error);
  close(fd);
  if (*object == nullptr) {
    BACKUP_ERROR("Error on line %d: %s while reading file %s\n", error.line, error.text, path);
    return 5;
  }
  return 0;
}

namespace {

// text cut to at most max bytes, and then before a last character the cut left incomplete: the
// file is JSON, whose writer refuses a text that is not whole UTF-8 characters, and a record it
// refuses is a pending notification lost. wardend's texts reach here as UTF-8 (expat's output),
// already cut to a byte limit once.
std::string whole_characters(const std::string& text, size_t max) {
  std::string out = text.substr(0, max);
  size_t start = out.size();
  while (start > 0 && (static_cast<unsigned char>(out[start - 1]) & 0xC0) == 0x80) --start;
  if (start == 0) return out;
  unsigned char lead = static_cast<unsigned char>(out[start - 1]);
  // The length the lead byte announces. With max 254, 253 ASCII letters followed by C3 A9 are cut
  // after C3: need is 2, one byte is there, and out shrinks to 253.
  size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (out.size() - (start - 1) < need) out.resize(start - 1);
  return out;
}

}  // namespace

mibhost_update_record mibhost_backup_record(const std::string& transaction_id, uint8_t status,
                                            const std::string& fail_cause) {
  mibhost_update_record r;
  r.transaction_id = whole_characters(transaction_id, MIBHOST_BACKUP_TEXT_MAX);
  r.status = status;
  r.fail_cause = whole_characters(fail_cause, MIBHOST_BACKUP_TEXT_MAX);
  return r;
}

int mibhost_backup_save(const mibhost_update_record& record) {
  json_t* object = json_object();
  if (object == nullptr) return 1;
  // After the first failure the later steps are skipped, so no file is written from a record with
  // a member missing.
  int rc = json_notification_set_string(object, "updateTransactionId", record.transaction_id.c_str());
  if (rc == 0) rc = json_notification_set_integer(object, "updateStatus", record.status);
  if (rc == 0) rc = json_notification_set_string(object, "updateFailCause", record.fail_cause.c_str());
  if (rc == 0) rc = json_notification_write_file(object, MIBHOST_BACKUP_PATH);
  json_decref(object);
  return rc;
}

int mibhost_backup_load(mibhost_update_record& record) {
  json_t* object = nullptr;
  int rc = json_notification_load_file(MIBHOST_BACKUP_PATH, &object);
  if (rc != 0) return rc;
  // Room for 254 bytes and the terminator. Both texts use it in turn, and it is copied into record
  // only when the getter succeeded, so the first text cannot pass for the second.
  char text[MIBHOST_BACKUP_TEXT_MAX + 1] = "";
  record = mibhost_update_record();
  // A member missing or of another type leaves its field empty (or 0); the rest still counts.
  if (json_notification_get_string(object, "updateTransactionId", text, sizeof text) == 0) record.transaction_id = text;
  int32_t status = 0;
  if (json_notification_get_integer(object, "updateStatus", &status) == 0) record.status = static_cast<uint8_t>(status);
  if (json_notification_get_string(object, "updateFailCause", text, sizeof text) == 0) record.fail_cause = text;
  json_decref(object);
  // Cut as a record that this process made, so that it can be written back.
  record = mibhost_backup_record(record.transaction_id, record.status, record.fail_cause);
  return 0;
}

void mibhost_backup_remove() {
  // A file already gone counts as removed, so a second call logs nothing.
  if (unlink(MIBHOST_BACKUP_PATH) != 0 && errno != ENOENT) {
    BACKUP_ERROR("Error %s while removing %s\n", strerror(errno), MIBHOST_BACKUP_PATH);
  }
}
