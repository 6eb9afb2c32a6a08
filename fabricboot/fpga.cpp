/*
 * Loads the FPGA image over SPI, then gives access to the registers of the running FPGA and sets
 * up its transmit notch filter. Loading uses a descriptor of its own, fpga_fd, which fpga_program
 * opens and closes around the transfer; register access goes through the handle from link_handle()
 * instead. The SPI device and select line depend on the platform number, which is asked for again
 * on each use. fpga_configure records whether the filter exists and its offset, and
 * fpga_get_tx_notch_delay reads those, so it gives 0 until a configure call has found the filter.
 */
#include "fpga.h"

#include "gpio.h"
#include "link.h"

#include <boardid.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace fabricboot {

// Sent once before the image and once after it. Only the second sending counts towards the total
// that fpga_program checks.
const uint8_t fpga_dummy_pattern[kFpgaDummySize] = {0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF,
                                                    0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF};

namespace {

constexpr uint32_t kFpgaSpiSpeed = 1000000;
constexpr uint32_t kNotchMin = 126000;
constexpr uint32_t kNotchMax = 250000;
constexpr uint32_t kNotchDefault = 129000;

// -1 means closed. fpga_spi_open replaces the descriptor and fpga_spi_close resets it.
int fpga_fd = -1;
bool fpga_tx_filter = false;
uint8_t fpga_notch = 0;

// The position in this table is the register number callers pass, so entries must not be reordered
// or inserted in the middle: fpga_configure writes 7, 8 and 9 by number.
const lgw_reg fpga_registers[kFpgaRegisterCount] = {
    // page, address, offset, sign, width, read-only, default
    {-1, 0, 0, false, 1, false, 0},    {-1, 0, 1, false, 4, true, 0},
    {-1, 0, 5, false, 3, true, 0},     {-1, 1, 0, false, 8, true, 0},
    {-1, 2, 0, false, 8, true, 0},     {-1, 3, 0, false, 1, false, 0},
    {-1, 3, 1, false, 1, false, 0},    {-1, 3, 2, false, 1, false, 0},
    {-1, 3, 3, false, 1, false, 0},    {-1, 3, 4, false, 1, false, 0},
    {-1, 3, 5, false, 1, false, 0},    {-1, 3, 6, false, 1, false, 0},
    {-1, 3, 7, false, 1, false, 0},    {-1, 4, 0, false, 8, false, 0},
    {-1, 5, 0, false, 8, true, 0},     {-1, 8, 0, false, 16, false, 1000},
    {-1, 14, 0, false, 16, true, 0},   {-1, 17, 0, false, 4, false, 0},
    {-1, 18, 0, false, 8, false, 0},   {-1, 19, 0, false, 8, false, 0},
    {-1, 20, 0, false, 8, false, 0},   {-1, 21, 0, false, 8, false, 0},
    {-1, 22, 0, false, 8, false, 0},   {-1, 23, 0, false, 8, false, 0},
    {-1, 24, 0, false, 8, false, 0},   {-1, 25, 0, false, 8, false, 0},
    {-1, 26, 0, false, 8, false, 0},   {-1, 28, 0, false, 1, false, 0},
    {-1, 28, 1, false, 1, false, 0},   {-1, 28, 2, false, 1, false, 0},
    {-1, 28, 3, false, 1, false, 0},   {-1, 28, 4, false, 1, false, 0},
    {-1, 28, 5, false, 1, false, 0},   {-1, 28, 6, false, 1, false, 0},
    {-1, 28, 7, false, 1, false, 0},   {-1, 30, 0, false, 8, false, 160},
    {-1, 31, 0, false, 24, false, 0},  {-1, 34, 0, false, 6, false, 0},
};

// Fails for a platform outside 1 to 3 even when the library reports success, so callers that get 0
// need no further range check.
int query_platform(uint32_t *platform)
{
    *platform = 0;
    int err = boardid_getPlatform(platform);
    if (err != 0 || *platform < 1 || *platform > 3) {
        fprintf(stderr, "Unknown platform err: %d, platform:%d\n", err, int(*platform));
        return -1;
    }
    return 0;
}

// The order matters: the line has to be exported and made an output before a level can be written
// to it.
int drive_line(int line, int level)
{
    if (gpio_export(line) != 0 || gpio_direction(line, 1) != 0)
        return -1;
    return gpio_write(line, level);
}

// One transfer as the loader sends it: the buffer, its length and a chip-select change, nothing
// else. Returns the byte count the driver reports (negative on failure).
int program_transfer(const uint8_t *buf, size_t len)
{
    struct spi_ioc_transfer tr;
    // Zero in the speed and word-size fields makes the driver use the values set on the device in
    // fpga_spi_open.
    memset(&tr, 0, sizeof tr);
    tr.tx_buf = reinterpret_cast<uintptr_t>(buf);
    tr.len = uint32_t(len);
    tr.cs_change = 1;
    return ioctl(fpga_fd, SPI_IOC_MESSAGE(1), &tr);
}

// Reads the setting back because a driver may accept a request and apply another value; a mismatch
// counts as failure.
template <typename T> bool set_and_check(int fd, unsigned long wr, unsigned long rd, T value)
{
    T back = 0;
    return ioctl(fd, wr, &value) >= 0 && ioctl(fd, rd, &back) >= 0 && back == value;
}

} // namespace

