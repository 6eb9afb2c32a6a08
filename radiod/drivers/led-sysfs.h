/*
 * An LED through sysfs, armed with the kernel's "oneshot" trigger: each blink
 * is one short flash.
 */
#ifndef RADIOD_LED_SYSFS_H
#define RADIOD_LED_SYSFS_H

typedef struct led_device led_device;

struct led_device {
    void (*close)(led_device *dev);
    int (*blink)(led_device *dev);
    int trigger; /* "/sys/class/leds/%s/trigger", -1 when not open */
    int shot;    /* "/sys/class/leds/%s/shot", -1 when not open */
};

led_device *led_open(const char *name);
int led_blink(led_device *dev);
void led_close(led_device *dev);

#endif
