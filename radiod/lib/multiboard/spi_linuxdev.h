/*
 * The board's SPI link over spidev. One transaction addresses one target of the board (the FPGA
 * or an SX1301): a header (target and address, bit 7 of the address byte set for a write) and the
 * data. Short accesses are one full-duplex transfer; longer ones go in chunks of at most
 * SPI_CHUNK_SIZE bytes, each after its own header. The functions hold no lock: the caller
 * serialises the transfers of one device.
 */
#ifndef MULTIBOARD_SPI_LINUXDEV_H
#define MULTIBOARD_SPI_LINUXDEV_H

#include <stdint.h>

#define SPI_CHUNK_SIZE 1024
/* Accesses up to this size are one transfer. */
#define SPI_SHORT_ACCESS_MAX 10
/* FPGA targets take 15-bit addresses; the others 7-bit ones. */
#define SPI_TARGET_FPGA_MASTER 2
#define SPI_TARGET_FPGA_SLAVE 14
#define SPI_FPGA_ADDRESS_LIMIT 32768
#define SPI_CHIP_ADDRESS_LIMIT 128

/* Opens the device at speed_mhz (below 1: 1 MHz), mode 0, MSB first, 8-bit words; 0 or -1. */
int spi_linuxdev_open(const char *path, int speed_mhz, int *fd);
int spi_linuxdev_close(int fd);
/* status, when given, gets the second byte clocked back by a short access. 0 or -1. */
int spi_linuxdev_read(uint8_t target, int fd, uint16_t address, uint8_t *data, uint16_t size, uint8_t *status);
int spi_linuxdev_write(uint8_t target, int fd, uint16_t address, uint8_t *data, uint16_t size, uint8_t *status);

#endif
