/*
 * Low-level helpers for a daemon: time arithmetic, sleeping, mapping between times and a wrapping
 * 32-bit microsecond counter, log level and hex dumps, growing texts and vectors, and process
 * setup. The public time functions scale their argument to 64-bit nanoseconds and share one add,
 * one subtract and one difference routine, which the sleeps and the counter mapping use too. The
 * log level setter also updates an atomic flag that lets the hex dump return early. At startup,
 * daemonizing has to come before the pid file is opened, because both the pid written and the lock
 * belong to the calling process.
 */
#include "utils.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#define NS_PER_S 1000000000L

// Expects tv_nsec in 0..999999999 on entry and keeps it there. Two such parts sum to less than two
// seconds, so a single carry is enough.
static void timespec_add(struct timespec *t, uint64_t ns)
{
    t->tv_sec += (time_t)(ns / NS_PER_S);
    t->tv_nsec += (long)(ns % NS_PER_S);
    if (t->tv_nsec > NS_PER_S - 1) {
        t->tv_sec += 1;
        t->tv_nsec -= NS_PER_S;
    }
}

// Mirror of timespec_add: the nanosecond part can fall short by less than one second, so one
// borrow restores the range. {3, 0} minus 1 ns becomes {2, 999999999}.
static void timespec_sub(struct timespec *t, uint64_t ns)
{
    t->tv_sec -= (time_t)(ns / NS_PER_S);
    t->tv_nsec -= (long)(ns % NS_PER_S);
    if (t->tv_nsec < 0) {
        t->tv_sec -= 1;
        t->tv_nsec += NS_PER_S;
    }
}

void util_timespec_add_ns(struct timespec *t, uint32_t n) { timespec_add(t, n); }
void util_timespec_add_us(struct timespec *t, uint32_t n) { timespec_add(t, (uint64_t)n * 1000); }
// The cast must come before the multiplication: 5000 ms is 5000000000 ns, which no longer fits 32
// bits.
void util_timespec_add_ms(struct timespec *t, uint32_t n) { timespec_add(t, (uint64_t)n * 1000000); }
void util_timespec_add_s(struct timespec *t, uint32_t n) { timespec_add(t, (uint64_t)n * NS_PER_S); }
void util_timespec_sub_ns(struct timespec *t, uint32_t n) { timespec_sub(t, n); }
void util_timespec_sub_us(struct timespec *t, uint32_t n) { timespec_sub(t, (uint64_t)n * 1000); }
void util_timespec_sub_ms(struct timespec *t, uint32_t n) { timespec_sub(t, (uint64_t)n * 1000000); }
void util_timespec_sub_s(struct timespec *t, uint32_t n) { timespec_sub(t, (uint64_t)n * NS_PER_S); }

// Gives b - a, computed modulo 2^32, so it is right only for gaps within about 2.147 s either way.
// A gap of 3 s would come out as -1294967296.
int32_t util_timespec_diff_ns(const struct timespec *a, const struct timespec *b)
{
    return (int32_t)((uint32_t)(b->tv_sec - a->tv_sec) * 1000000000u + (uint32_t)(b->tv_nsec - a->tv_nsec));
}

// Gives b - a in units of 1/unit second, rounded down. unit must divide 1000000000 evenly, as the
// divisor NS_PER_S / unit is an integer.
static int64_t timespec_diff(const struct timespec *a, const struct timespec *b, int64_t unit)
{
    int64_t seconds = (int64_t)b->tv_sec - (int64_t)a->tv_sec;
    int64_t nanoseconds = (int64_t)b->tv_nsec - (int64_t)a->tv_nsec;
    // The borrow makes the nanosecond part non-negative before the division, so -0.2 s in whole
    // seconds is -1, not 0.
    int64_t borrow = nanoseconds < 0 ? 1 : 0;
    return (seconds - borrow) * unit + (nanoseconds + borrow * NS_PER_S) / (NS_PER_S / unit);
}

