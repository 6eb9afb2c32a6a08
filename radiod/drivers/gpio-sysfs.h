/*
 * A GPIO line through sysfs, its direction and value files kept open.
 */
#ifndef RADIOD_GPIO_SYSFS_H
#define RADIOD_GPIO_SYSFS_H

/* Mode word: bit 5 set = output; for an output, bit 0 is the level set with the mode. */
#define GPIO_MODE_INPUT 0x00
#define GPIO_MODE_OUTPUT 0x20
#define GPIO_MODE_OUTPUT_LOW 0x20
#define GPIO_MODE_OUTPUT_HIGH 0x21

typedef struct gpio_device gpio_device;

struct gpio_device {
    void (*close)(gpio_device *dev);
    int (*get_mode)(gpio_device *dev);
    int (*set_mode)(gpio_device *dev, int mode);
    int (*get_value)(gpio_device *dev);
    int (*set_value)(gpio_device *dev, int value);
    int pin;       /* -1 until the line is known to be exported */
    int direction; /* "/sys/class/gpio/gpio%u/direction", -1 when not open */
    int value;     /* "/sys/class/gpio/gpio%u/value", -1 when not open */
};

/* Exports the line when needed and sets its mode; null after one log line. */
gpio_device *gpio_open(unsigned pin, int mode);
/* Turns the line into an input and unexports it. */
void gpio_close(gpio_device *dev);
/* Closes the files but leaves the line exported and driven as it is (a supply switch that must
 * keep its board powered after the program ends). */
void gpio_release(gpio_device *dev);
int gpio_get_mode(gpio_device *dev);
int gpio_set_mode(gpio_device *dev, int mode);
int gpio_get_value(gpio_device *dev);
int gpio_set_value(gpio_device *dev, int value);

#endif
