/*
 * Moves bytes between the host and one target on the board through Linux spidev. Reads and writes
 * share one routine, which checks the address, builds the header and then picks a single transfer
 * or a chunked burst by size. The descriptor comes from the open function and belongs to the
 * caller, who passes it to each access and finally closes it.
 */
#include "spi_linuxdev.h"

#include "log.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr uint8_t WRITE_BIT = 0x80;
constexpr size_t HEADER_MAX = 3;

bool fpga_target(uint8_t target) { return target == SPI_TARGET_FPGA_MASTER || target == SPI_TARGET_FPGA_SLAVE; }

/* An address past the field would spill into the write bit or the target byte: refused, never
 * wrapped onto another register. */
bool address_ok(uint8_t target, uint16_t address)
{
    return address < (fpga_target(target) ? SPI_FPGA_ADDRESS_LIMIT : SPI_CHIP_ADDRESS_LIMIT);
}

size_t header(uint8_t target, uint16_t address, bool write, uint8_t *out)
{
    const uint8_t w = write ? WRITE_BIT : 0;
    out[0] = target;
    if (fpga_target(target)) {
        // The top bit of the first address byte is free because addresses stay below 32768: a
        // write to 0x1234 on target 2 sends 02 92 34.
        out[1] = static_cast<uint8_t>(w | ((address >> 8) & 0x7F));
        out[2] = static_cast<uint8_t>(address & 0xFF);
        return 3;
    }
    out[1] = static_cast<uint8_t>(w | (address & 0x7F));
    return 2;
}

int transfer(uint8_t target, int fd, uint16_t address, uint8_t *data, uint16_t size, uint8_t *status, bool write)
{
    // A null pointer is accepted with size 0, which sends the header alone and can still fetch the
    // status byte.
    if (data == nullptr && size != 0) {
        LOG(LOG_ERR, "null pointer data");
        return -1;
    }
    if (!address_ok(target, address)) {
        LOG(LOG_ERR, "invalid SPI address %i", static_cast<int>(address));
        return -1;
    }
    uint8_t head[HEADER_MAX];
    const size_t hlen = header(target, address, write, head);

    // Header and data share local buffers here, so a failed short read leaves the caller's data
    // untouched.
    if (size <= SPI_SHORT_ACCESS_MAX) {
        uint8_t tx[HEADER_MAX + SPI_SHORT_ACCESS_MAX] = {0};
        uint8_t rx[HEADER_MAX + SPI_SHORT_ACCESS_MAX] = {0};
        memcpy(tx, head, hlen);
        if (write && size != 0)
            memcpy(tx + hlen, data, size);
        spi_ioc_transfer k;
        // Zeroed fields make the driver use the speed and word size set when the device was
        // opened.
        memset(&k, 0, sizeof k);
        k.tx_buf = reinterpret_cast<uintptr_t>(tx);
        k.rx_buf = reinterpret_cast<uintptr_t>(rx);
        k.len = static_cast<uint32_t>(hlen + size);
        const int n = ioctl(fd, SPI_IOC_MESSAGE(1), &k);
        // The ioctl returns the number of bytes moved, header included, so a different count is a
        // failure as much as -1 is.
        if (n != static_cast<int>(hlen + size)) {
            LOG(LOG_ERR, "spi_linuxdev_%s failed, ioctl returned %i (errno %i)", write ? "write" : "read", n, errno);
            return -1;
        }
        // What comes back while the header goes out isn't data; the reply starts after hlen bytes.
        if (!write && size != 0)
            memcpy(data, rx + hlen, size);
        if (status != nullptr)
            *status = rx[1];
        return 0;
    }

    size_t done = 0;
    // 2500 bytes go as 1024, 1024 and 452. The header is built once and the address doesn't
    // advance between chunks, so each chunk starts at the same register. The status output is not
    // written on this path.
    while (done < size) {
        const size_t chunk = size - done < SPI_CHUNK_SIZE ? size - done : SPI_CHUNK_SIZE;
        spi_ioc_transfer k[2];
        memset(k, 0, sizeof k);
        // Header and data are two transfers of one message, so the chip select stays active
        // between them and the target sees one transaction.
        k[0].tx_buf = reinterpret_cast<uintptr_t>(head);
        k[0].len = static_cast<uint32_t>(hlen);
        if (write)
            k[1].tx_buf = reinterpret_cast<uintptr_t>(data + done);
        else
            k[1].rx_buf = reinterpret_cast<uintptr_t>(data + done);
        k[1].len = static_cast<uint32_t>(chunk);
        const int n = ioctl(fd, SPI_IOC_MESSAGE(2), k);
        /* A short or failed chunk ends the burst: what follows would land at the wrong place. */
        if (n != static_cast<int>(hlen + chunk))
            break;
        done += chunk;
    }
    // After a failed read the chunks that did arrive are already in data, so the caller must not
    // use the buffer.
    if (done != size) {
        LOG(LOG_ERR, "SPI BURST %s FAILURE", write ? "WRITE" : "READ");
        return -1;
    }
    return 0;
}

} // namespace

