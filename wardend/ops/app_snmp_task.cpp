/*
 * Runs two kinds of background task, a file exchange and a shell command, through one shared
 * pattern whose differences sit in a Group. A start command claims the group, stores and answers
 * the running status, and creates a thread; the thread stores the final status, and finish()
 * answers, notifies and releases the claim. The status variable is also the abort channel: the
 * abort command only writes it, and the transfer polls it. Downloads must first pass
 * app_filex_destination_allowed, which limits where a file may land.
 */
#include "app_snmp_task.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "app_log.h"
#include "app_notify.h"
#include "app_snmp_param.h"
#include "app_sys.h"
#include "app_update.h"
#include "app_url.h"
#include "curl_file.h"
#include "vos_fs.h"
#include "vos_thread.h"
#include "vos_var.h"
#include "zvp_frame.h"
#include "zvp_msg.h"
#include "zvp_server.h"

namespace {

constexpr size_t kTransidMax = 255;
constexpr size_t kTaskStack = 256 * 1024;
constexpr unsigned kTaskPriority = 6;

// What differs between the two groups; the pattern is the same.
struct Group {
  const char* feature;
  const char* status_var;
  const char* failcause_var;
  const char* status_answer;
  const char* failcause_answer;
  const char* busy_log;
  const char* transid_answer;  // the first detail of the extended notification
  // Sent at the start and again by finish(), so the receiver tells the two apart by the status.
  int notify_start;
  int notify_aborted;
  int notify_ext;
  const char* task_name;
  vos_thread_entry_t entry;
  // The claim on the group, held from the accepted start until the thread is done. It is separate
  // from the status: after an abort the status is no longer running, but the transfer may still be
  // winding down, and a new start must wait for it.
  std::atomic<bool> running;
  std::mutex refused_mutex;
  char refused[kTransidMax + 1];
};

uint32_t xfer_task(vos_thread_t*, void*);
uint32_t cmd_task(vos_thread_t*, void*);

Group g_filex{"filexchange", "filexchange.status", "filexchange.failcause", "get_copyStatus",
              "get_copyFailCause", "Filex not available \n",
              "get_copyTransactionId",
              APP_NOTIFY_FILE_TRANSFER, APP_NOTIFY_FILE_TRANSFER_ABORTED, APP_NOTIFY_FILE_TRANSFER_EXT,
              "_xfer_action", xfer_task, {false}, {}, {}};
Group g_cmd{"command", "command.status", "command.failcause", "get_commandStatus",
            "get_commandFailCause", "Command not available \n",
            "get_commandTransactionId",
            APP_NOTIFY_COMMAND, APP_NOTIFY_COMMAND_ABORTED, APP_NOTIFY_COMMAND_EXT,
            "_cmd_action", cmd_task, {false}, {}, {}};

uint32_t status(const Group& g) {
  uint32_t s = 0;
  vos_var_get_u32(g.status_var, &s);
  return s;
}

// The store comes first because the answer is given the variable's name, not the value.
void set_status(const Group& g, uint32_t value) {
  vos_var_set_u32(g.status_var, value);
  app_snmp_get_param(g.feature, g.status_answer, g.status_var, nullptr, nullptr);
}

void answer_failcause(const Group& g) {
  app_snmp_get_param(g.feature, g.failcause_answer, g.failcause_var, nullptr, nullptr);
}

void notify(int index) { snmp_send_notification_async(index, nullptr, nullptr, 0); }

int available(const Group& g) {
  if (status(g) != APP_TASK_RUNNING) return 1;
  APP_INFO("%s", g.busy_log);
  return 0;
}

int transid_check(Group& g, const char* transid) {
  if (available(g)) return 1;
  std::lock_guard<std::mutex> lock(g.refused_mutex);
  snprintf(g.refused, sizeof g.refused, "%s", transid ? transid : "");
  return 0;
}

void refuse(Group& g) {
  char extra[ZVP_FRAME_MAX];
  {
    // Held while the attributes are built, since details points into g.refused, which
    // transid_check may rewrite.
    std::lock_guard<std::mutex> lock(g.refused_mutex);
    const std::string failed = std::to_string(static_cast<int>(APP_TASK_FAILED));
    const char* const details[] = {g.transid_answer, g.refused, g.status_answer, failed.c_str(),
                                   g.failcause_answer, "not available", nullptr};
    if (zvp_msg_attributes(extra, sizeof extra, details) < 0)
      APP_ERROR("details of the refused %s cannot travel in a message\n", g.feature);
  }
  snmp_send_notification_ext(g.notify_ext, extra, "");
}

// 1 when accepted, 0 when refused or when the thread cannot be created. An abort is accepted in
// any state; values other than 1 and 2 are accepted without effect.
int command(Group& g, int value) {
  if (value == 2) {
    set_status(g, APP_TASK_ABORTED);
    notify(g.notify_aborted);
    return 1;
  }
  if (value != 1) return 1;
  if (!available(g)) {
    refuse(g);
    return 0;
  }
  // The task is claimed before the status changes, so that a start refused because the previous
  // task is still finishing leaves that task's final status in place.
  bool expected = false;
  if (!g.running.compare_exchange_strong(expected, true)) {
    APP_INFO("%s", g.busy_log);
    refuse(g);
    return 0;
  }
  // Status and cause are set before the thread exists; done afterwards, they could overwrite the
  // result of a task that ends quickly.
  set_status(g, APP_TASK_RUNNING);
  vos_var_set_val(g.failcause_var, "");
  answer_failcause(g);
  notify(g.notify_start);
  // The thread keeps a pointer to g, which is valid for as long as it runs because both groups are
  // static.
  if (!vos_os_create_thread_stack(g.entry, kTaskPriority, g.task_name, &g, kTaskStack)) {
    APP_ERROR("Unable to start %s\n", g.task_name);
    vos_var_set_val(g.failcause_var, "unable to start the task");
    set_status(g, APP_TASK_FAILED);
    answer_failcause(g);
    // Released last, so that a new start cannot have its status overwritten by this failure.
    g.running = false;
    return 0;
  }
  return 1;
}

// The last step of a task that was not aborted; the caller has already stored the final status.
// The claim goes last, because the next start may change the variables as soon as it is free.
void finish(Group& g) {
  answer_failcause(g);
  notify(g.notify_start);
  g.running = false;
}

int filex_abort_test(void*) { return status(g_filex) == APP_TASK_ABORTED ? -1 : 0; }

void set_transfer_failure(const Group& g, const curl_file_result_t& r) {
  // Without a curl error the cause stays as command() left it, empty.
  if (r.result == 0) return;
  char cause[VOS_VAR_VAL_ROOM];
  snprintf(cause, sizeof cause, "%s (%d)", curl_file_error_text(r.result), r.result);
  vos_var_set_val(g.failcause_var, cause);
}

// The real path of a file or directory that exists, "" otherwise.
std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// path as it is after every link of its longest part that exists, the rest as written.
std::string resolved(const std::string& path) {
  std::string existing = path;
  while (!existing.empty() && real_path(existing).empty()) existing = existing.substr(0, existing.rfind('/'));
  // Example: for "/user/a/new/x", where /user/a links to /mnt/b and "new" does not exist, existing
  // shrinks to "/user/a", base is "/mnt/b" and the result "/mnt/b/new/x". A base of "/" is
  // dropped, since the rest brings its own slash.
  const std::string base = existing.empty() ? std::string() : real_path(existing);
  return (base == "/" ? std::string() : base) + path.substr(existing.size());
}

// Strictly below dir, which comes without a trailing slash. The check for '/' keeps "/user/ab"
// from counting as inside "/user/a"; dir itself is not inside, and an empty dir contains nothing.
bool inside(const std::string& path, const std::string& dir) {
  return !dir.empty() && path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// What wardend reads on the user partition itself: folders (nothing inside them either) and
// files.
const char* const kOwnFolders[] = {VOS_VAR_DEFAULT_DIR, APP_UPDATE_DIR};
const char* const kOwnFiles[] = {APP_UPDATE_RESULT, APP_UPDATE_BACKUP_RESTORED, APP_UPDATE_STOCK_RESTORED, APP_FILEX_TEMP};

}  // namespace

// 1 when a download may be written to dest, else 0 with a log entry; null counts as empty and is
// refused. The shape of the path is checked first, then its folder with links resolved, then the
// file that may already be there.
int app_filex_destination_allowed(const char* dest) {
  const std::string path = dest ? dest : "";
  // A plain absolute path: no empty, "." or ".." component, a file name at its end.
  bool plain = path.size() > 1 && path.size() < PATH_MAX && path[0] == '/' && path.back() != '/';
  // Walks the components after the leading slash: "/user//x" gives "user" and then an empty part,
  // which ends the loop as not plain. A trailing slash would escape this loop, hence the separate
  // test above.
  for (size_t at = 1; plain && at < path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    plain = !part.empty() && part != "." && part != "..";
    at = end + 1;
  }
  if (!plain) {
    APP_ERROR("file exchange destination refused: not a plain absolute path\n");
    return 0;
  }
  // The folders of exchanged files and what of them is wardend's own, all as they are after
  // every link; the file itself is taken by its name (a link there is refused below).
  const size_t slash = path.rfind('/');
  const std::string target = resolved(path.substr(0, slash)) + path.substr(slash);
  bool allowed = false;
  for (const char* folder : APP_FILEX_FOLDERS) allowed |= inside(target, resolved(folder));
  // These exclusions come after the allowed folders and so win over them, where one of wardend's
  // own folders lies inside an allowed one.
  for (const char* own : kOwnFolders) {
    std::string folder = resolved(own);
    // A folder that does not exist keeps its trailing slash through resolved(), and inside() would
    // then match nothing in it.
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    if (target == folder || inside(target, folder)) allowed = false;
  }
  for (const char* own : kOwnFiles)
    if (target == resolved(own)) allowed = false;
  if (target == ZVP_SOCKET_PATH) allowed = false;
  struct stat st;
  // lstat looks at the entry itself, not at what it links to. A missing file passes and so does a
  // regular one, which the download then replaces; a directory is refused.
  if (allowed && lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) allowed = false;   // a link, a socket...
  if (!allowed) APP_ERROR("file exchange destination refused: %s\n", path.c_str());
  return allowed ? 1 : 0;
}

namespace {

uint32_t xfer_task(vos_thread_t*, void* argument) {
  Group& g = *static_cast<Group*>(argument);
  APP_INFO("Thread %s created\n", g.task_name);
  uint32_t direction = 0;
  vos_var_get_u32("filexchange.direction", &direction);
  char source[APP_URL_ROOM] = "", dest[APP_URL_ROOM] = "";
  vos_var_get_val("filexchange.source", source);
  vos_var_get_val("filexchange.dest", dest);
  app_url_ampersand_decode(source, sizeof source);
  app_url_ampersand_decode(dest, sizeof dest);
  // An abort stops the transfer at once: its outcome would be thrown away anyway.
  curl_file_options_t options;
  options.abort_test = filex_abort_test;
  // Checked after decoding, on the same text the move uses, and before anything is downloaded.
  if (direction == 2 && app_filex_destination_allowed(dest) != 1) {
    vos_var_set_val(g.failcause_var, "destination not allowed");
    set_status(g, APP_TASK_FAILED);
  } else if (direction == 2) {
    // Goes to a temporary file first, so a broken or aborted download does not touch dest.
    curl_file_result_t r = curl_get_file(source, APP_FILEX_TEMP, &options);
    // Read again because an abort can arrive at any time during the transfer; without this the
    // result would overwrite the aborted status. finish() is skipped, as the abort command has
    // already answered and notified, so the claim is released here.
    if (status(g) == APP_TASK_ABORTED) {
      unlink(APP_FILEX_TEMP);
      g.running = false;
      return 0;
    }
    if (r.done == 1 && r.result == 0) {
      if (vos_fs_mv(APP_FILEX_TEMP, dest) == 1) {
        set_status(g, APP_TASK_DONE);
      } else {
        APP_ERROR("Unable to move the download to %s\n", dest);
        unlink(APP_FILEX_TEMP);
        vos_var_set_val(g.failcause_var, "unable to write the destination file");
        set_status(g, APP_TASK_FAILED);
      }
    } else {
      set_transfer_failure(g, r);
      set_status(g, APP_TASK_FAILED);
    }
  } else if (direction == 1) {
    curl_file_result_t r = curl_post_file(source, dest, &options);
    if (status(g) == APP_TASK_ABORTED) {
      g.running = false;
      return 0;
    }
    if (r.done == 1) {
      set_status(g, APP_TASK_DONE);
    } else {
      set_transfer_failure(g, r);
      set_status(g, APP_TASK_FAILED);
    }
  } else {
    vos_var_set_val(g.failcause_var, "Error, no direction given !");
    set_status(g, APP_TASK_FAILED);
  }
  finish(g);
  return 0;
}

uint32_t cmd_task(vos_thread_t*, void* argument) {
  Group& g = *static_cast<Group*>(argument);
  APP_INFO("Thread %s created\n", g.task_name);
  char input[APP_TASK_INPUT_MAX + 1] = "";
  vos_var_get_char("command.input", input, APP_TASK_INPUT_MAX);
  // The extra byte guarantees a terminated string even when the value fills the whole buffer.
  input[APP_TASK_INPUT_MAX] = '\0';
  int r = shell_exec(input);
  set_status(g, r == 0 ? APP_TASK_DONE : APP_TASK_FAILED);
  finish(g);
  return 0;
}

}  // namespace

int app_snmp_filexchange_available() { return available(g_filex); }
int app_snmp_command_available() { return available(g_cmd); }
int app_snmp_filexchange_transid_check(const char* transid) { return transid_check(g_filex, transid); }
int app_snmp_command_transid_check(const char* transid) { return transid_check(g_cmd, transid); }
int app_snmp_filexchange_command(int value) { return command(g_filex, value); }
int app_snmp_command_command(int value) { return command(g_cmd, value); }
// Tells of the claim, not the status, so it can still be 1 after an abort.
int app_snmp_filexchange_running() { return g_filex.running ? 1 : 0; }
int app_snmp_command_running() { return g_cmd.running ? 1 : 0; }
