// The hardware of the gateway that is not radio: supply voltages (libsensors), the power-loss
// test the power monitor polls, the CPU counters of /proc/stat, the SoC temperature, the
// ambient-light sensor of the door, the backhaul LEDs, GPIO export and the capability bits of
// each platform (from the platform identification, boardid).
//
// libsensors runs under one mutex; everything else is a stateless file access.
#pragma once

#include <cstdint>

constexpr uint32_t HW_CAP_GPS = 0x1;
constexpr uint32_t HW_CAP_LIGHT_SENSOR = 0x2;
constexpr uint32_t HW_CAP_RED_LED = 0x4;
constexpr uint32_t HW_CAP_GREEN_LED = 0x8;

constexpr double HW_BASE_STATION_MAIN_MIN = 40.0;   // volts: the main supply is present
constexpr double HW_POE_MIN = 10.8;                 // volts on "12V_POE"
constexpr int HW_POWER_GPIO = 116;

constexpr const char* HW_GPIO_DIR = "/sys/class/gpio";
constexpr const char* HW_THERMAL_ZONE = "/sys/class/thermal/thermal_zone0/temp";
constexpr const char* HW_LED_GREEN = "/sys/class/leds/led2:green:backhaul";
constexpr const char* HW_LED_RED = "/sys/class/leds/led2:red:backhaul";
constexpr const char* HW_LIGHT_DIR = "/sys/bus/iio/devices/iio:device2";

struct hw_cpu_stat_t {
  unsigned long user, system, idle, nice, iowait, irq, softirq, steal, total;
};

// 0 with the volts of the last detected feature labelled label, -1 (value untouched) when none.
int get_sensor_voltage(const char* label, double* value);
// The main supply of the platform in volts, -1.0 when unknown or unreadable.
double _get_main_power(uint32_t platform);
// Source 1 main supply, 2 the auxiliary (PoE) supply of the base station below 40 V.
void app_get_voltage_info(float* volts, uint8_t* source);
// 1 while power is present, 0 on power loss. A supply sensor or power GPIO that cannot be read
// says nothing about the power: it counts as present (logged once), so that a missing driver
// can never halt the gateway.
int app_voltage_state();
int gpio_export(int gpio);
int read_int_file(const char* path);
// 0 with the counters (total: the sum of the eight), -1 when /proc/stat cannot be read.
int getProcCpuStat(hw_cpu_stat_t* stat);
int get_temperature();
uint32_t hw_get_capabilities();
void light_sensor_init();
// -1 without the light sensor, else its reading (0 when unreadable).
int light_sensor_read();
// colour 1 green, 0 red; mode 1 oneshot, 3 none, others timer. 0, or -1 (logged).
int set_hwled_state(int colour, int mode);
// state 0 to 3: the backhaul LED pattern; -1 for another state.
int set_led_state(int state);