int64_t util_timespec_diff_us(const struct timespec *a, const struct timespec *b) { return timespec_diff(a, b, 1000000); }
int64_t util_timespec_diff_ms(const struct timespec *a, const struct timespec *b) { return timespec_diff(a, b, 1000); }
int64_t util_timespec_diff_s(const struct timespec *a, const struct timespec *b) { return timespec_diff(a, b, 1); }

// Takes a duration and turns it into a deadline on the monotonic clock, which setting the wall
// clock does not move. Returns 0, -1 on failure, or the positive EINTR when a signal cut the sleep
// short; calling again then starts a full new duration.
static int sleep_until(uint64_t ns)
{
    struct timespec t;
    if (clock_gettime(CLOCK_MONOTONIC, &t) < 0) {
        LOG(LOG_ERR, "Failed to get time: %s", strerror(errno));
        return -1;
    }
    timespec_add(&t, ns);
    // clock_nanosleep returns the error number itself and leaves errno alone, hence the comparison
    // with r.
    int r = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL);
    if (r == EINTR)
        return EINTR;
    if (r != 0) {
        LOG(LOG_ERR, "Failed to sleep");
        return -1;
    }
    return 0;
}

int util_sleep_ns(uint32_t n) { return sleep_until(n); }
int util_sleep_us(uint32_t n) { return sleep_until((uint64_t)n * 1000); }
int util_sleep_ms(uint32_t n) { return sleep_until((uint64_t)n * 1000000); }

// The 64-bit difference is cut to 32 bits, so a time before the reference steps the counter back
// and the sum wraps modulo 2^32. Inverse of util_counter_to_time within half the counter range.
void util_time_to_counter(const struct timespec *ref_time, uint32_t ref_counter,
                          const struct timespec *time, uint32_t *counter)
{
    *counter = ref_counter + (uint32_t)util_timespec_diff_us(ref_time, time);
}

void util_counter_to_time(uint32_t ref_counter, const struct timespec *ref_time,
                          uint32_t counter, struct timespec *time)
{
    // Unsigned subtraction gives both distances around the ring. For reference 2000 and counter
    // 1000, backward is 1000 and forward is 4294966296, so the time lies 1000 us earlier.
    uint32_t forward = counter - ref_counter;
    uint32_t backward = ref_counter - counter;
    bool go_back;
    // Both distances are also equal when the counters match; go_back is then false and zero is
    // added.
    if (forward == backward) /* exactly half the range */
        go_back = counter > ref_counter;
    else
        go_back = backward < forward;
    *time = *ref_time;
    if (go_back)
        timespec_sub(time, (uint64_t)backward * 1000);
    else
        timespec_add(time, (uint64_t)forward * 1000);
}

// Mirrors whether the syslog mask lets debug through. It starts true because the default mask
// passes every priority.
static std::atomic<bool> util_debug_logged{true};

// Accepts syslog priorities; anything above LOG_DEBUG is clamped so that LOG_UPTO gets a valid
// one.
void util_set_log_level(unsigned level)
{
    if (level > LOG_DEBUG)
        level = LOG_DEBUG;
    setlogmask(LOG_UPTO((int)level));
    util_debug_logged.store(level >= LOG_DEBUG, std::memory_order_relaxed);
}

