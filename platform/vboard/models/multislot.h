/*
 * The multi-slot base station's radio boards: one SlotBoard per occupied slot, on the slot's SPI
 * link (/dev/slot/N/spidev0), powered by the slot's power line.
 *
 * One SPI frame (chip select held) addresses one target: the FPGA (target 2 on a type-1 board,
 * 14 on a type-2 board) with a 3-byte header (target, bit 7 write + address bits 14..8, address
 * bits 7..0), or SX1301 chip c (target c on type 1, 8 + c on type 2) with a 2-byte header (target,
 * bit 7 write + 7-bit address). The data follow; FPGA bursts walk the addresses except at the
 * streaming ports. The FPGA's registers, by the index the HAL knows them under, sit at the
 * addresses of fpga_address() (its own map, listed in platform/vboard/README.md).
 *
 * The DSPs time every LoRa packet their chips (DSP d: chips 2d and 2d + 1) receive on a multi-SF
 * chain: a fine-timestamp message (type 3) on the DSP's FPGA FIFO whose nanoseconds are encrypted
 * with AES-128 under the board's key (`fault slotN.aes_key HEX`), and once a second, when the host
 * looks at the DSP's own FIFO, a STATUS message (type 5) with the DSP's counters. They take the
 * host's nanoseconds per high-speed tick (ALPHA COEFF) when its valid flag goes from 0 to 1.
 * The RSSI histogram engine answers at once with every sample in the bin of the board's noise
 * level (`fault slotN.noise_dbm DBM`, bins counted from -143 dBm).
 *
 * Powered off, the board answers zeros; at power-on every register, FIFO, DSP, chip and the
 * transceiver start afresh and the FPGA answers only once it has loaded (`fpga_load_ms`).
 */
#ifndef VBOARD_MODELS_MULTISLOT_H
#define VBOARD_MODELS_MULTISLOT_H

#include <stdint.h>

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include "ad9361.h"
#include "board.h"
#include "dsp.h"
#include "model.h"
#include "sx1301_chip.h"

namespace vboard {

// Address of board (FPGA) register `index` on the board's FPGA target.
uint16_t fpga_address(int index);

class SlotBoard : public Model, public SpiSlave {
public:
    static constexpr unsigned kMaxDsps = 3;
    static constexpr uint16_t kAddressSpace = 0x8000;

    SlotBoard(Board &board, const SlotSpec &spec);

    std::string name() const override { return "slot" + std::to_string(spec_.slot); }
    void gpio_changed(int pin, int level) override;
    nlohmann::json state() const override;
    bool command(const std::vector<std::string> &words, std::string &reply) override;
    bool fault(const std::string &knob, const std::string &value) override;
    void power_on() override;

    void select() override;
    void deselect() override;
    void exchange(const uint8_t *tx, uint8_t *rx, size_t len, const SpiWire &wire) override;

    // The chips that hear the air now: those of a board that has power and a loaded FPGA.
    std::vector<Sx1301Chip *> listening_chips();
    // Chip c of this board received a LoRa packet from the air: its DSP times it.
    void time_packet(unsigned chip, const uint8_t metadata[16], const std::vector<uint8_t> &payload, uint8_t status,
                     int64_t ns);
    // The receive LO of this board's AD9361 while it receives (type 1 only).
    bool receive_lo(uint32_t &lo_hz) const;

private:
    enum class Frame { Target, AddressHigh, AddressLow, FpgaData, Chip, Ignored };
    using Clock = std::chrono::steady_clock;

    unsigned fpga_target() const { return spec_.type == 1 ? 2 : 14; }
    int chip_at(unsigned target) const;
    bool fpga_ready() const;
    void power(bool on);
    void reset_fpga();
    void build_chips();
    void sync_counters(uint32_t count, Clock::time_point t0);
    uint8_t fpga_read(uint16_t address);
    void fpga_write(uint16_t address, uint8_t value);
    bool is_port(uint16_t address) const;
    bool pll_locked(uint16_t control, Clock::time_point on_since, bool never) const;
    int64_t on_for_us(uint16_t control, Clock::time_point on_since) const;  // -1 while off
    void bridge_transfer();
    void latch_clocks(uint16_t address);
    uint32_t lbt_scan_us(unsigned channel) const;
    void lbt_sense(uint32_t since);
    uint32_t lbt_free_since();
    bool dsp_control(uint16_t address, unsigned &dsp, Dsp::Control &reg) const;
    MessageFifo *fifo_at(uint16_t address, bool data, unsigned &dsp);
    void violation(const std::string &text);
    bool chip_fault(Sx1301Chip &chip, const std::string &knob, const std::string &value);
    bool chip_centre(unsigned chip, uint32_t &centre_hz);
    uint16_t breg_value(int index) const;
    void tx_triggered(const Sx1301Chip::Transmission &t);
    void tx_aborted(uint32_t counter);
    void alpha_valid(uint8_t value, uint8_t old);
    void histogram_start(uint8_t value, uint8_t old);
    void dsp_status_due(unsigned dsp);

    SlotSpec spec_;
    int power_gpio_;
    bool powered_ = false;
    Clock::time_point powered_at_;
    // FPGA
    std::vector<uint8_t> regs_;
    uint8_t fpga_version_;
    Clock::time_point pll_on_at_, dsp_pll_on_at_;
    bool pll_never_locks_ = false, dsp_pll_never_locks_ = false, bridge_stuck_ = false;
    std::vector<uint8_t> bridge_tx_, bridge_rx_;
    size_t bridge_rx_pos_ = 0;
    std::vector<std::unique_ptr<Dsp>> dsps_;
    std::vector<MessageFifo> fpga_fifos_;
    bool lbt_on_ = false;
    uint16_t lbt_busy_ = 0;  // knob: busy channels (bit k)
    std::array<uint32_t, 16> lbt_free_since_{};
    uint64_t lbt_starts_ = 0;
    // Parts behind the FPGA
    std::vector<std::unique_ptr<Sx1301Chip>> chips_;
    std::vector<Sx1301Chip::Knobs> chip_knobs_;  // kept across power cycles
    std::unique_ptr<Ad9361> ad9361_;
    // What chip 0 was triggered to send, across power cycles ("txlog").
    std::vector<nlohmann::json> tx_log_;
    // The frame under way
    Frame frame_ = Frame::Target;
    int frame_chip_ = -1;
    bool frame_write_ = false;
    uint16_t frame_address_ = 0;
    // DSP time reference, fine timestamps and the RSSI histogram
    std::array<uint8_t, 16> aes_key_{};
    uint32_t alpha_coeff_ = 0;  // as the DSPs took it last
    uint64_t alpha_updates_ = 0;
    std::array<uint64_t, kMaxDsps> timestamps_{};
    std::deque<nlohmann::json> fine_log_;  // each fine timestamp sent: DSP, chip, counter, ns, payload
    std::array<Clock::time_point, kMaxDsps> status_sent_{};
    std::array<uint64_t, kMaxDsps> statuses_{};
    double noise_dbm_ = -120.0;
    std::array<uint8_t, 512> histogram_{};
    size_t histogram_read_ = 0;
    uint64_t histograms_ = 0;
    int16_t histogram_offset_ = 0;
    // Counters
    uint64_t frames_ = 0, fpga_frames_ = 0, chip_frames_ = 0, dead_frames_ = 0, soft_resets_ = 0, power_ons_ = 0;
    uint64_t bridge_transfers_ = 0;
};

}  // namespace vboard

#endif