int spi_linuxdev_open(const char *path, int speed_mhz, int *fd)
{
    if (path == nullptr) {
        LOG(LOG_ERR, "null pointer path");
        return -1;
    }
    if (fd == nullptr) {
        LOG(LOG_ERR, "null pointer spi_ref");
        return -1;
    }
    const int dev = open(path, O_RDWR | O_CLOEXEC);
    if (dev < 0) {
        LOG(LOG_ERR, "open() function failed - %s (%s)", strerror(errno), path);
        return -1;
    }
    uint8_t mode = SPI_MODE_0, lsb = 0, bits = 8;
    // The test before the multiplication also keeps a negative speed from turning into a huge
    // unsigned one.
    uint32_t speed = speed_mhz < 1 ? 1000000u : static_cast<uint32_t>(speed_mhz) * 1000000u;
    bool ok = true;
    // Each setting is written and then read back into the same variable, so the speed logged at
    // the end is the one the driver reports. The chain stops at the first step that fails.
    if (ioctl(dev, SPI_IOC_WR_MODE, &mode) < 0 || ioctl(dev, SPI_IOC_RD_MODE, &mode) < 0) {
        LOG(LOG_ERR, "ioctl() failed to set SPI mode - %s", strerror(errno));
        ok = false;
    } else if (ioctl(dev, SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0 || ioctl(dev, SPI_IOC_RD_MAX_SPEED_HZ, &speed) < 0) {
        LOG(LOG_ERR, "ioctl() failed to set SPI maximum clock speed - %s", strerror(errno));
        ok = false;
    } else if (ioctl(dev, SPI_IOC_WR_LSB_FIRST, &lsb) < 0 || ioctl(dev, SPI_IOC_RD_LSB_FIRST, &lsb) < 0) {
        LOG(LOG_ERR, "ioctl() failed to set SPI bit endianness - %s", strerror(errno));
        ok = false;
    } else if (ioctl(dev, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0 || ioctl(dev, SPI_IOC_RD_BITS_PER_WORD, &bits) < 0) {
        LOG(LOG_ERR, "ioctl() failed to set SPI word size - %s", strerror(errno));
        ok = false;
    }
    if (!ok) {
        // The descriptor is closed here because *fd is set on success alone, and the caller would
        // have nothing to close.
        close(dev);
        return -1;
    }
    LOG(LOG_DEBUG, "SPI speed set to %d Hz", static_cast<int>(speed));
    LOG(LOG_DEBUG, "SPI port opened successfully");
    *fd = dev;
    return 0;
}

int spi_linuxdev_close(int fd)
{
    if (close(fd) != 0) {
        LOG(LOG_ERR, "close( ) function failed");
        return -1;
    }
    LOG(LOG_DEBUG, "SPI port closed successfully");
    return 0;
}

int spi_linuxdev_read(uint8_t target, int fd, uint16_t address, uint8_t *data, uint16_t size, uint8_t *status)
{
    return transfer(target, fd, address, data, size, status, false);
}

int spi_linuxdev_write(uint8_t target, int fd, uint16_t address, uint8_t *data, uint16_t size, uint8_t *status)
{
    // The data pointer is not const because both directions share one routine; for a write the
    // buffer is just read from.
    return transfer(target, fd, address, data, size, status, true);
}
