/*
 * The SX1272 (or SX1276) "sniffer" of the radio board as a narrow FSK receiver
 * whose RSSI register the frequency scans read. Reached through the FPGA's SPI
 * multiplexer; the device has no state of its own besides the chip registers.
 */
#ifndef CORE_V1_SX1272_H
#define CORE_V1_SX1272_H

#include <stdint.h>

#define SX1272_XTAL_HZ 32000000u
#define SX1272_WAIT_TRIES 100
#define SX1272_WAIT_US 1000
#define SX1272_MODE_STANDBY 1
#define SX1272_MODE_RX 5
#define SX1272_REG_COUNT 0x71

typedef struct sx1272_device sx1272_device;

struct sx1272_device {
    void (*close)(sx1272_device *dev);
    int (*set_mode)(sx1272_device *dev, uint8_t mode);
    int (*set_bandwidth)(sx1272_device *dev, unsigned long hz);
    int (*set_bitrate)(sx1272_device *dev, unsigned long bps);
    int (*set_frequency)(sx1272_device *dev, unsigned long hz);
    int (*get_rssi)(sx1272_device *dev, int with_pll, uint8_t *raw);
    void (*dump_registers)(sx1272_device *dev);
};

/* The register 0x12 value and single-side width chosen for a channel width; -1 when none fits. */
int sx1272_bandwidth_code(unsigned long hz, uint8_t *code, unsigned long *single_side);
/* The carrier frequency word of registers 0x06..0x08. */
uint32_t sx1272_frequency_word(unsigned long hz);

int sx1272_update_register(uint8_t address, uint8_t value, uint8_t mask);
int sx1272_wait_register(uint8_t address, uint8_t value, uint8_t mask);
sx1272_device *sx1272_open(unsigned long bandwidth, unsigned long bitrate);

#endif
