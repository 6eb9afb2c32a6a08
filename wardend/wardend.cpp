// wardend: the gateway management agent. Parses its command line, daemonises, holds the
// single-instance lock, builds the application and then only waits; the work runs on the
// threads that start-up creates. Termination signals are taken by one thread of their own, so
// that the stop (which saves files and takes mutexes) never runs in a signal handler.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "app_context.h"
#include "app_hw.h"
#include "app_itf.h"
#include "app_log.h"
#include "app_modem.h"
#include "app_sys.h"
#include "servicelog.h"
#include "vos_mem.h"
#include "vos_var.h"
#include "wardend_context.h"

#ifndef WARDEND_RELEASE
#define WARDEND_RELEASE ""
#endif

constexpr const char* WARDEND_PID_FILE = "/var/run/wardend.pid";
constexpr int WARDEND_FAILED = -1;   // exit status 255

namespace {

struct options {
  int attached = 0;
  int trace_level = 0;
};

void usage(const char* program) {
  printf("Usage: %s [-av?] -t[0-2] traces_dir\n", program);
  printf("-?: print this help\n");
  printf("-a: launch app into attached mode\n");
  printf("-v: display current version\n");
  printf("-t[0,1,2]: define the optional trace level\n");
}

// 1 to go on, 0 to exit with status 0, -1 to fail.
int parse(int argc, char** argv, options* o) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') {
      printf("Invalid argument %s\n", arg);
      usage(argv[0]);
      return -1;
    }
    // The long form that every other tool knows asks for the same help, not for a start.
    if (strcmp(arg, "--help") == 0) {
      usage(argv[0]);
      return 0;
    }
    switch (arg[1]) {
      case '?':
        usage(argv[0]);
        return 0;
      case 'a':
      case 'A':
        o->attached = 1;
        break;
      case 't':
      case 'T':
        if (arg[2] >= '0' && arg[2] <= '2') o->trace_level = arg[2] - '0';
        break;
      case 'v':
      case 'V':
        printf("Release : %s  (%s %s)\n", WARDEND_RELEASE, __DATE__, __TIME__);
        return -1;
      default:
        printf("Unused argument %s\n", arg);
        ++i;   // and its value
        break;
    }
  }
  return 1;
}

// The descriptor, held locked for the life of the process; -1 when another instance holds it.
// Only a regular file of its own name: a link planted there would have the process id written
// into (and the mode changed of) whatever it points at.
int lock_pid_file(const char* program) {
  const int fd = open(WARDEND_PID_FILE, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) {
    APP_ERROR("%s: %s\n", WARDEND_PID_FILE, strerror(errno));
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    APP_ERROR("%s: not a regular file, not used\n", WARDEND_PID_FILE);
    close(fd);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) APP_WARNING("Application %s already running !\n", program);
    else APP_ERROR("%s: lock: %s\n", WARDEND_PID_FILE, strerror(errno));
    close(fd);
    return -1;
  }
  // Only the lock holder rewrites the file: an earlier, longer process id must not survive.
  char pid[24];
  const int n = snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
  if (fchmod(fd, 0644) != 0 || ftruncate(fd, 0) != 0 || pwrite(fd, pid, static_cast<size_t>(n), 0) != n) {
    APP_ERROR("%s: %s\n", WARDEND_PID_FILE, strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

void sig_handler(int signo) {
  APP_WARNING("Application terminates ! (signal %d)\n", signo);
  app_stop(APP_STOP_SIGNAL);
}

// Every thread keeps these blocked; this one takes them.
sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  return set;
}

void signal_thread() {
  const sigset_t set = handled_signals();
  for (;;) {
    int signo = 0;
    if (sigwait(&set, &signo) != 0) continue;
    if (signo == SIGUSR1) app_modem_suspend();
    else if (signo == SIGUSR2) app_modem_resume();
    else sig_handler(signo);
  }
}

void app_init() {
  APP_INFO("Release : %s  (%s %s)\n", WARDEND_RELEASE, __DATE__, __TIME__);
  // Before the first thread, so that no thread sees it change.
  app_ctx.features = wardend_features();
  set_led_state(0);
  app_ctx.start_minute = utc_minute_of_day(time(nullptr));
  _init_context(VOS_VAR_DEFAULT_DIR);
  app_zvp_nixsocket_start();
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  const int parsed = parse(argc, argv, &o);
  if (parsed <= 0) return parsed == 0 ? 0 : WARDEND_FAILED;
  if (!o.attached && daemon(0, 0) != 0) {
    printf("Failed to daemonize\n");
    return WARDEND_FAILED;
  }
  vos_os_init();
  // Under a service manager standard error may be the journal, which has the syslog line already.
  openlog("wardend", servicelog_options(LOG_PID | LOG_PERROR), LOG_LOCAL5);
  static const int masks[] = {LOG_UPTO(LOG_ERR), LOG_UPTO(LOG_INFO), LOG_UPTO(LOG_DEBUG)};
  setlogmask(masks[o.trace_level]);

  const int pid_fd = lock_pid_file(argv[0]);
  if (pid_fd < 0) return WARDEND_FAILED;

  // Blocked before the first thread starts, so every thread inherits the mask and a signal that
  // arrives during start-up waits for the signal thread instead of killing the process half-built.
  const sigset_t set = handled_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) APP_WARNING("can't set signal catcher\n");

  app_init();
  try {
    std::thread(signal_thread).detach();
  } catch (const std::system_error&) {
    APP_ERROR("can't set signal catcher\n");
  }

  select(0, nullptr, nullptr, nullptr, nullptr);
  APP_LOG(LOG_CRIT, "Select 0 exit, CRITICAL error \"%s\" (%d) !!!!!\n", strerror(errno), errno);
  return WARDEND_FAILED;
}
