// The radio board's FPGA: platform wiring, loading an image over its dedicated SPI port, and its
// register file behind the SPI multiplexer.
#ifndef FABRICBOOT_FPGA_H
#define FABRICBOOT_FPGA_H

#include <cstddef>
#include <cstdint>

namespace fabricboot {

// Lines of the FPGA that do not depend on the platform.
constexpr int kFpgaResetLine = 129; // holds the FPGA in reset while low
constexpr int kFpgaDoneLine = 130;  // reads 1 once an image has been accepted

// The 12 bytes clocked out before and after an image.
constexpr size_t kFpgaDummySize = 12;
extern const uint8_t fpga_dummy_pattern[kFpgaDummySize];

// Image data goes out in chunks of at most this many bytes, each between its own chip-select pulse.
constexpr size_t kFpgaProgramChunk = 1024;

// The FPGA's SPI port and chip-select line on this platform.
struct fpga_wiring {
    const char *device;
    int select_line;
};

// 0 with the wiring of the platform that libboardid reports (1, 2 or 3); -1 for any other
// platform or a failed query, after "Unknown platform err: %d, platform:%d" on standard error.
int fpga_wiring_get(fpga_wiring *wiring);

// Loads an image; 0 when the FPGA reports done.
int fpga_program(const uint8_t *image, size_t length);

// The FPGA SPI device: opened in mode 0, 1 MHz, MSB first, 8-bit words; -1 when closed.
int fpga_spi_open();
int fpga_spi_set_mode(uint8_t mode);
int fpga_spi_fd();
int fpga_spi_close();

// Chip-select and reset lines (exported and made outputs first).
int fpga_select(int level);
int fpga_reset_line(int level);

// FPGA registers, by index in the 38-entry table (SPI target 1, multiplexed).
constexpr int kFpgaRegisterCount = 38;
constexpr int kFpgaRegFeatures = 1;
constexpr int kFpgaRegVersion = 3;
constexpr int kFpgaRegSnifferReset = 6;
constexpr int kFpgaRegNotch = 37;
int fpga_reg_write(int index, int32_t value);
int fpga_reg_read(int index, int32_t *value);
int fpga_reg_write_burst(int index, const uint8_t *data, size_t count);
int fpga_reg_read_burst(int index, uint8_t *data, size_t count);

// Feature set-up after the FPGA reset pulse; 0 or -1.
int fpga_configure(uint32_t tx_notch_freq);

// TX notch filter delay in microseconds; 0 without a TX filter.
float fpga_get_tx_notch_delay();

// Notch offset for a requested notch frequency (out-of-range requests use 129000 Hz).
uint8_t fpga_notch_offset(uint32_t tx_notch_freq);

bool fpga_version_supported(uint32_t version);

} // namespace fabricboot

#endif
