/*
 * The FPGA's SPI multiplexer: each target (1 FPGA registers, 2 EEPROM, 3
 * SX127x) becomes an spi_device whose transfers begin with a one-byte header
 * naming the target, sent on the multiplexer's own spi_device.
 */
#ifndef RADIOD_SPIMUX_H
#define RADIOD_SPIMUX_H

#include "spi-device.h"

typedef struct spimux spimux;

struct spimux {
    void (*close)(spimux *mux);
    spi_device *(*get_spi)(spimux *mux, uint8_t target);
    spi_device *spi; /* the multiplexer's device, closed by its owner */
};

spimux *spimux_open(spi_device *spi);
spi_device *spimux_get_spi(spimux *mux, uint8_t target);
void spimux_close(spimux *mux);

int spi_spimux_get_speed(spi_device *dev, uint32_t *hz);
int spi_spimux_set_speed(spi_device *dev, uint32_t hz);
int spi_spimux_get_mode(spi_device *dev, uint16_t *mode);
int spi_spimux_set_mode(spi_device *dev, uint16_t mode);
int spi_spimux_msg(spi_device *dev, const spi_message *messages, size_t count);
int spimux_target_close(spi_device *dev);

#endif
