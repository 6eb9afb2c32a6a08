#include "app_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app_log.h"
#include "app_notify.h"
#include "app_snmp_param.h"
#include "app_sys.h"
#include "app_url.h"
#include "app_watchdog.h"
#include "app_zlib.h"
#include "curl_file.h"
#include "vos_system.h"
#include "vos_thread.h"
#include "vos_var.h"

namespace {

constexpr size_t kTransidMax = 255;
constexpr size_t kUpdateThreadStack = 256 * 1024;
// opkg checks a package in seconds; a bound well beyond that keeps a hung one from holding the
// update forever.
constexpr uint32_t kOpkgBoundTicks = 300 * VOS_TICKS_PER_SECOND;

std::atomic<bool> g_running{false};
char g_last_transid[kTransidMax + 1];

uint32_t status() {
  uint32_t s = 0;
  vos_var_get_u32("update.status", &s);
  return s;
}

void set_status(uint32_t value) {
  vos_var_set_u32("update.status", value);
  app_snmp_get_param("update", "get_updStatus", "update.status", nullptr, nullptr);
}

void set_failcause(const char* text) {
  vos_var_set_val("update.failcause", text);
  app_snmp_get_param("update", "get_updFailCause", "update.failcause", nullptr, nullptr);
}

void notify(int index) { snmp_send_notification_async(index, nullptr, nullptr, 0); }

int abort_test(void*) {
  if (status() != APP_UPDATE_ABORTED) return 0;
  APP_DEBUG("Update aborted  ! \n");
  return -1;
}

// Removes path, which lies under the update directory (its name has no ".." component).
void remove_file(const std::string& path) {
  if (!path.empty() && unlink(path.c_str()) != 0 && errno != ENOENT)
    APP_ERROR("unlink %s: %s\n", path.c_str(), strerror(errno));
}

// An abort after the download: the file goes, nothing more is reported.
bool abort_detected(const std::string& path) {
  if (status() != APP_UPDATE_ABORTED) return false;
  APP_INFO("Update abort detected \n");
  remove_file(path);
  return true;
}

void fail_check(const std::string& path) {
  vos_var_set_u32("update.status", APP_UPDATE_FAILED);
  char cause[VOS_VAR_VAL_ROOM];
  snprintf(cause, sizeof cause, "file %s not valid or could not be checked (only tar, tgz or ipk are authorized)",
           path.empty() ? "(no file name)" : path.c_str());
  set_failcause(cause);
  app_snmp_get_param("update", "get_updStatus", "update.status", nullptr, nullptr);
  notify(APP_NOTIFY_UPDATE);
  remove_file(path);
}

// The directories of a name taken from the URL ("dir/f.ipk") under the update directory.
bool make_parents(const std::string& path) {
  for (size_t pos = strlen(APP_UPDATE_DIR); (pos = path.find('/', pos)) != std::string::npos; ++pos) {
    std::string dir = path.substr(0, pos);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      APP_ERROR("mkdir %s: %s\n", dir.c_str(), strerror(errno));
      return false;
    }
  }
  return true;
}

// The downloaded file must be a regular file of ours (not a link someone planted).
bool regular_file(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    APP_ERROR("%s is not a regular file\n", path.c_str());
    return false;
  }
  return true;
}

bool check_file(const std::string& path) {
  if (!regular_file(path)) return false;
  if (path.find(".tar.gz") != std::string::npos || path.find(".tgz") != std::string::npos) {
    if (app_zlib_tar_call(path.c_str(), APP_UPDATE_DIR) != 0) {
      APP_INFO("Update file (tar.gz or tgz) not valid !\n");
      return false;
    }
    remove_file(path);
    return true;
  }
  const char* argv[] = {"opkg", "info", path.c_str(), nullptr};
  if (vos_util_system_bounded(argv, kOpkgBoundTicks) != 0) {
    APP_INFO("Update file (ipk) not valid !\n");
    return false;
  }
  return true;
}

void start_update(const std::string& path) {
  set_status(APP_UPDATE_INSTALLING);
  notify(APP_NOTIFY_UPDATE);
  vos_os_wait_delay(APP_UPDATE_INSTALL_DELAY_TICKS);
  APP_DEBUG("Installing : %s \n", path.c_str());
  app_update_install_and_reboot();
}

