/*
 * Drives one GPIO line through the text files of the kernel's sysfs interface. Opening exports the
 * line if its directory is missing, opens the direction and value files and applies the mode;
 * later calls rewind these files and read or write them again. A line can be given up in two ways:
 * closing turns it into an input and unexports it, while releasing frees the record and leaves the
 * line as it stands. The -1 markers in the record tell the close paths how far opening got.
 */
#include "gpio-sysfs.h"
#include "log.h"


#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define GPIO_PATH_MAX 64

static const char gpio_export_path[] = "/sys/class/gpio/export";
static const char gpio_unexport_path[] = "/sys/class/gpio/unexport";

/* Writes the line number to export or unexport; 0 or -1 after one log line. */
static int gpio_write_number(const char *path, unsigned pin)
{
    // Room for the ten digits of the largest 32-bit number and the terminator.
    char text[16];
    int n = snprintf(text, sizeof text, "%u", pin);
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        LOG(LOG_ERR, "Failed to open: %s: %s", path, strerror(errno));
        return -1;
    }
    if (write(fd, text, (size_t)n) != n) {
        LOG(LOG_ERR, "Failed to write: %s: %s", path, strerror(errno));
        close(fd);
        return -1;
    }
    close(fd);
    return 0;
}

// Opens read-write because the same descriptor serves the get and the set calls; the caller owns
// it.
static int gpio_open_file(unsigned pin, const char *file)
{
    char path[GPIO_PATH_MAX];
    snprintf(path, sizeof path, "/sys/class/gpio/gpio%u/%s", pin, file);
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        LOG(LOG_ERR, "Failed to open: %s: %s", path, strerror(errno));
    return fd;
}

gpio_device *gpio_open(unsigned pin, int mode)
{
    gpio_device *dev = static_cast<gpio_device *>(calloc(1, sizeof *dev));
    if (!dev) {
        LOG(LOG_ERR, "Failed to allocate memory: %s", strerror(errno));
        return nullptr;
    }
    dev->close = gpio_close;
    dev->get_mode = gpio_get_mode;
    dev->set_mode = gpio_set_mode;
    dev->get_value = gpio_get_value;
    dev->set_value = gpio_set_value;
    dev->pin = -1;
    dev->direction = -1;
    dev->value = -1;

    char path[GPIO_PATH_MAX];
    snprintf(path, sizeof path, "/sys/class/gpio/gpio%u", pin);
    // A line that is already exported is used as it is, since the kernel refuses a second export.
    if (access(path, F_OK) != 0) {
        if (errno != ENOENT) {
            LOG(LOG_ERR, "Failed to access: %s: %s", path, strerror(errno));
            gpio_close(dev);
            return nullptr;
        }
        if (gpio_write_number(gpio_export_path, pin) != 0) {
            gpio_close(dev);
            return nullptr;
        }
    }
    // From here on gpio_close unexports the line, even when it had been exported before this call.
    dev->pin = (int)pin;
    LOG(LOG_DEBUG, "Opening gpio device /sys/class/gpio/gpio%u", pin);

    dev->direction = gpio_open_file(pin, "direction");
    if (dev->direction >= 0)
        dev->value = gpio_open_file(pin, "value");
    // If the direction file did not open, value is still -1, so this test covers both files.
    if (dev->value < 0 || gpio_set_mode(dev, mode) != 0) {
        gpio_close(dev);
        return nullptr;
    }
    return dev;
}

int gpio_set_mode(gpio_device *dev, int mode)
{
    assert(dev);
    // The file stays open between calls, so the offset is put back to the start before each
    // access.
    if (lseek(dev->direction, 0, SEEK_SET) < 0) {
        LOG(LOG_ERR, "Failed to reposition offset: %s", strerror(errno));
        return -1;
    }
    // The direction is written before the level because sysfs rejects a value write on an input.
    // GPIO_MODE_OUTPUT_HIGH, 0x21, thus writes "out" and then "1".
    if (mode & GPIO_MODE_OUTPUT) {
        if (write(dev->direction, "out", 3) != 3) {
            LOG(LOG_ERR, "Failed to write: %s", strerror(errno));
            return -1;
        }
        return gpio_set_value(dev, mode & 1);
    }
    if (write(dev->direction, "in", 2) != 2) {
        LOG(LOG_ERR, "Failed to write: %s", strerror(errno));
        return -1;
    }
    return 0;
}

int gpio_get_mode(gpio_device *dev)
{
    assert(dev);
    // Three bytes hold "out" without a terminator, hence the comparison by length. An input reads
    // as "in" and a newline, which is why two or more bytes are accepted there.
    char buf[3] = {0};
    if (lseek(dev->direction, 0, SEEK_SET) < 0) {
        LOG(LOG_ERR, "Failed to reposition offset: %s", strerror(errno));
        return -1;
    }
    ssize_t n = read(dev->direction, buf, sizeof buf);
    if (n < 0) {
        LOG(LOG_ERR, "Failed to read: %s", strerror(errno));
        return -1;
    }
    if (n >= 2 && buf[0] == 'i' && buf[1] == 'n')
        return GPIO_MODE_INPUT;
    // The level is not part of the answer: a line driven high also gives 0x20.
    if (n == 3 && memcmp(buf, "out", 3) == 0)
        return GPIO_MODE_OUTPUT;
    return -1;
}

// Bit 0 alone decides the level, so a value of 2 writes "0".
int gpio_set_value(gpio_device *dev, int value)
{
    assert(dev);
    if (lseek(dev->value, 0, SEEK_SET) < 0) {
        LOG(LOG_ERR, "Failed to reposition offset: %s", strerror(errno));
        return -1;
    }
    if (write(dev->value, (value & 1) ? "1" : "0", 1) != 1) {
        LOG(LOG_ERR, "Failed to write: %s", strerror(errno));
        return -1;
    }
    return 0;
}

int gpio_get_value(gpio_device *dev)
{
    assert(dev);
    char buf[2] = {0};
    if (lseek(dev->value, 0, SEEK_SET) < 0) {
        LOG(LOG_ERR, "Failed to reposition offset: %s", strerror(errno));
        return -1;
    }
    if (read(dev->value, buf, sizeof buf) < 0) {
        LOG(LOG_ERR, "Failed to read: %s", strerror(errno));
        return -1;
    }
    // An empty read leaves the zeroed buffer and ends as -1, like other unexpected text.
    return buf[0] == '1' ? 1 : buf[0] == '0' ? 0 : -1;
}

// Accepts null, unlike gpio_close, and writes nothing to the line.
void gpio_release(gpio_device *dev)
{
    if (dev == NULL)
        return;
    if (dev->direction >= 0)
        close(dev->direction);
    if (dev->value >= 0)
        close(dev->value);
    free(dev);
}

void gpio_close(gpio_device *dev)
{
    assert(dev);
    if (dev->direction >= 0) {
        // Must come before the descriptors are closed, as it writes through the direction file.
        // Its result is ignored so that the cleanup goes on.
        gpio_set_mode(dev, GPIO_MODE_INPUT);
        close(dev->direction);
    }
    if (dev->value >= 0)
        close(dev->value);
    if (dev->pin >= 0) {
        char path[GPIO_PATH_MAX];
        snprintf(path, sizeof path, "/sys/class/gpio/gpio%d", dev->pin);
        // Skips the unexport, and its error log, when the line's directory is already gone.
        if (access(path, F_OK) == 0)
            gpio_write_number(gpio_unexport_path, (unsigned)dev->pin);
    }
    free(dev);
}