void util_hex_dump(const void *data, size_t size, const char *label, unsigned width)
{
    /* One relaxed load: the dump costs nothing while debug is masked. */
    if (!util_debug_logged.load(std::memory_order_relaxed) || width == 0 || !data)
        return;
    const unsigned char *bytes = (const unsigned char *)data;
    // Three characters per byte ("4f ") plus the terminator.
    size_t hex_size = (size_t)width * 3 + 1;
    char *hex = (char *)malloc(hex_size);
    char *text = (char *)malloc((size_t)width + 1);
    if (!hex || !text) {
        free(text);
        free(hex);
        return;
    }
    for (size_t offset = 0; offset < size; offset += width) {
        // The last row may be short: 20 bytes at width 16 give rows of 16 and 4. The padding in
        // the format keeps the text column aligned.
        size_t n = size - offset < width ? size - offset : width;
        for (size_t i = 0; i < n; i++) {
            unsigned char b = bytes[offset + i];
            snprintf(hex + i * 3, 4, "%.2x ", b);
            text[i] = (b >= 32 && b <= 126) ? (char)b : '.';
        }
        hex[n * 3] = '\0';
        text[n] = '\0';
        LOG(LOG_DEBUG, "%10s:  %-*s |%s|", label, (int)(3 * width), hex, text);
    }
    free(text);
    free(hex);
}

// Returns the total length, or -1 with the earlier text still intact. The caller owns the block
// and releases it with free.
int util_append_printf(char **text, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int needed = vsnprintf(NULL, 0, format, ap);
    va_end(ap);
    if (needed < 0) {
        LOG(LOG_ERR, "Failed to get needed length");
        return -1;
    }
    size_t old = *text ? strlen(*text) : 0;
    // On failure realloc leaves the old block alone, so *text stays valid. Arguments must not
    // point into *text, as the block may move before they are read again.
    char *grown = (char *)realloc(*text, old + (size_t)needed + 1);
    if (!grown) {
        LOG(LOG_ERR, "Failed to re allocate memory: %s", strerror(errno));
        return -1;
    }
    if (old == 0)
        grown[0] = '\0';
    *text = grown;
    // The first vsnprintf used up the argument list, so it is started afresh.
    va_start(ap, format);
    int written = vsnprintf(grown + old, (size_t)needed + 1, format, ap);
    va_end(ap);
    if (written != needed) {
        grown[old] = '\0';
        LOG(LOG_ERR, "Failed to format buffer");
        return -1;
    }
    return (int)(old + (size_t)needed);
}

// Needed before the first append, which passes items to realloc and relies on it being null or a
// heap block.
void util_vector_init(string_vector *v)
{
    v->items = NULL;
    v->count = 0;
}

// Stores a private copy and returns it, or null with the vector unchanged. The vector owns the
// copy; its address stays valid while the vector grows, since only the array of pointers moves.
char *util_vector_append(string_vector *v, const void *data, size_t n)
{
    // An empty item still gets one byte, so that null can only mean failure.
    char *copy = (char *)malloc(n ? n : 1);
    if (!copy)
        return NULL;
    if (n)
        memcpy(copy, data, n);
    char **items = (char **)realloc(v->items, (v->count + 1) * sizeof(*items));
    if (!items) {
        free(copy);
        return NULL;
    }
    items[v->count++] = copy;
    v->items = items;
    return copy;
}

char *util_vector_append_string(string_vector *v, const char *text)
{
    return util_vector_append(v, text, strlen(text) + 1);
}

// Leaves the vector as util_vector_init does, so it can be freed again or refilled.
void util_vector_free(string_vector *v)
{
    if (!v)
        return;
    for (size_t i = 0; i < v->count; i++)
        free(v->items[i]);
    free(v->items);
    v->items = NULL;
    v->count = 0;
}

