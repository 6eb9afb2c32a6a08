// GPIO lines of the radio board through sysfs ("/sys/class/gpio").
#ifndef FABRICBOOT_GPIO_H
#define FABRICBOOT_GPIO_H

namespace fabricboot {

// 0 when the line is (already) exported, -1 after one line on standard error.
int gpio_export(int line);

// 0 when the line is (already) an output (output != 0) or an input; -1 after one line on
// standard error.
int gpio_direction(int line, int output);

// 0 after driving the line to level (0 or 1); -1 after one line on standard error.
int gpio_write(int line, int level);

// 0 with the line's level in *level, read as a number from its first two characters; -1 after one
// line on standard error.
int gpio_read(int line, int *level);

} // namespace fabricboot

#endif
