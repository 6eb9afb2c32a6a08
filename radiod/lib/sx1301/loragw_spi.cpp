/*
 * Opens and closes the board's SPI link and moves bytes between the host and the chips behind it.
 * Opening collects the GPIO lines and SPI devices in one lgw_spi, power-cycles the radio and then
 * programs the FPGA. Reads and writes name a target: the EEPROM goes to its own driver, the others
 * get a command byte followed by the data. Errors come back as -1. The functions take no lock, so
 * calls on one link must not overlap.
 */
#include "loragw_spi.h"

#include "log.h"
#include "loragw_fpga_image.h"
#include "sleep.h"
#include "spi-spidev-imx.h"

#include <assert.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

// Waited after switching off as well as on, so the off-on cycle at open takes at least 200 ms.
#define RADIO_POWER_SETTLE_MS 100

/* The device behind a framed target; null after "Invalid spi target". */
static spi_device *target_device(lgw_spi *dev, uint8_t target)
{
    switch (target) {
    case LGW_SPI_SX1301: return dev->sx1301;
    case LGW_SPI_FPGA: return dev->fpga;
    case LGW_SPI_SX127X: return dev->sx127x;
    // The EEPROM also ends here: it has no framed access, so the read and write functions branch
    // off to its driver before coming this way.
    default:
        LOG(LOG_ERR, "Invalid spi target");
        return nullptr;
    }
}

/* One command byte, then the data, under one chip select; the command is
 * repeated at the start of every chunk of a long burst. */
static int frame(lgw_spi *dev, uint8_t target, uint8_t command, const uint8_t *tx, uint8_t *rx, uint16_t len)
{
    spi_device *spi = target_device(dev, target);
    if (!spi)
        return -1;
    // The command transfer only sends and the data transfer uses one direction, the other buffer
    // being null. The header flag marks the byte to be repeated for each chunk.
    spi_message m[2] = {
        {&command, nullptr, 1, 0, SPI_MSG_HEADER, 0},
        {tx, rx, len, 0, 0, 0},
    };
    return spi->transfer(spi, m, 2);
}

int lgw_spi_wb(lgw_spi *dev, uint8_t target, uint8_t address, const uint8_t *buf, uint16_t len)
{
    assert(dev);
    assert(buf && len);
    // Bit 7 of the command byte carries the direction, which leaves 7 bits for the address, 0 to
    // 127.
    assert(!(address & ~REG_ADDR_MASK));
    if (target == LGW_SPI_EEPROM)
        return dev->eeprom->write(dev->eeprom, address, buf, len);
    // Bit 7 set means write: address 0x10 goes out as 0x90, while a read sends it unchanged as
    // 0x10.
    return frame(dev, target, (uint8_t)(0x80 | address), buf, nullptr, len);
}

int lgw_spi_rb(lgw_spi *dev, uint8_t target, uint8_t address, uint8_t *buf, uint16_t len)
{
    assert(dev);
    assert(buf && len);
    assert(!(address & ~REG_ADDR_MASK));
    if (target == LGW_SPI_EEPROM)
        return dev->eeprom->read(dev->eeprom, address, buf, len);
    return frame(dev, target, address, nullptr, buf, len);
}

// Nothing is added here: the caller supplies both transfers, including any command byte the target
// expects.
int lgw_spi_msg(lgw_spi *dev, uint8_t target, const spi_message transfers[2])
{
    assert(dev);
    assert(transfers);
    if (target == LGW_SPI_EEPROM) {
        LOG(LOG_ERR, "Invalid spi target");
        return -1;
    }
    spi_device *spi = target_device(dev, target);
    return spi ? spi->transfer(spi, transfers, 2) : -1;
}

int spi_write_byte(lgw_spi *dev, uint8_t target, uint8_t address, uint8_t value)
{
    return lgw_spi_wb(dev, target, address, &value, 1);
}

int spi_read_byte(lgw_spi *dev, uint8_t target, uint8_t address, uint8_t *value)
{
    assert(value);
    return lgw_spi_rb(dev, target, address, value, 1);
}

int radio_enable(lgw_spi *dev, int on)
{
    assert(dev);
    LOG(LOG_DEBUG, "Powering %s the radio...", on ? "on" : "off");
    if (dev->radio_power->set_value(dev->radio_power, on ? 1 : 0) != 0)
        return -1;
    // The reset pulse, high then low, follows a change of power in either direction and is skipped
    // when the line was not opened.
    if (dev->radio_reset) {
        if (dev->radio_reset->set_value(dev->radio_reset, 1) != 0 ||
            dev->radio_reset->set_value(dev->radio_reset, 0) != 0)
            return -1;
    }
    util_sleep_ms(RADIO_POWER_SETTLE_MS);
    return 0;
}

