/*
 * Carries register, field, burst and EEPROM traffic over two SPI devices. link_connect opens both,
 * probes the FPGA to decide whether frames carry a target byte, then checks the SX1301 and selects
 * its page 0. Byte and burst calls put a header in front of their data and go through
 * target_message, which picks the descriptor and handles chip select; field calls are built on
 * them. The EEPROM calls go round that path, because they manage chip select themselves, and they
 * need the link held in current.
 */
#include "link.h"

#include "fpga.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace fabricboot {

namespace {

// Owned here: link_connect stores the handle and link_disconnect frees it and sets this to null.
// It is stored before the chips are probed, so after a failed link_connect it may still be set and
// link_disconnect is due.
link_t current = nullptr;
int multiplexed = 0;
int page = -1;
bool full_start = false;

constexpr uint8_t kSx1301Version = 103;
// Target byte, command byte and one data byte.
constexpr size_t kFrameMax = 3;

void sleep_ns(long ns)
{
    struct timespec ts = {ns / 1000000000L, ns % 1000000000L};
    // The remaining time is written back into ts, so an interrupted sleep goes on with what is
    // left. clock_nanosleep returns the error itself and does not set errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

spi_ioc_transfer make_transfer(const uint8_t *tx, uint8_t *rx, size_t len, uint32_t speed)
{
    spi_ioc_transfer tr;
    // Clears the fields not set below, such as the delay and chip-select options, which the driver
    // would otherwise act on.
    memset(&tr, 0, sizeof tr);
    tr.tx_buf = reinterpret_cast<uintptr_t>(tx);
    tr.rx_buf = reinterpret_cast<uintptr_t>(rx);
    tr.len = uint32_t(len);
    tr.speed_hz = speed;
    tr.bits_per_word = 8;
    return tr;
}

// The descriptor a target's traffic goes over, or -1.
int target_fd(link_t link, uint8_t target)
{
    if (link == nullptr)
        return -1;
    return target == kTargetSx1301 ? *link : fpga_spi_fd();
}

// Sends n transfers as one message on the target's device; transfers to a multiplexed target are
// bracketed by the FPGA chip-select line. Returns the byte count the driver reports, or -1.
int target_message(link_t link, uint8_t target, spi_ioc_transfer *tr, unsigned n)
{
    int fd = target_fd(link, target);
    if (fd < 0)
        return -1;
    if (target != kTargetSx1301 && fpga_select(0) != 0)
        return -1;
    // The result is kept until chip select has been raised, so the line is released after a failed
    // transfer too.
    int r = ioctl(fd, SPI_IOC_MESSAGE(n), tr);
    if (target != kTargetSx1301 && fpga_select(1) != 0)
        return -1;
    return r;
}

// hdr needs room for two bytes. Command 0x81 for target 1 gives 01 81 when multiplexed and 81
// alone otherwise; the SX1301 never gets a target byte.
size_t frame_header(uint8_t *hdr, int mux, uint8_t target, uint8_t command)
{
    size_t n = 0;
    if (mux && target != kTargetSx1301)
        hdr[n++] = target;
    hdr[n++] = command;
    return n;
}

// A setting counts only if the driver reads back the same value. T must have the size the ioctl
// moves: one byte for mode, bit order and word size, four for speed.
template <typename T> bool set_and_check(int fd, unsigned long wr, unsigned long rd, T value)
{
    T back = 0;
    return ioctl(fd, wr, &value) >= 0 && ioctl(fd, rd, &back) >= 0 && back == value;
}

// One of tx and rx is null, which makes the data phase one-way. 2500 bytes go out as 1024, 1024
// and 452, each chunk behind the same header and address. A failed chunk does not end the loop; it
// leaves moved short of length, and the call returns -1.
int burst(link_t link, int mux, uint8_t target, uint8_t command, const uint8_t *tx, uint8_t *rx,
          size_t length)
{
    if (length < 1 || length > kLinkBurstMax)
        return -1;
    uint8_t hdr[2];
    size_t hlen = frame_header(hdr, mux, target, command);
    size_t moved = 0;
    for (size_t off = 0; off < length; off += kLinkBurstChunk) {
        size_t len = length - off < kLinkBurstChunk ? length - off : kLinkBurstChunk;
        spi_ioc_transfer tr[2] = {
            make_transfer(hdr, nullptr, hlen, kLinkSpeed),
            make_transfer(tx ? tx + off : nullptr, rx ? rx + off : nullptr, len, kLinkSpeed)};
        // n may be -1, so hlen is cast to int: compared as size_t, -1 would look like a huge
        // count.
        int n = target_message(link, target, tr, 2);
        if (n > int(hlen))
            moved += size_t(n) - hlen;
    }
    return moved == length ? 0 : -1;
}

// Microwire traffic on target 2: the chip select stays low for the whole operation.
int eeprom_send(const uint8_t *tx, size_t len)
{
    spi_ioc_transfer tr = make_transfer(tx, nullptr, len, kEepromSpeed);
    return ioctl(fpga_spi_fd(), SPI_IOC_MESSAGE(1), &tr);
}

int eeprom_frame(const uint8_t *frame, size_t len)
{
    if (current == nullptr || fpga_spi_fd() < 0 || fpga_select(0) != 0)
        return -1;
    int n = eeprom_send(frame, len);
    // Raised whatever the send returned, so that the EEPROM is not left selected.
    int r = fpga_select(1);
    return (r == 0 && n == int(len)) ? 0 : -1;
}

} // namespace

link_t link_handle()
{
    return current;
}
int link_multiplexed()
{
    return multiplexed;
}
int link_page()
{
    return page;
}
void link_set_page(int p)
{
    page = p;
}
void link_set_full_start(bool set)
{
    full_start = set;
}

int link_open(link_t *handle)
{
    int fd = open(kSx1301Device, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "Failed to open %s: %s\n", kSx1301Device, strerror(errno));
        return -1;
    }
    uint8_t mode = SPI_MODE_0, lsb = 0, bits = 8;
    uint32_t speed = kLinkSpeed;
    if (!set_and_check(fd, SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, mode) ||
        !set_and_check(fd, SPI_IOC_WR_MAX_SPEED_HZ, SPI_IOC_RD_MAX_SPEED_HZ, speed) ||
        !set_and_check(fd, SPI_IOC_WR_LSB_FIRST, SPI_IOC_RD_LSB_FIRST, lsb) ||
        !set_and_check(fd, SPI_IOC_WR_BITS_PER_WORD, SPI_IOC_RD_BITS_PER_WORD, bits)) {
        fprintf(stderr, "Failed to configure %s: %s\n", kSx1301Device, strerror(errno));
        close(fd);
        return -1;
    }
    int *cell = static_cast<int *>(malloc(sizeof(int)));
    if (cell == nullptr) {
        fprintf(stderr, "Failed to allocate memory: %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    *cell = fd;
    *handle = cell;
    // The handle is already set, so if this fails the caller still owns the cell and must pass it
    // to link_close. Earlier failures leave the handle untouched, which is why link_connect starts
    // it at null.
    return fpga_spi_open();
}

int link_close(link_t handle)
{
    if (handle == nullptr)
        return -1;
    int r = close(*handle);
    fpga_spi_close();
    free(handle);
    return r == 0 ? 0 : -1;
}

int link_connect(int spi_only, uint32_t tx_notch_freq)
{
    if (current != nullptr)
        link_disconnect();
    link_t link = nullptr;
    if (link_open(&link) != 0) {
        link_close(link);
        return -1;
    }
    current = link;
    multiplexed = 0;
    // Enough for EEPROM access, whose frames carry their own target byte; neither chip is probed.
    if (spi_only)
        return 0;

    uint8_t version = 0;
    // Framed as multiplexed by hand, since the flag stays 0 until a supported version has been
    // read. Version 0 is taken as no FPGA and leaves it at 0.
    if (spi_read(link, 1, kTargetFpga, 1, &version) != 0)
        return -1;
    if (version == 0) {
        fprintf(stderr, "INFO: No FPGA detected\n");
    } else if (!fpga_version_supported(version)) {
        fprintf(stderr, "ERROR: FPGA version not supported (v%u)\n", unsigned(version));
        return -1;
    } else {
        multiplexed = 1;
        // Writing 1 and then 0 is the reset pulse that fpga_configure has to follow.
        if (spi_write(link, 1, kTargetFpga, 0, 1) != 0 || spi_write(link, 1, kTargetFpga, 0, 0) != 0 ||
            fpga_configure(tx_notch_freq) != 0)
            return -1;
    }
    uint8_t chip = 0;
    if (spi_read(link, multiplexed, kTargetSx1301, 1, &chip) != 0 || chip != kSx1301Version)
        return -1;
    // Puts the chip on page 0, so that the page recorded below agrees with it.
    if (spi_write(link, multiplexed, kTargetSx1301, 0, 0) != 0)
        return -1;
    page = 0;
    return 0;
}

int link_disconnect()
{
    if (current == nullptr)
        return -1;
    int r = link_close(current);
    current = nullptr;
    return r;
}

int link_release()
{
    if (current == nullptr)
        return -1;
    // The result is ignored so that the link is closed even if the reset cannot be sent.
    if (full_start)
        spi_write(current, multiplexed, kTargetSx1301, 0, 0x80);
    return link_disconnect();
}

int spi_write(link_t link, int mux, uint8_t target, uint8_t address, uint8_t value)
{
    uint8_t frame[kFrameMax];
    // Bit 7 marks a write: address 5 becomes 0x85 here and 0x05 in spi_read.
    size_t n = frame_header(frame, mux, target, uint8_t(0x80 | (address & 0x7F)));
    frame[n++] = value;
    spi_ioc_transfer tr = make_transfer(frame, nullptr, n, kLinkSpeed);
    return target_message(link, target, &tr, 1) == int(n) ? 0 : -1;
}

int spi_read(link_t link, int mux, uint8_t target, uint8_t address, uint8_t *value)
{
    if (value == nullptr)
        return -1;
    uint8_t frame[kFrameMax] = {0};
    uint8_t in[kFrameMax] = {0};
    size_t n = frame_header(frame, mux, target, uint8_t(address & 0x7F));
    // SPI shifts both ways at once, so this filler byte clocks the answer in; it arrives as the
    // last byte, in[2] when multiplexed and in[1] otherwise.
    frame[n++] = 0x00;
    spi_ioc_transfer tr = make_transfer(frame, in, n, kLinkSpeed);
    if (target_message(link, target, &tr, 1) != int(n))
        return -1;
    *value = in[n - 1];
    return 0;
}

int spi_write_burst(link_t link, int mux, uint8_t target, uint8_t address, const uint8_t *data,
                    size_t length)
{
    if (data == nullptr)
        return -1;
    return burst(link, mux, target, uint8_t(0x80 | (address & 0x7F)), data, nullptr, length);
}

int spi_read_burst(link_t link, int mux, uint8_t target, uint8_t address, uint8_t *data,
                   size_t length)
{
    if (data == nullptr)
        return -1;
    return burst(link, mux, target, uint8_t(address & 0x7F), nullptr, data, length);
}

int spi_field_write(link_t link, int mux, uint8_t target, const lgw_reg *f, int32_t value)
{
    if (f == nullptr)
        return -1;
    if (f->offset == 0 && f->width == 8)
        return spi_write(link, mux, target, f->address, uint8_t(value));
    if (f->width > 8) {
        if (f->offset != 0 || f->width > 32)
            return -1;
        uint8_t bytes[4];
        // Rounds up to whole bytes, low byte first: a 12-bit 0xABC goes out as BC 0A. The value is
        // not masked to the width, so the caller keeps it in range.
        size_t n = (f->width + 7u) / 8u;
        for (size_t i = 0; i < n; i++)
            bytes[i] = uint8_t(uint32_t(value) >> (8 * i));
        return spi_write_burst(link, mux, target, f->address, bytes, n);
    }
    if (f->offset + f->width > 8 || f->width == 0)
        return -1;
    uint8_t byte = 0;
    if (spi_read(link, mux, target, f->address, &byte) != 0)
        return -1;
    // Only the field's bits change: with offset 4, width 3 and value 5 the mask is 0x70, and a
    // register holding 0x83 becomes 0xD3.
    uint8_t mask = uint8_t(((1u << f->width) - 1u) << f->offset);
    byte = uint8_t((byte & ~mask) | ((uint32_t(value) << f->offset) & mask));
    return spi_write(link, mux, target, f->address, byte);
}

int spi_field_read(link_t link, int mux, uint8_t target, const lgw_reg *f, int32_t *value)
{
    if (f == nullptr || value == nullptr || f->width == 0 || f->width > 32)
        return -1;
    uint32_t raw = 0;
    if (f->width > 8) {
        if (f->offset != 0)
            return -1;
        uint8_t bytes[4] = {0};
        size_t n = (f->width + 7u) / 8u;
        if (spi_read_burst(link, mux, target, f->address, bytes, n) != 0)
            return -1;
        for (size_t i = 0; i < n; i++)
            raw |= uint32_t(bytes[i]) << (8 * i);
    } else {
        if (f->offset + f->width > 8)
            return -1;
        uint8_t byte = 0;
        if (spi_read(link, mux, target, f->address, &byte) != 0)
            return -1;
        raw = uint32_t(byte) >> f->offset;
    }
    // Width 32 is left out because shifting a 32-bit value by 32 is undefined.
    if (f->width < 32)
        raw &= (1u << f->width) - 1u;
    // Copies the sign bit upwards: a signed 4-bit 0xD has bit 3 set and becomes 0xFFFFFFFD, which
    // is -3.
    if (f->sign && f->width < 32 && (raw & (1u << (f->width - 1))))
        raw |= ~((1u << f->width) - 1u);
    *value = int32_t(raw);
    return 0;
}

int eeprom_read_word(uint8_t address)
{
    if (current == nullptr || fpga_spi_fd() < 0 || address > 63)
        return -1;
    // 0x01 ends in the Microwire start bit, and 0x80 is the read opcode above a 6-bit address:
    // address 5 is sent as 02 01 85.
    const uint8_t frame[3] = {kTargetEeprom, 0x01, uint8_t(0x80 | address)};
    uint8_t zeros[2] = {0, 0};
    uint8_t in[2] = {0, 0};
    if (fpga_select(0) != 0)
        return -1;
    int sent = eeprom_send(frame, sizeof frame);
    sleep_ns(10000);
    int received = -1;
    // Mode 1 samples on the falling clock edge, as the EEPROM changes its output on the rising
    // one.
    if (fpga_spi_set_mode(SPI_MODE_1) == 0) {
        spi_ioc_transfer tr = make_transfer(zeros, in, sizeof in, kEepromSpeed);
        received = ioctl(fpga_spi_fd(), SPI_IOC_MESSAGE(1), &tr);
    }
    sleep_ns(2000);
    // Chip select and mode 0 are restored before any result is checked, because other traffic on
    // this device relies on both.
    int deselected = fpga_select(1);
    int restored = fpga_spi_set_mode(SPI_MODE_0);
    if (sent != 3 || received != 2 || deselected != 0 || restored != 0)
        return -1;
    // High byte first: 12 34 gives 0x1234.
    return in[0] << 8 | in[1];
}

// Address 5 and value 0x1234 go out as 02 01 45 12 34. The chip ignores writes until
// kEepromWriteEnable has been sent, and this returns without waiting for its write cycle, so the
// caller has to allow for that.
int eeprom_write_word(uint8_t address, uint16_t value)
{
    if (address > 63)
        return -1;
    const uint8_t frame[5] = {kTargetEeprom, 0x01, uint8_t(0x40 | address), uint8_t(value >> 8),
                              uint8_t(value)};
    return eeprom_frame(frame, sizeof frame);
}

int eeprom_command(uint8_t code)
{
    const uint8_t frame[3] = {kTargetEeprom, 0x01, code};
    return eeprom_frame(frame, sizeof frame);
}

} // namespace fabricboot
