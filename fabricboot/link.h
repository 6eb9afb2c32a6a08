// The SPI link to the radio board: the SX1301 on its own spidev device, every other device behind
// the FPGA's SPI multiplexer (on the FPGA SPI device, with the FPGA chip-select line held low for
// each transfer). Byte, field and burst access, and the 93LC46B word commands.
//
// One link per process: the state below is process-wide and unguarded (the program is
// single-threaded).
#ifndef FABRICBOOT_LINK_H
#define FABRICBOOT_LINK_H

#include <loragw_aux.h>
#include <loragw_reg_table.h>

#include <cstddef>
#include <cstdint>

namespace fabricboot {

// SPI targets in multiplexed mode.
constexpr uint8_t kTargetSx1301 = 0;
constexpr uint8_t kTargetFpga = 1;
constexpr uint8_t kTargetEeprom = 2;
constexpr uint8_t kTargetSniffer = 3;

constexpr const char *kSx1301Device = "/dev/spidev0.0";
constexpr uint32_t kLinkSpeed = 2000000;   // SX1301 and register traffic
constexpr uint32_t kEepromSpeed = 1000000; // Microwire traffic
constexpr size_t kLinkBurstChunk = 1024;
constexpr size_t kLinkBurstMax = 65535;

// The link handle: a heap cell holding the SX1301 descriptor.
using link_t = int *;

int link_open(link_t *handle);
int link_close(link_t handle);
int link_connect(int spi_only, uint32_t tx_notch_freq);
int link_disconnect();
int link_release();

// The open link (null while closed), the multiplexed flag, the current SX1301 page (-1 unknown);
// the full-start flag, which makes link_release soft-reset the SX1301 first.
link_t link_handle();
int link_multiplexed();
int link_page();
void link_set_page(int page);
void link_set_full_start(bool set);

int spi_write(link_t link, int mux, uint8_t target, uint8_t address, uint8_t value);
int spi_read(link_t link, int mux, uint8_t target, uint8_t address, uint8_t *value);
int spi_write_burst(link_t link, int mux, uint8_t target, uint8_t address, const uint8_t *data,
                    size_t length);
int spi_read_burst(link_t link, int mux, uint8_t target, uint8_t address, uint8_t *data,
                   size_t length);

// Register fields are described as the concentrator HAL describes them (lgw_reg), so that the
// SX1301's register map exists once for both programs.
int spi_field_write(link_t link, int mux, uint8_t target, const lgw_reg *field, int32_t value);
int spi_field_read(link_t link, int mux, uint8_t target, const lgw_reg *field, int32_t *value);

// 93LC46B words (target 2). eeprom_read_word returns the word (0..65535) or -1.
int eeprom_read_word(uint8_t address);
int eeprom_write_word(uint8_t address, uint16_t value);
int eeprom_command(uint8_t code);
constexpr uint8_t kEepromWriteEnable = 0x30;
constexpr uint8_t kEepromWriteDisable = 0x00;

// Sleeps on the monotonic clock; 0 returns at once (the concentrator HAL's wait).
using ::wait_ms;

} // namespace fabricboot

#endif
