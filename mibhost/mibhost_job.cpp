#include "mibhost_job.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

std::mutex g_mutex;
// Never destroyed: exit() runs on the agent's thread while the receive thread may still post
// (its last log lines), and a queue gone with the static destructors would take that write.
std::deque<std::function<void()>>& g_jobs = *new std::deque<std::function<void()>>;
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_have_agent{false};
std::thread::id g_agent;

}  // namespace

int mibhost_job_init() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_pipe[0] >= 0) return g_pipe[0];
  // Non-blocking both ways: a full pipe already means "jobs pending", and the agent's loop
  // empties it without waiting.
  if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_pipe[0] = g_pipe[1] = -1;
    return -1;
  }
  g_agent = std::this_thread::get_id();
  g_have_agent = true;
  return g_pipe[0];
}

bool mibhost_job_on_agent_thread() {
  return !g_have_agent || std::this_thread::get_id() == g_agent;
}

bool mibhost_job_post(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_pipe[1] < 0 || g_jobs.size() >= MIBHOST_JOB_QUEUE_MAX) return false;
  g_jobs.push_back(std::move(job));
  static const char wake = 1;
  // EAGAIN: the pipe is full of wake-ups already, the loop will come.
  ssize_t n;
  do {
    n = write(g_pipe[1], &wake, 1);
  } while (n < 0 && errno == EINTR);
  return true;
}

void mibhost_job_run() {
  char drain[256];
  while (g_pipe[0] >= 0 && read(g_pipe[0], drain, sizeof drain) > 0) {
  }
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (g_jobs.empty()) return;
      job = std::move(g_jobs.front());
      g_jobs.pop_front();
    }
    job();
  }
}

void mibhost_job_exit(int status) {
  if (mibhost_job_on_agent_thread()) {
    fflush(nullptr);
    exit(status);
  }
  if (!mibhost_job_post([status] {
        fflush(nullptr);
        exit(status);
      })) {
    // No way to reach the agent's thread: ending without the library's exit handlers is safer
    // than running them while the agent's thread is inside the library.
    fflush(nullptr);
    _exit(status);
  }
}

void mibhost_job_exit_after_request(int status) {
  if (!mibhost_job_post([status] {
        fflush(nullptr);
        exit(status);
      })) {
    mibhost_job_exit(status);
  }
}
