#include "app_update.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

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

// What an update wrote under the update folder: the downloaded file, the folders made for its
// name, and what its archive unpacked there. All of it goes when the update fails or is
// aborted: a failed update leaves the space as it found it.
struct written_files {
  std::string path;                   // under the update folder (its name has no ".." component)
  std::vector<std::string> folders;   // made for the file's name, outermost first
  std::vector<std::string> unpacked;  // the archive's entries, each directly in the update folder
};

// Removes path, which lies under the update directory.
void remove_file(const std::string& path) {
  if (!path.empty() && unlink(path.c_str()) != 0 && errno != ENOENT)
    APP_ERROR("unlink %s: %s\n", path.c_str(), strerror(errno));
}

// Removes a folder or file under the update directory with all it holds (links are removed, not
// followed).
void remove_tree(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) APP_ERROR("remove %s: %s\n", path.c_str(), error.message().c_str());
}

void remove_written(const written_files& w) {
  remove_file(w.path);
  for (const std::string& entry : w.unpacked) remove_tree(entry);
  for (auto folder = w.folders.rbegin(); folder != w.folders.rend(); ++folder)
    if (rmdir(folder->c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY)
      APP_ERROR("rmdir %s: %s\n", folder->c_str(), strerror(errno));
}

// An abort after the download: what the update wrote goes, nothing more is reported.
bool abort_detected(const written_files& w) {
  if (status() != APP_UPDATE_ABORTED) return false;
  APP_INFO("Update abort detected \n");
  remove_written(w);
  return true;
}

void fail_check(const written_files& w) {
  vos_var_set_u32("update.status", APP_UPDATE_FAILED);
  char cause[VOS_VAR_VAL_ROOM];
  snprintf(cause, sizeof cause, "file %s not valid or could not be checked (only tar, tgz or ipk are authorized)",
           w.path.empty() ? "(no file name)" : w.path.c_str());
  set_failcause(cause);
  app_snmp_get_param("update", "get_updStatus", "update.status", nullptr, nullptr);
  notify(APP_NOTIFY_UPDATE);
  remove_written(w);
}

// The update folder (the distribution's, made when it is missing), then the folders of a name
// taken from the URL ("dir/f.ipk") under it.
bool make_parents(written_files* w) {
  const std::string top(APP_UPDATE_DIR, strlen(APP_UPDATE_DIR) - 1);
  if (mkdir(top.c_str(), 0755) != 0 && errno != EEXIST) {
    APP_ERROR("mkdir %s: %s\n", top.c_str(), strerror(errno));
    return false;
  }
  for (size_t pos = strlen(APP_UPDATE_DIR); (pos = w->path.find('/', pos)) != std::string::npos; ++pos) {
    const std::string dir = w->path.substr(0, pos);
    if (mkdir(dir.c_str(), 0755) == 0) {
      w->folders.push_back(dir);
    } else if (errno != EEXIST) {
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

// Moves each entry of the folder from into the update folder, in place of an entry of the same
// name; the entries moved are added to w. False when one cannot be moved.
bool move_entries(const std::string& from, written_files* w) {
  DIR* d = opendir(from.c_str());
  if (!d) {
    APP_ERROR("opendir %s: %s\n", from.c_str(), strerror(errno));
    return false;
  }
  bool ok = true;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    const std::string source = from + "/" + e->d_name;
    const std::string target = std::string(APP_UPDATE_DIR) + e->d_name;
    if (rename(source.c_str(), target.c_str()) != 0) {
      remove_tree(target);   // a folder, or another kind of entry, left by an earlier update
      if (rename(source.c_str(), target.c_str()) != 0) {
        APP_ERROR("rename %s: %s\n", source.c_str(), strerror(errno));
        ok = false;
        break;
      }
    }
    w->unpacked.push_back(target);
  }
  closedir(d);
  return ok;
}

// The archive is unpacked into a folder of its own inside the update folder, and its entries
// then take their places beside it: a failure at any step leaves nothing of it. An archive that
// would unpack to more than the free space is refused before anything is written (what tar
// reads, its headers included, is at least what it writes).
bool unpack(written_files* w) {
  struct statvfs fs;
  const uint64_t room = statvfs(APP_UPDATE_DIR, &fs) == 0 ? static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize : 0;
  uint64_t size = 0;
  const int sized = app_zlib_unpacked_size(w->path.c_str(), room, &size);
  if (sized == 1)
    APP_ERROR("%s unpacks to more than the %llu bytes free\n", w->path.c_str(), static_cast<unsigned long long>(room));
  if (sized != 0) return false;
  std::string staging = std::string(APP_UPDATE_DIR) + ".unpack-XXXXXX";
  if (!mkdtemp(&staging[0])) {
    APP_ERROR("mkdtemp %s: %s\n", staging.c_str(), strerror(errno));
    return false;
  }
  bool ok = app_zlib_tar_call(w->path.c_str(), staging.c_str()) == 0;
  if (ok) {
    remove_file(w->path);
    ok = move_entries(staging, w);
  }
  remove_tree(staging);
  return ok;
}

bool check_file(written_files* w) {
  const std::string& path = w->path;
  if (!regular_file(path)) return false;
  if (path.find(".tar.gz") != std::string::npos || path.find(".tgz") != std::string::npos) {
    if (!unpack(w)) {
      APP_INFO("Update file (tar.gz or tgz) not valid !\n");
      return false;
    }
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
    fail_check(written_files{});
    return;
  }
  written_files files;
  files.path = std::string(APP_UPDATE_DIR) + name;
  const std::string& path = files.path;
  if (status() != APP_UPDATE_DOWNLOADED) {
    curl_file_options_t options;
    options.abort_test = abort_test;
    curl_file_result_t r{-1, 2};
    if (make_parents(&files)) r = curl_get_file(url, path.c_str(), &options);
    if (r.done != 1 || r.result != 0) {
      vos_var_set_u32("update.status", APP_UPDATE_FAILED);
      char cause[VOS_VAR_VAL_ROOM];
      snprintf(cause, sizeof cause, "%s (%d)", curl_file_error_text(r.result), r.result);
      set_failcause(cause);
      app_snmp_get_param("update", "get_updStatus", "update.status", nullptr, nullptr);
      notify(APP_NOTIFY_UPDATE);
      remove_written(files);
      return;
    }
  }
  if (abort_detected(files)) return;
  if (status() != APP_UPDATE_DOWNLOADED) {
    set_status(APP_UPDATE_DOWNLOADED);
    notify(APP_NOTIFY_UPDATE);
  }
  if (!check_file(&files)) {
    fail_check(files);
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
    if (abort_detected(files)) return;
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