int lgw_spi_open(lgw_spi **pdevice)
{
    assert(pdevice);
    *pdevice = nullptr;
    // Zeroed memory keeps unopened members null, which is how lgw_spi_close knows what to release
    // after a partial open.
    lgw_spi *dev = static_cast<lgw_spi *>(calloc(1, sizeof *dev));
    if (!dev) {
        LOG(LOG_ERR, "Failed to allocate memory: %s", strerror(errno));
        return -1;
    }
    const char *failure = nullptr;
    const uint8_t *image = nullptr;
    // The first step that fails ends the chain and names the failure. The order follows the
    // dependencies: the multiplexer's SPI device needs the chip select line, the multiplexer needs
    // that device, and the EEPROM driver needs a target of the multiplexer. Programming comes
    // last, with the whole link open.
    if (!(dev->fpga_cdone = gpio_open(LGW_GPIO_FPGA_CDONE, GPIO_MODE_INPUT)))
        failure = "Failed to open fpga cdone gpio";
    else if (!(dev->fpga_creset = gpio_open(LGW_GPIO_FPGA_CRESET, GPIO_MODE_OUTPUT_LOW)))
        failure = "Failed to open fpga creset gpio";
    else if (!(dev->fpga_csn = gpio_open(LGW_GPIO_FPGA_CSN, GPIO_MODE_OUTPUT_HIGH)))
        failure = "Failed to open fpga csn gpio";
    else if (!(dev->radio_power = gpio_open(LGW_GPIO_RADIO_ENABLE, GPIO_MODE_OUTPUT_LOW)))
        failure = "Failed to open radio enable gpio";
    else if (!(dev->sx1301 = spi_open(LGW_SPI_SX1301_PATH, nullptr)) ||
             dev->sx1301->set_speed(dev->sx1301, LGW_SPI_SPEED_HZ) != 0 ||
             dev->sx1301->set_mode(dev->sx1301, SPI_MW_DEFAULT) != 0)
        failure = "Failed to open sx1301 spi";
    else if (!(dev->mux_spi = spi_open(LGW_SPI_MUX_PATH, dev->fpga_csn)) ||
             dev->mux_spi->set_speed(dev->mux_spi, LGW_SPI_SPEED_HZ) != 0)
        failure = "Failed to open fpga mux spi";
    else if (!(dev->mux = spimux_open(dev->mux_spi)))
        failure = "Failed to open fpga mux device";
    else if (!(dev->fpga = dev->mux->get_spi(dev->mux, LGW_SPI_FPGA)))
        failure = "Failed to get fpga spi";
    else if (!(dev->eeprom_spi = dev->mux->get_spi(dev->mux, LGW_SPI_EEPROM)) ||
             dev->eeprom_spi->set_speed(dev->eeprom_spi, LGW_SPI_SPEED_HZ) != 0)
        failure = "Failed to get eeprom spi";
    else if (!(dev->sx127x = dev->mux->get_spi(dev->mux, LGW_SPI_SX127X)))
        failure = "Failed to get sx127x spi";
    else if (!(dev->eeprom = eeprom_open(dev->eeprom_spi)))
        failure = "Failed to open eeprom device";
    else if (radio_enable(dev, 0) != 0 || radio_enable(dev, 1) != 0)
        failure = "Failed to reset radio power";
    else if (!(image = fpga_image_choose()) || fpga_program_firmware(dev, image) != 0)
        failure = "Failed to program fpga";
    if (failure) {
        LOG(LOG_ERR, "%s", failure);
        lgw_spi_close(dev);
        return -1;
    }
    *pdevice = dev;
    return 0;
}

// Frees dev too, so the caller's pointer is invalid afterwards. Users go before what they use, for
// example the EEPROM driver before its SPI device.
int lgw_spi_close(lgw_spi *dev)
{
    assert(dev);
    if (dev->eeprom)
        dev->eeprom->close(dev->eeprom);
    if (dev->sx127x)
        dev->sx127x->close(dev->sx127x);
    if (dev->eeprom_spi)
        dev->eeprom_spi->close(dev->eeprom_spi);
    if (dev->fpga)
        dev->fpga->close(dev->fpga);
    if (dev->mux)
        dev->mux->close(dev->mux);
    if (dev->mux_spi)
        dev->mux_spi->close(dev->mux_spi);
    if (dev->sx1301)
        dev->sx1301->close(dev->sx1301);
    if (dev->radio_power) {
        // Must run while radio_reset is still open, since it may pulse that line. It adds the
        // settling delay to the close, and a failure here does not stop the release.
        radio_enable(dev, 0);
        dev->radio_power->close(dev->radio_power);
    }
    if (dev->radio_reset)
        dev->radio_reset->close(dev->radio_reset);
    if (dev->fpga_csn)
        dev->fpga_csn->close(dev->fpga_csn);
    if (dev->fpga_creset)
        dev->fpga_creset->close(dev->fpga_creset);
    if (dev->fpga_cdone)
        dev->fpga_cdone->close(dev->fpga_cdone);
    free(dev);
    return 0;
}
