/*
 * The board's 93LC46B Microwire EEPROM (64 words of 16 bits), byte-addressed,
 * reached through an spi_device (target 2 of the FPGA multiplexer). The first
 * byte received for a word is the byte at the lower offset.
 */
#ifndef RADIOD_EEPROM_93LC46B_H
#define RADIOD_EEPROM_93LC46B_H

#include "spi-device.h"

#include <stddef.h>
#include <stdint.h>

#define EEPROM_93LC46B_SIZE 128u
#define EEPROM_93LC46B_WORDS 64u

typedef struct eeprom_device eeprom_device;

struct eeprom_device {
    void (*close)(eeprom_device *dev);
    int (*erase)(eeprom_device *dev);
    int (*read)(eeprom_device *dev, unsigned offset, uint8_t *buffer, size_t length);
    int (*write)(eeprom_device *dev, unsigned offset, const uint8_t *buffer, size_t length);
    spi_device *spi; /* the EEPROM target, closed by its owner */
};

eeprom_device *eeprom_open(spi_device *spi);
int eeprom_93lc46b_read(eeprom_device *dev, unsigned offset, uint8_t *buffer, size_t length);
int eeprom_93lc46b_write(eeprom_device *dev, unsigned offset, const uint8_t *buffer, size_t length);
int eeprom_93lc46b_erase(eeprom_device *dev);
void eeprom_close(eeprom_device *dev);

#endif
