/*
 * The SPI link of the small-cell radio board: the GPIO lines of the FPGA and
 * the radio power, the SX1301 on its own spidev, and the FPGA's multiplexer on
 * a second spidev with its targets (FPGA registers, board EEPROM, SX127x).
 * Opening the link programs the FPGA. One link per process; callers hold the
 * concentrator mutex.
 */
#ifndef LORAGW_SPI_H
#define LORAGW_SPI_H

#include "eeprom-93lc46b.h"
#include "gpio-sysfs.h"
#include "spi-device.h"
#include "spimux.h"

#include <stdint.h>

/* SPI targets of the link operations */
#define LGW_SPI_SX1301 0
#define LGW_SPI_FPGA 1
#define LGW_SPI_EEPROM 2
#define LGW_SPI_SX127X 3

#define REG_ADDR_MASK 0x7F

/* Board wiring */
#define LGW_GPIO_FPGA_CDONE 130
#define LGW_GPIO_FPGA_CRESET 129
#define LGW_GPIO_FPGA_CSN 96
#define LGW_GPIO_RADIO_ENABLE 102
#define LGW_SPI_SX1301_PATH "/dev/spidev0.0"
#define LGW_SPI_MUX_PATH "/dev/spidev1.0"
#define LGW_SPI_SPEED_HZ 1000000u

typedef struct lgw_spi {
    gpio_device *fpga_cdone;   /* input */
    gpio_device *fpga_creset;  /* output, initially 0 */
    gpio_device *fpga_csn;     /* output, initially 1 */
    gpio_device *radio_reset;  /* not wired on this board: never opened */
    gpio_device *radio_power;  /* output, initially 0 */
    spi_device *sx1301;        /* "/dev/spidev0.0" */
    spi_device *mux_spi;       /* "/dev/spidev1.0", chip select through fpga_csn */
    spimux *mux;
    spi_device *fpga;          /* multiplexer target 1 */
    spi_device *eeprom_spi;    /* multiplexer target 2 */
    spi_device *sx127x;        /* multiplexer target 3 */
    eeprom_device *eeprom;
} lgw_spi;

/* Opens everything and programs the FPGA; on failure *pdevice stays null. */
int lgw_spi_open(lgw_spi **pdevice);
/* Releases in reverse order, powering the radio off; always 0. */
int lgw_spi_close(lgw_spi *dev);
int lgw_spi_wb(lgw_spi *dev, uint8_t target, uint8_t address, const uint8_t *buf, uint16_t len);
int lgw_spi_rb(lgw_spi *dev, uint8_t target, uint8_t address, uint8_t *buf, uint16_t len);
/* A message of two transfers on target 0, 1 or 3. */
int lgw_spi_msg(lgw_spi *dev, uint8_t target, const spi_message transfers[2]);
int spi_write_byte(lgw_spi *dev, uint8_t target, uint8_t address, uint8_t value);
int spi_read_byte(lgw_spi *dev, uint8_t target, uint8_t address, uint8_t *value);
int radio_enable(lgw_spi *dev, int on);

#endif
