/*
 * Drives GPIO lines by reading and writing the short text attributes that sysfs keeps in a
 * directory for each line. A call builds the path, opens the attribute, moves one value and closes
 * the descriptor again, so nothing is held between calls. A line has to be exported before its
 * direction or value can be reached, and made an output before it is written.
 */
#include "gpio.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fabricboot {

namespace {

constexpr const char *kGpioRoot = "/sys/class/gpio";
constexpr size_t kPathMax = 64;

// A null attr gives the line's own directory. snprintf returns the length it needed, so n >= size
// means a cut-off path, which is refused rather than opened.
bool gpio_path(char *buf, size_t size, int line, const char *attr)
{
    int n = attr ? snprintf(buf, size, "%s/gpio%d/%s", kGpioRoot, line, attr)
                 : snprintf(buf, size, "%s/gpio%d", kGpioRoot, line);
    return n > 0 && size_t(n) < size;
}

// sysfs ignores the truncation; it keeps the emulated attribute files holding one value.
int open_for_write(const char *path)
{
    return open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
}

bool write_all(int fd, const char *text)
{
    size_t len = strlen(text);
    ssize_t n;
    // EINTR means that no byte was taken, so the whole text is sent again. A short write is not
    // resumed: it counts as failure.
    do {
        n = write(fd, text, len);
    } while (n < 0 && errno == EINTR);
    return n == ssize_t(len);
}

} // namespace

int gpio_export(int line)
{
    char path[kPathMax];
    struct stat st;
    // The directory exists once a line is exported, and exporting it a second time would fail with
    // EBUSY.
    if (gpio_path(path, sizeof path, line, nullptr) && stat(path, &st) == 0)
        return 0;

    char export_path[kPathMax];
    snprintf(export_path, sizeof export_path, "%s/export", kGpioRoot);
    int fd = open_for_write(export_path);
    if (fd < 0) {
        fprintf(stderr, "Failed to open export for writing\n");
        return -1;
    }
    char number[16];
    snprintf(number, sizeof number, "%d", line);
    bool ok = write_all(fd, number);
    close(fd);
    if (!ok) {
        fprintf(stderr, "Failed to export gpio\n");
        return -1;
    }
    return 0;
}

int gpio_direction(int line, int output)
{
    const char *wanted = output ? "out" : "in";
    char path[kPathMax];
    if (!gpio_path(path, sizeof path, line, "direction")) {
        fprintf(stderr, "Failed to open gpio direction\n");
        return -1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "Failed to open gpio direction\n");
        return -1;
    }
    char current[8] = {0};
    ssize_t n = read(fd, current, sizeof current - 1);
    close(fd);
    if (n < 0) {
        fprintf(stderr, "Failed to read value\n");
        return -1;
    }
    // The kernel ends the value with a newline, so "out\n" has to match "out". Skipping the write
    // matters for an output that is high: writing "out" again would drive it low.
    size_t len = strlen(wanted);
    if (size_t(n) >= len && strncmp(current, wanted, len) == 0 &&
        (size_t(n) == len || current[len] == '\n'))
        return 0;

    fd = open_for_write(path);
    if (fd < 0) {
        fprintf(stderr, "Failed to open gpio direction\n");
        return -1;
    }
    bool ok = write_all(fd, wanted);
    close(fd);
    if (!ok) {
        fprintf(stderr, "Failed to set direction\n");
        return -1;
    }
    return 0;
}

int gpio_write(int line, int level)
{
    char path[kPathMax];
    int fd = gpio_path(path, sizeof path, line, "value") ? open_for_write(path) : -1;
    if (fd < 0) {
        fprintf(stderr, "Failed to open gpio value for writing\n");
        return -1;
    }
    bool ok = write_all(fd, level ? "1" : "0");
    close(fd);
    if (!ok) {
        fprintf(stderr, "Failed to write value\n");
        return -1;
    }
    return 0;
}

int gpio_read(int line, int *level)
{
    char path[kPathMax];
    int fd = gpio_path(path, sizeof path, line, "value") ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        fprintf(stderr, "Failed to open gpio value for reading\n");
        return -1;
    }
    // Room for a digit, the newline and a terminating zero that read never overwrites, as atoi
    // needs one.
    char text[3] = {0};
    ssize_t n = read(fd, text, 2);
    close(fd);
    if (n <= 0) {
        fprintf(stderr, "Failed to read value\n");
        return -1;
    }
    *level = atoi(text);
    return 0;
}

} // namespace fabricboot