void run_update() {
  char url[APP_URL_ROOM] = "";
  char shown[APP_URL_ROOM];
  vos_var_get_val("update.source", url);
  app_url_ampersand_decode(url, sizeof url);
  APP_DEBUG("string decoded: %s \n", app_url_for_log(url, shown, sizeof shown));
  char copy[APP_URL_ROOM], name[APP_URL_ROOM];
  snprintf(copy, sizeof copy, "%s", url);
  int e = app_url_to_filename(copy, name, sizeof name);
  if (e != 0) {
    APP_ERROR("Error %d while extracting filename from URL %s \n", e, shown);
    fail_check("");
    return;
  }
  std::string path = std::string(APP_UPDATE_DIR) + name;
  if (status() != APP_UPDATE_DOWNLOADED) {
    curl_file_options_t options;
    options.abort_test = abort_test;
    curl_file_result_t r{-1, 2};
    if (make_parents(path)) r = curl_get_file(url, path.c_str(), &options);
    if (r.done != 1 || r.result != 0) {
      vos_var_set_u32("update.status", APP_UPDATE_FAILED);
      char cause[VOS_VAR_VAL_ROOM];
      snprintf(cause, sizeof cause, "%s (%d)", curl_file_error_text(r.result), r.result);
      set_failcause(cause);
      app_snmp_get_param("update", "get_updStatus", "update.status", nullptr, nullptr);
      notify(APP_NOTIFY_UPDATE);
      remove_file(path);
      return;
    }
  }
  if (abort_detected(path)) return;
  if (status() != APP_UPDATE_DOWNLOADED) {
    set_status(APP_UPDATE_DOWNLOADED);
    notify(APP_NOTIFY_UPDATE);
  }
  if (!check_file(path)) {
    fail_check(path);
    return;
  }
  char date[VOS_VAR_VAL_ROOM] = "";
  vos_var_get_val("update.installdate", date);
  time_t at = 0;
  if (date[0] == '\0' || _iso8601date_to_timestamp(date, &at) != 0 || at <= time(nullptr)) {
    start_update(path);
    return;
  }
  APP_INFO("Wait for installation at %d (now=%d)...\n", static_cast<int>(at), static_cast<int>(time(nullptr)));
  for (;;) {
    if (time(nullptr) >= at) {
      start_update(path);
      return;
    }
    if (abort_detected(path)) return;
    vos_os_wait_delay(APP_UPDATE_WAIT_TICKS);
  }
}

uint32_t update_thread(vos_thread_t*, void*) {
  run_update();
  g_running = false;
  return 0;
}

// One update at a time: a second one would download into the same file and race the first
// through the check and the installer.
bool start_thread() {
  bool expected = false;
  if (!g_running.compare_exchange_strong(expected, true)) {
    APP_INFO("An update is already running, start ignored\n");
    return false;
  }
  if (!vos_os_create_thread_stack(update_thread, 6, "_upd_thread", nullptr, kUpdateThreadStack)) {
    APP_ERROR("Unable to start the update thread\n");
    g_running = false;
    return false;
  }
  return true;
}

}  // namespace

int app_snmp_update_command(int value) {
  if (value == 2) {
    set_status(APP_UPDATE_ABORTED);
    notify(APP_NOTIFY_UPDATE_ABORTED);
  } else if (value == 1) {
    if (g_running) {
      APP_INFO("An update is already running, start ignored\n");
      return 1;
    }
    set_status(APP_UPDATE_DOWNLOADING);
    set_failcause("");
    notify(APP_NOTIFY_UPDATE);
    start_thread();
  }
  return 1;
}

int app_snmp_update_transid_check(const char* transid) {
  snprintf(g_last_transid, sizeof g_last_transid, "%s", transid ? transid : "");
  return 1;
}

void app_snmp_update_resume() {
  uint32_t s = status();
  if (s == APP_UPDATE_DOWNLOADING || s == APP_UPDATE_DOWNLOADED) start_thread();
}

void app_snmp_firmware_check() {
  if (status() == APP_UPDATE_INSTALLING) {
    FILE* f = fopen(APP_UPDATE_RESULT, "re");
    bool ok = false;
    if (f) {
      char line[512];
      while (fgets(line, sizeof line, f)) ok = strstr(line, ": OK") || strstr(line, ": PARTIAL");
      fclose(f);
    }
    app_snmp_get_param("update", "get_updTransactionId", "update.transid", nullptr, nullptr);
    if (ok) {
      APP_INFO("Firmware installation succeeded \n");
      vos_var_set_u32("update.status", APP_UPDATE_INSTALLED);
      char uid[APP_SYS_UNIQUE_ID_LENGTH + 1];
      if (app_make_unique_id(uid, APP_SYS_UNIQUE_ID_LENGTH) == 0) {
        vos_var_set_val("internal.uidVersions", uid);
        app_snmp_get_param("version", "get_versionsUid", "internal.uidVersions", nullptr, nullptr);
      } else {
        APP_ERROR("Error creating unique identifier \n");
      }
    } else {
      APP_INFO("Firmware installation failure \n");
      vos_var_set_u32("update.status", APP_UPDATE_FAILED);
    }
    app_snmp_get_param("update", "get_updStatus", "update.status", nullptr, nullptr);
    notify(APP_NOTIFY_UPDATE);
  }
  if (unlink(APP_UPDATE_BACKUP_RESTORED) == 0) notify(APP_NOTIFY_BACKUP_RESTORED);
  if (unlink(APP_UPDATE_STOCK_RESTORED) == 0) notify(APP_NOTIFY_STOCK_RESTORED);
}

int app_snmp_update_running() { return g_running ? 1 : 0; }

int _iso8601date_to_timestamp(const char* text, time_t* seconds) {
  struct tm tm {};
  const char* end = text ? strptime(text, "%Y-%m-%dT%H:%M:%SZ", &tm) : nullptr;
  if (!end || *end != '\0') {
    APP_ERROR("Failed to parse date \"%s\" \n", text ? text : "");
    return 1;
  }
  if (seconds) *seconds = timegm(&tm);
  return 0;
}
