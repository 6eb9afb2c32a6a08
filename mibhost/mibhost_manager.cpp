#include "mibhost_manager.h"

#include "mibhost_job.h"
#include "mibhost_log.h"
#include "mibhost_zvp.h"
#include "zvp_keywords.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

namespace {

std::mutex g_lock;
mibhost_agent_conf g_agent;
mibhost_agent_conf g_applied;
std::string g_agent_path;
int32_t g_address_type = 0;

void* apply_thread(void*) {
  pthread_detach(pthread_self());
  std::string path = mibhost_manager_path();
  {
    // A second applyChanges while the first waits: one rewrite at a time, so that the ".last"
    // backup always holds a complete earlier file.
    static std::mutex rewrite;
    std::lock_guard<std::mutex> lock(rewrite);
    // Its result is logged by the writer; the agent restarts either way, with whatever the file holds.
    mibhost_conf_write(path.empty() ? MIBHOST_CONF_DEFAULT_PATH : path, mibhost_manager_conf());
  }
  sleep(MIBHOST_APPLY_DELAY_S);
  mibhost_job_exit(0);
  return nullptr;
}

}  // namespace

void mibhost_manager_load(const mibhost_agent_conf& conf, const std::string& path) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_agent = conf;
  g_applied = conf;
  g_agent_path = path;
}

mibhost_agent_conf mibhost_manager_conf() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_agent;
}

std::string mibhost_manager_path() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_agent_path;
}

mibhost_agent_conf mibhost_manager_applied() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_applied;
}

int32_t mibhost_manager_address_type() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_address_type;
}

int mibhost_manager_set_address_type(int32_t value) {
  MIBHOST_LOG(LOG_DEBUG, "Set new value %d\n", value);
  std::lock_guard<std::mutex> lock(g_lock);
  g_address_type = value;
  return 1;
}

int mibhost_manager_set_port(int mibhost_agent_conf::*field, int32_t value) {
  MIBHOST_LOG(LOG_DEBUG, "Set new value %d\n", value);
  std::lock_guard<std::mutex> lock(g_lock);
  g_agent.*field = value;
  return 1;
}

int mibhost_manager_set_text(std::string mibhost_agent_conf::*field, const char* text, size_t length) {
  if (text == nullptr || length > MIBHOST_CONF_TEXT_MAX) {
    MIBHOST_LOG(LOG_ERR, "value of %zu bytes is over %zu: not kept\n", length, MIBHOST_CONF_TEXT_MAX);
    return -1;
  }
  std::string value(text, strnlen(text, length));
  if (field == &mibhost_agent_conf::community) {
    MIBHOST_LOG(LOG_DEBUG, "Set new value (len=%zu)\n", value.size());  // a credential: never logged
  } else {
    MIBHOST_LOG(LOG_DEBUG, "Set new value %s\n", value.c_str());
  }
  std::lock_guard<std::mutex> lock(g_lock);
  g_agent.*field = value;
  return 1;
}

int mibhost_manager_apply_changes(int32_t value) {
  MIBHOST_LOG(LOG_DEBUG, "Set new value %d\n", value);
  if (value != 1) return 0;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, apply_thread, nullptr) != 0) {
    // Nothing is applied: the manager must hear it, and wardend must not count on a change.
    MIBHOST_LOG(LOG_ERR, "cannot start the apply thread: %s\n", strerror(errno));
    return -1;
  }
  {
    // The manager applies its SETs: from now on the running agent uses them too.
    std::lock_guard<std::mutex> lock(g_lock);
    g_applied = g_agent;
  }
  MIBHOST_LOG(LOG_DEBUG, "sending value %d to wardend\n", value);
  // The change is applied whether or not wardend hears of it (a failed send is logged, and a lost
  // link ends the agent anyway): the agent restarts with the rewritten configuration.
  const char* keyword = zvp_keywords_object_name(ZVP_OBJECT_confWanManagementApplyChanges, true);
  mibhost_zvp_request(ZVP_FEATURE_configuration, 0, keyword, std::to_string(value).c_str());
  return 1;
}
