// wardend: the gateway management agent. Parses its command line, daemonises, holds the
// single-instance lock, builds the application and then only waits; the work runs on the
// threads that start-up creates. Termination signals are taken by one thread of their own, so
// that the stop (which saves files and takes mutexes) never runs in a signal handler. That thread
// runs from before the start-up: a termination signal during it cancels what the start-up waits
// for (the D-Bus services), and the process stops as soon as the start-up has ended.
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
#include <mutex>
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
#include "vos_trace.h"
#include "vos_var.h"
#include "wardend_context.h"

#ifndef WARDEND_RELEASE
#define WARDEND_RELEASE ""
#endif
#ifndef WARDEND_VERSION
#define WARDEND_VERSION ""
#endif

constexpr const char* WARDEND_PID_FILE = "/var/run/wardend.pid";
constexpr int WARDEND_FAILED = -1;   // exit status 255
constexpr int WARDEND_USAGE = 2;     // an option it does not know

namespace {

struct options {
  int attached = 0;
  int trace_level = 0;
};

// A product build names its release; any other build says which version of the sources it is.
const char* release() { return WARDEND_RELEASE[0] != '\0' ? WARDEND_RELEASE : WARDEND_VERSION; }

void version() { printf("Release : %s  (%s %s)\n", release(), __DATE__, __TIME__); }

void usage(const char* program) {
  printf("Usage: %s [-av?] -t[0-2] traces_dir\n", program);
  printf("-?: print this help\n");
  printf("-a: launch app into attached mode\n");
  printf("-v: display current version\n");
  printf("-t[0,1,2]: define the optional trace level\n");
}

// 1 to go on; otherwise the process ends with that status (0 after the help or --version,
// WARDEND_FAILED after -v or an argument without a dash, WARDEND_USAGE) and nothing has started.
int parse(int argc, char** argv, options* o) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') {
      printf("Invalid argument %s\n", arg);
      usage(argv[0]);
      return WARDEND_FAILED;
    }
    // The long forms that every other tool knows ask for the same, not for a start.
    if (strcmp(arg, "--help") == 0) {
      usage(argv[0]);
      return 0;
    }
    if (strcmp(arg, "--version") == 0) {
      version();
      return 0;
    }
    // The letter after the dash decides; any other long option is one this program does not have.
    const char letter = arg[1] == '-' ? '\0' : arg[1];
    switch (letter) {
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
      case 'h':
        usage(argv[0]);
        return 0;
      case 'v':
      case 'V':
        version();
        return WARDEND_FAILED;
      case '\0':
        // A long option this program does not have: a start that would silently ignore it is
        // not what was asked for.
        printf("Unused argument %s\n", arg);
        usage(argv[0]);
        return WARDEND_USAGE;
      default:
        // A letter it does not know names an option of another build: it and its value are
        // passed over, so that the service manager's command line keeps starting the agent.
        printf("Unused argument %s\n", arg);
        ++i;
        break;
    }
  }
  return 1;
}

// The descriptor, held locked for the life of the process; -1 when another instance holds it.
// Only a regular file of its own name and no other: a symbolic or hard link planted there would
// have the process id written into (and the mode changed of) whatever it points at.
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
  if (st.st_nlink != 1) {
    APP_ERROR("%s: a file with %lu names, not used\n", WARDEND_PID_FILE, static_cast<unsigned long>(st.st_nlink));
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

// The start-up and the signals that come during it. A termination signal cancels what the
// start-up waits for and leaves the stop to it; SIGUSR1 and SIGUSR2 wait for its end, when the
// modems are known (the last one counts).
struct start_state {
  std::mutex mutex;
  bool starting = true;
  bool stop_asked = false;
  int deferred = 0;
};
start_state start;

void modem_signal(int signo) {
  if (signo == SIGUSR1) app_modem_suspend();
  else app_modem_resume();
}

void sig_handler(int signo) {
  APP_WARNING("Application terminates ! (signal %d)\n", signo);
  {
    std::lock_guard<std::mutex> lock(start.mutex);
    if (start.starting) {
      start.stop_asked = true;
      app_dbus_cancel();
      return;
    }
  }
  app_stop(APP_STOP_SIGNAL);
}

// The start-up has ended: a stop asked for during it happens now, a modem signal is handled.
void started() {
  bool stop = false;
  int deferred = 0;
  {
    std::lock_guard<std::mutex> lock(start.mutex);
    start.starting = false;
    stop = start.stop_asked;
    deferred = start.deferred;
  }
  if (stop) app_stop(APP_STOP_SIGNAL);
  if (deferred != 0) modem_signal(deferred);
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
    if (signo != SIGUSR1 && signo != SIGUSR2) {
      sig_handler(signo);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(start.mutex);
      if (start.starting) {
        start.deferred = signo;
        continue;
      }
    }
    modem_signal(signo);
  }
}

void app_init() {
  APP_INFO("Release : %s  (%s %s)\n", release(), __DATE__, __TIME__);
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
  if (parsed != 1) return parsed;
  // Nothing printed so far may be lost in, or printed twice by, the fork.
  fflush(stdout);
  if (!o.attached && daemon(0, 0) != 0) {
    printf("Failed to daemonize\n");
    return WARDEND_FAILED;
  }
  vos_os_init();
  // The library's trace lines follow the program's level (0: errors and warnings only).
  vos_trace_level(static_cast<uint32_t>(o.trace_level));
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
  try {
    std::thread(signal_thread).detach();
  } catch (const std::system_error&) {
    APP_ERROR("can't set signal catcher\n");
  }

  app_init();
  started();

  select(0, nullptr, nullptr, nullptr, nullptr);
  APP_LOG(LOG_CRIT, "Select 0 exit, CRITICAL error \"%s\" (%d) !!!!!\n", strerror(errno), errno);
  return WARDEND_FAILED;
}
