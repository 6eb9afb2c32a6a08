/*
 * spidev devices: transfers split into chunks of at most 4096 bytes (the
 * spidev buffer) with the header messages repeated at the start of every
 * chunk, an optional chip-select GPIO driven here, and a per-message SPI mode
 * that is restored after the message; one mutex per device.
 */
#ifndef RADIOD_SPI_SPIDEV_IMX_H
#define RADIOD_SPI_SPIDEV_IMX_H

#include "gpio-sysfs.h"
#include "spi-device.h"

#define SPI_CHUNK_SIZE 4096u

/* Opens `path` read-write; `cs` (active low, may be null) stays the caller's. */
spi_device *spi_open(const char *path, gpio_device *cs);
int spi_close(spi_device *dev);
int spi_get_speed(spi_device *dev, uint32_t *hz);
int spi_set_speed(spi_device *dev, uint32_t hz);
int spi_get_mode(spi_device *dev, uint16_t *mode);
int spi_set_mode(spi_device *dev, uint16_t mode);
int spi_msg(spi_device *dev, const spi_message *messages, size_t count);

#endif
