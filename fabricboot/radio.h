// The radios of the board: the SX1255/SX1257 behind the SX1301's radio bridge and the SX1272/
// SX1276 sniffer behind the FPGA multiplexer.
#ifndef FABRICBOOT_RADIO_H
#define FABRICBOOT_RADIO_H

#include <cstdint>

namespace fabricboot {

constexpr int kRadioSx1255 = 1;
constexpr int kRadioSx1257 = 2;
constexpr int kSnifferSx1272 = 3;
constexpr int kSnifferSx1276 = 4;
constexpr uint8_t kSnifferFsk = 0x20;
constexpr int kSnifferBandwidthCount = 21;

// One SX125x register through the bridge; 0 or -1. A radio above 1 or a register above 126 does
// nothing: the write returns the radio, the read 0 with the value untouched.
int sx125x_write(int radio, uint8_t reg, uint8_t value);
int sx125x_read(int radio, uint8_t reg, uint8_t *value);
int sx125x_field_write(int field, uint8_t value, int radio);
int sx125x_field_read(int field, uint8_t *value, int radio);
int sx125x_setup(int radio, int clock_radio, bool enable, int type, uint32_t freq_hz);

// The three bytes of the SX125x frequency word (most significant first); false for an unknown type.
bool sx125x_freq_word(int type, uint32_t freq_hz, uint8_t word[3]);

int sx127x_write(uint8_t reg, uint8_t value);
int sx127x_read(uint8_t reg, uint8_t *value);
int sx127x_reset(int type);
int sx127x_setup(uint32_t freq_hz, uint8_t modulation, int bandwidth_index, int8_t rssi_offset);

int radio_rx_loopback_measure(int radio, uint32_t freq_hz, bool same_radio, int type, int8_t out[5]);
int radio_tx_loopback_measure(int radio, uint32_t freq_hz, uint8_t dac_gain, uint8_t mix_gain,
                              int type, int8_t out[6]);

} // namespace fabricboot

#endif
