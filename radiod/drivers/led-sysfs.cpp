/*
 * Makes an LED flash on request by way of the kernel's LED class files. Opening selects the
 * one-shot trigger and then opens the file that fires it; a blink is one small write to that file,
 * and the kernel times the flash. Closing gives back the descriptors and leaves the trigger
 * selected.
 */
#include "led-sysfs.h"
#include "log.h"


#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define LED_PATH_MAX 256

static int led_open_file(const char *name, const char *file, int flags)
{
    char path[LED_PATH_MAX];
    int n = snprintf(path, sizeof path, "/sys/class/leds/%s/%s", name, file);
    // snprintf returns the length it needed, so 256 or more means a truncated path, which could
    // name a different file.
    if (n < 0 || (size_t)n >= sizeof path) {
        LOG(LOG_ERR, "Failed to open: /sys/class/leds/%s/%s: %s", name, file, strerror(ENAMETOOLONG));
        return -1;
    }
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0)
        LOG(LOG_ERR, "Failed to open: %s: %s", path, strerror(errno));
    return fd;
}

led_device *led_open(const char *name)
{
    assert(name);
    led_device *dev = static_cast<led_device *>(calloc(1, sizeof *dev));
    if (!dev) {
        LOG(LOG_ERR, "Failed to allocate memory: %s", strerror(errno));
        return nullptr;
    }
    dev->close = led_close;
    dev->blink = led_blink;
    // Marks both files as not open, so that led_close can clean up after a failure at either step.
    dev->trigger = -1;
    dev->shot = -1;
    LOG(LOG_DEBUG, "Opening led device /sys/class/leds/%s", name);

    dev->trigger = led_open_file(name, "trigger", O_RDWR);
    if (dev->trigger < 0) {
        led_close(dev);
        return nullptr;
    }
    // Must precede the opening of "shot": the kernel creates that file when this trigger becomes
    // active.
    if (write(dev->trigger, "oneshot", 7) != 7) {
        LOG(LOG_ERR, "Failed to configure: %s", strerror(errno));
        led_close(dev);
        return nullptr;
    }
    dev->shot = led_open_file(name, "shot", O_WRONLY);
    if (dev->shot < 0) {
        led_close(dev);
        return nullptr;
    }
    return dev;
}

// Returns once the kernel has taken the request, without waiting for the flash to end.
int led_blink(led_device *dev)
{
    assert(dev);
    if (lseek(dev->shot, 0, SEEK_SET) < 0) {
        LOG(LOG_ERR, "Failed to reposition offset: %s", strerror(errno));
        return -1;
    }
    if (write(dev->shot, "1", 1) != 1) {
        LOG(LOG_ERR, "Failed to write: %s", strerror(errno));
        return -1;
    }
    return 0;
}

void led_close(led_device *dev)
{
    assert(dev);
    if (dev->trigger >= 0)
        close(dev->trigger);
    if (dev->shot >= 0)
        close(dev->shot);
    free(dev);
}