int fpga_wiring_get(fpga_wiring *wiring)
{
    uint32_t platform;
    if (query_platform(&platform) != 0)
        return -1;
    if (platform == 1)
        *wiring = {"/dev/spidev1.1", 128};
    else
        *wiring = {"/dev/spidev1.0", 96};
    return 0;
}

// An exact list, not a minimum: 32 and anything above 33 are refused.
bool fpga_version_supported(uint32_t version)
{
    return version == 31 || version == 33;
}

int fpga_spi_open()
{
    fpga_wiring wiring;
    if (fpga_wiring_get(&wiring) != 0)
        return -1;
    int fd = open(wiring.device, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "Failed to open %s: %s\n", wiring.device, strerror(errno));
        return -1;
    }
    // An lsb of 0 means the most significant bit of each byte goes out first.
    uint8_t mode = SPI_MODE_0, lsb = 0, bits = 8;
    uint32_t speed = kFpgaSpiSpeed;
    if (!set_and_check(fd, SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, mode) ||
        !set_and_check(fd, SPI_IOC_WR_MAX_SPEED_HZ, SPI_IOC_RD_MAX_SPEED_HZ, speed) ||
        !set_and_check(fd, SPI_IOC_WR_LSB_FIRST, SPI_IOC_RD_LSB_FIRST, lsb) ||
        !set_and_check(fd, SPI_IOC_WR_BITS_PER_WORD, SPI_IOC_RD_BITS_PER_WORD, bits)) {
        fprintf(stderr, "Failed to configure %s: %s\n", wiring.device, strerror(errno));
        close(fd);
        return -1;
    }
    // The earlier descriptor is given up only once the new one is fully configured, so a failed
    // open leaves it usable.
    fpga_spi_close();
    fpga_fd = fd;
    return 0;
}

int fpga_spi_set_mode(uint8_t mode)
{
    if (fpga_fd < 0 || !set_and_check(fpga_fd, SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, mode)) {
        fprintf(stderr, "Failed to set spi mode %u\n", unsigned(mode));
        return -1;
    }
    return 0;
}

int fpga_spi_fd()
{
    return fpga_fd;
}

// Closing twice is harmless: the second call finds -1 and returns 0. The descriptor is forgotten
// even if close reports an error, so the number is never closed again after the system may have
// reused it.
int fpga_spi_close()
{
    if (fpga_fd < 0)
        return 0;
    int r = close(fpga_fd);
    fpga_fd = -1;
    return r;
}

int fpga_select(int level)
{
    fpga_wiring wiring;
    if (fpga_wiring_get(&wiring) != 0)
        return -1;
    return drive_line(wiring.select_line, level);
}

// The reset line is the same on each platform; the query only makes the call fail on an unknown
// one.
int fpga_reset_line(int level)
{
    uint32_t platform;
    if (query_platform(&platform) != 0)
        return -1;
    return drive_line(kFpgaResetLine, level);
}

// Runs the load in a fixed order: SPI mode 3, reset low and select low, dummy bytes, reset high,
// the image in chunks, dummy bytes again. It then puts back mode 0, closes the device and takes
// the level of the done line as the verdict. Blocks for the whole transfer.
int fpga_program(const uint8_t *image, size_t length)
{
    if (image == nullptr || length == 0)
        return -1;
    int r = fpga_spi_open();
    if (r != 0)
        return r;

    // A line that cannot be driven leaves the FPGA in an unknown state: give up at once.
    size_t sent = 0;
    // Each later step is joined with &&, so after one failure the remaining line changes are
    // skipped and control falls through to the cleanup.
    bool lines_ok = fpga_spi_set_mode(SPI_MODE_3) == 0;
    lines_ok = lines_ok && fpga_select(1) == 0;
    wait_ms(100);
    lines_ok = lines_ok && fpga_reset_line(0) == 0 && fpga_select(0) == 0;
    if (lines_ok) {
        program_transfer(fpga_dummy_pattern, kFpgaDummySize);
        wait_ms(10);
        lines_ok = fpga_reset_line(1) == 0;
        wait_ms(10);
        lines_ok = lines_ok && fpga_select(1) == 0;
        wait_ms(10);
    }
    for (size_t off = 0; lines_ok && off < length; off += kFpgaProgramChunk) {
        // The last chunk may be short: an image of two chunks plus 100 bytes goes out as three
        // transfers, the third of 100 bytes.
        size_t len = length - off < kFpgaProgramChunk ? length - off : kFpgaProgramChunk;
        lines_ok = fpga_select(0) == 0;
        wait_ms(1);
        int n = program_transfer(image + off, len);
        if (n > 0)
            sent += size_t(n);
        wait_ms(1);
        // The call comes first in the condition so that select is raised again even if lowering it
        // failed, while that earlier failure is still kept.
        lines_ok = fpga_select(1) == 0 && lines_ok;
        wait_ms(1);
    }
    if (lines_ok) {
        lines_ok = fpga_select(0) == 0;
        int n = program_transfer(fpga_dummy_pattern, kFpgaDummySize);
        if (n > 0)
            sent += size_t(n);
        lines_ok = fpga_select(1) == 0 && lines_ok;
        wait_ms(10);
    }
    // Runs on failure too, so the device is not left in mode 3 and the descriptor is not leaked.
    fpga_spi_set_mode(SPI_MODE_0);
    fpga_spi_close();
    // Driver errors in the transfers are caught here: a short or failed one leaves sent below the
    // image length plus one dummy pattern.
    if (!lines_ok || sent != length + kFpgaDummySize)
        return -1;

    uint32_t platform;
    if (query_platform(&platform) != 0)
        return -1;
    int done = 0;
    if (gpio_export(kFpgaDoneLine) != 0 || gpio_direction(kFpgaDoneLine, 0) != 0 ||
        gpio_read(kFpgaDoneLine, &done) != 0)
        return -1;
    // All bytes may have been sent and the load still fail: only a high done line counts as
    // success.
    return done != 0 ? 0 : -1;
}

