/*
 * The one operation table of every SPI endpoint of the radio board: a spidev
 * device (spi-spidev-imx) or a target behind the FPGA multiplexer (spimux).
 */
#ifndef RADIOD_SPI_DEVICE_H
#define RADIOD_SPI_DEVICE_H

#include <stddef.h>
#include <stdint.h>

/* Mode word: three groups, each with a present bit. A group whose present bit
 * is clear is left unchanged by set_mode. */
#define SPI_MW_CLOCK_MASK 0x0007u /* bit 0 present, bits 1-2 the SPI mode */
#define SPI_MW_MODE0 0x0001u
#define SPI_MW_MODE1 0x0003u
#define SPI_MW_MODE2 0x0005u
#define SPI_MW_MODE3 0x0007u
#define SPI_MW_ORDER_MASK 0x0018u /* bit 3 present, bit 4 least significant bit first */
#define SPI_MW_MSB_FIRST 0x0008u
#define SPI_MW_LSB_FIRST 0x0018u
#define SPI_MW_WORD_MASK 0x00E0u /* bit 5 present, bits 6-7 the word size */
#define SPI_MW_WORD8 0x0060u
#define SPI_MW_WORD16 0x00A0u
#define SPI_MW_WORD32 0x00E0u
#define SPI_MW_GROUPS 0x00FFu
/* Message flags only */
#define SPI_MSG_CS_CHANGE 0x0100u /* release the chip select after this message */
#define SPI_MSG_HEADER 0x0200u    /* repeated at the start of every chunk */

/* SPI mode 0, most significant bit first, 8-bit words. */
#define SPI_MW_DEFAULT (SPI_MW_MODE0 | SPI_MW_MSB_FIRST | SPI_MW_WORD8)

typedef struct spi_message {
    const void *tx_buf; /* null: zeros are sent */
    void *rx_buf;       /* null: received bytes are discarded */
    uint32_t len;
    uint32_t speed_hz;  /* 0: the device's speed */
    uint16_t flags;     /* mode-word groups for this message only, plus bits 8 and 9 */
    uint16_t delay_usecs;
} spi_message;

typedef struct spi_device spi_device;

struct spi_device {
    int (*close)(spi_device *dev);
    int (*get_speed)(spi_device *dev, uint32_t *hz);
    int (*set_speed)(spi_device *dev, uint32_t hz);
    int (*get_mode)(spi_device *dev, uint16_t *mode);
    int (*set_mode)(spi_device *dev, uint16_t mode);
    int (*transfer)(spi_device *dev, const spi_message *messages, size_t count);
};

#endif