// Returns 0 only in the final daemon process. The original process and the first child both get a
// positive pid and are expected to leave; -1 can come back in any of the three.
int util_daemonize(void)
{
    pid_t pid = fork();
    if (pid < 0) {
        LOG(LOG_ERR, "Failed to create a child process: %s", strerror(errno));
        return -1;
    }
    if (pid > 0)
        return pid;
    // Detaches from the terminal. This needs a process that does not lead its group, which the
    // first fork ensures.
    if (setsid() < 0) {
        LOG(LOG_ERR, "Failed to create a new session: %s", strerror(errno));
        return -1;
    }
    // The second child is no session leader, so opening a terminal later cannot make it the
    // controlling one.
    pid = fork();
    if (pid < 0) {
        LOG(LOG_ERR, "Failed to create a second child process: %s", strerror(errno));
        return -1;
    }
    if (pid > 0)
        return pid;
    // open and dup return the lowest free number, so each standard descriptor is closed just
    // before its replacement is made, in the order 0, 1, 2.
    if (close(0) < 0) {
        LOG(LOG_ERR, "Failed to close stdin: %s", strerror(errno));
        return -1;
    }
    int fd = open("/dev/null", O_RDONLY); /* must become descriptor 0, kept across exec */
    if (fd < 0) {
        LOG(LOG_ERR, "Failed to open stdin: %s", strerror(errno));
        return -1;
    }
    if (fd != 0) {
        LOG(LOG_ERR, "Mismatch stdin file descriptor: %s", strerror(EBADF));
        return -1;
    }
    if (close(1) < 0) {
        LOG(LOG_ERR, "Failed to close stdout: %s", strerror(errno));
        return -1;
    }
    fd = open("/dev/null", O_WRONLY);
    if (fd < 0) {
        LOG(LOG_ERR, "Failed to open stdout: %s", strerror(errno));
        return -1;
    }
    if (fd != 1) {
        LOG(LOG_ERR, "Mismatch stdout file descriptor: %s", strerror(EBADF));
        return -1;
    }
    if (close(2) < 0) {
        LOG(LOG_ERR, "Failed to close stderr: %s", strerror(errno));
        return -1;
    }
    fd = dup(1);
    if (fd < 0) {
        LOG(LOG_ERR, "Failed to duplicate stderr: %s", strerror(errno));
        return -1;
    }
    if (fd != 2) {
        LOG(LOG_ERR, "Mismatch stderr file descriptor: %s", strerror(EBADF));
        return -1;
    }
    // Relative paths resolve from the root after this, so callers need absolute ones.
    if (chdir("/") < 0) {
        LOG(LOG_ERR, "Failed to change working directory: %s", strerror(errno));
        return -1;
    }
    // Files created later get exactly the mode they ask for, such as the 0644 of the pid file.
    umask(0);
    return 0;
}

// The table ends at an entry whose signal is 0. On failure, handlers installed by earlier entries
// stay in place.
int util_handle_signals(const util_signal *table)
{
    for (const util_signal *s = table; s->signal != 0; s++) {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = s->handler;
        /* A call interrupted in the thread that takes the signal resumes rather than failing. */
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (sigaction(s->signal, &action, NULL) < 0) {
            LOG(LOG_ERR, "Failed to handle signal: %s: %s", strsignal(s->signal), strerror(errno));
            return -1;
        }
    }
    return 0;
}

// Returns the open descriptor, which the caller must keep: closing it drops the lock that marks
// this instance as running. A child made by fork does not inherit that lock.
int util_open_pid_file(const char *path)
{
    // No O_TRUNC here: the file may hold the pid of a running instance, so it is emptied only once
    // the lock is held.
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOG(LOG_ERR, "Failed to open pid file: %s: %s", path, strerror(errno));
        return -1;
    }
    // F_TLOCK fails at once instead of waiting when another process holds the lock.
    if (lockf(fd, F_TLOCK, 0) < 0) {
        LOG(LOG_ERR, "Failed to lock pid file: %s: %s", path, strerror(errno));
        close(fd);
        return -1;
    }
    if (ftruncate(fd, 0) < 0) {
        LOG(LOG_ERR, "Failed to clear pid file: %s: %s", path, strerror(errno));
        close(fd);
        return -1;
    }
    char text[32];
    int n = snprintf(text, sizeof(text), "%u\n", (unsigned)getpid());
    if (n < 0 || (size_t)n >= sizeof(text) || write(fd, text, (size_t)n) != n) {
        LOG(LOG_ERR, "Failed to write pid file: %s: %s", path, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}