// Refuses read-only registers before anything goes over the link.
int fpga_reg_write(int index, int32_t value)
{
    if (index < 0 || index >= kFpgaRegisterCount || fpga_registers[index].read_only)
        return -1;
    return spi_field_write(link_handle(), 1, kTargetFpga, &fpga_registers[index], value);
}

int fpga_reg_read(int index, int32_t *value)
{
    if (index < 0 || index >= kFpgaRegisterCount || value == nullptr)
        return -1;
    return spi_field_read(link_handle(), 1, kTargetFpga, &fpga_registers[index], value);
}

int fpga_reg_write_burst(int index, const uint8_t *data, size_t count)
{
    if (index < 0 || index >= kFpgaRegisterCount || data == nullptr || count == 0 ||
        fpga_registers[index].read_only)
        return -1;
    // Only the address of the table entry is used; its bit offset and width play no part in a
    // burst.
    return spi_write_burst(link_handle(), 1, kTargetFpga, fpga_registers[index].address, data,
                           count);
}

int fpga_reg_read_burst(int index, uint8_t *data, size_t count)
{
    if (index < 0 || index >= kFpgaRegisterCount || data == nullptr || count == 0)
        return -1;
    return spi_read_burst(link_handle(), 1, kTargetFpga, fpga_registers[index].address, data,
                          count);
}

// A frequency outside 126000 to 250000 is replaced by 129000, not clamped to the nearest end.
// 129000 gives 32000000 / 258000 - 64 = 60.03, cut to 60. The ends give 62 and 0, so within the
// range the result is never negative and fits the byte.
uint8_t fpga_notch_offset(uint32_t tx_notch_freq)
{
    uint32_t notch = (tx_notch_freq >= kNotchMin && tx_notch_freq <= kNotchMax) ? tx_notch_freq
                                                                                : kNotchDefault;
    return uint8_t(int(32000000.0 / (2.0 * notch) - 64.0));
}

int fpga_configure(uint32_t tx_notch_freq)
{
    int32_t features = 0;
    printf("INFO: FPGA supported features:");
    if (fpga_reg_read(kFpgaRegFeatures, &features) != 0) {
        printf("\n");
        return -1;
    }
    // The bits are independent: a value of 5 prints the TX filter and LBT labels.
    if (features & 1)
        printf(" [TX filter] ");
    if (features & 2)
        printf(" [Spectral Scan] ");
    if (features & 4)
        printf(" [LBT] ");
    printf("\n");
    // Stored before the register writes below, because fpga_get_tx_notch_delay relies on it after
    // this call.
    fpga_tx_filter = (features & 1) != 0;

    if (fpga_reg_write(7, 1) != 0 || fpga_reg_write(8, 1) != 0 || fpga_reg_write(9, 0) != 0)
        return -1;
    // Without the filter the notch register is left untouched and the call still succeeds.
    if (!fpga_tx_filter)
        return 0;

    fpga_notch = fpga_notch_offset(tx_notch_freq);
    int32_t back = 0;
    if (fpga_reg_write(kFpgaRegNotch, fpga_notch) != 0 || fpga_reg_read(kFpgaRegNotch, &back) != 0)
        return -1;
    return 0;
}

// For the offset 60 of the default frequency, (60 + 64) / 2 = 62, and 62 * 31.25 / 1000 gives
// 1.9375.
float fpga_get_tx_notch_delay()
{
    if (!fpga_tx_filter)
        return 0.0f;
    return float((fpga_notch + 64) / 2) * 31.25f / 1000.0f;
}

} // namespace fabricboot
