/*
 * The SX1301 concentrator chip of the small-cell board as the virtual board emulates it:
 * paged registers with their reset values and soft reset, burst access with address
 * auto-increment except at the data ports, the free-running microsecond counter (it runs
 * through soft reset; start value and drift are knobs), the two microcontrollers with their
 * program memories and the firmware behaviour the HAL relies on (versions, the AGC start-up
 * handshake, the calibration measurements), the two SX125x radios behind its radio bridge, the
 * demodulators' IF chains as the registers set them up, and the TX engine: a triggered packet is
 * scheduled until its start, then on air for its time on air, and the TX status register says so.
 */
#ifndef VBOARD_SX1301_CHIP_H
#define VBOARD_SX1301_CHIP_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sx125x_chip.h"

namespace vboard {

constexpr size_t kMcuImageSize = 8192;

enum class McuFirmware : uint8_t { None, Calibration, Arbiter, Agc, Invalid };

class Sx1301Chip {
public:
    /* Figures the calibration firmware reports for one radio. */
    struct RxImageFigures {
        int8_t amplitude = 3;
        int8_t phase = -2;
        int8_t rejection_after = 58;
        int8_t rejection_before = 28;
        int8_t third = 55;
    };
    struct TxDcFigures {
        int8_t offset_i = 5;
        int8_t offset_q = -7;
        uint8_t rejection = 25;
        uint8_t second = 30;
    };

    struct Knobs {
        uint32_t counter_start = 0;
        double counter_ppm = 0.0;
        /* Version a running firmware reports instead of its image's own; -1 = the image's. */
        int calibration_version = -1;
        int arbiter_version = -1;
        int agc_version = -1;
        /* A program load while this microcontroller (0 arbiter, 1 AGC) is on the host bus arrives
         * corrupted (one byte flipped). */
        bool corrupt_load[2] = {false, false};
        RxImageFigures rx_image[2];
        TxDcFigures tx_dc[2];
        /* The chip id the chip reports at its address 126 (read-only then); -1: a plain byte there,
         * as on the small-cell board. */
        int chip_id = -1;
        /* The version the chip reports at address 1 instead of its own; -1: its own. */
        int version = -1;
        /* A write of 0 to the TX trigger does not stop what is scheduled or on air. */
        bool abort_ignored = false;
        /* A triggered transmission stays scheduled: it never goes on air. */
        bool tx_never_starts = false;
        /* The transfer that writes a TX trigger is answered this long after the chip took it, as a
         * host held after its write (a loaded machine) learns of it late. */
        uint32_t trigger_answer_delay_us = 0;
        /* The temperature code the AGC firmware answers to mailbox command 33. */
        uint8_t temperature_code = 77;
    };

    enum class AgcPhase { Stopped, Gains, Command3, Command0, RadioSelect, Running, Failed };

    struct Report {
        McuFirmware arbiter = McuFirmware::None;
        McuFirmware agc = McuFirmware::None;
        bool arbiter_running = false;
        bool agc_running = false;
        AgcPhase agc_phase = AgcPhase::Stopped;
        std::vector<uint8_t> agc_gains; /* gain words received in the handshake */
        int radio_select = -1;
        unsigned rx_image_measurements[2] = {0, 0};
        unsigned tx_dc_measurements[2] = {0, 0};
        unsigned soft_resets = 0;
        unsigned page_writes = 0;   /* writes to the page register */
        unsigned frames = 0;        /* chip-select frames seen */
        unsigned tx_triggers = 0;
        /* TX status register reads, by what they answered. */
        unsigned tx_status_free = 0, tx_status_scheduled = 0, tx_status_emitting = 0;
        bool radio_locked_rx[2] = {false, false};
        uint32_t radio_rx_freq[2] = {0, 0};
        bool radio_clock_output[2] = {false, false};
        int page = 0;
    };

    Sx1301Chip();

    /* Told about every access the chip would not accept (the board logs and counts them). */
    std::function<void(const std::string &)> on_violation;

    /* Level of the board's radio power line (GPIO 102): the radios need it as well. */
    void set_radio_power(bool on);

    /* A chip-select frame: command byte (bit 7 = write, bits 0-6 address), then data, clocked
     * in as many pieces as the bus delivers between select and deselect. */
    void select();
    void exchange(const uint8_t *tx, uint8_t *rx, size_t len);
    void deselect() { in_frame_ = false; }
    void frame(const uint8_t *tx, uint8_t *rx, size_t len)
    {
        select();
        exchange(tx, rx, len);
        deselect();
    }

    /* Chips that share one counter (those of a multi-slot board) start it at one instant. */
    void set_counter_origin(std::chrono::steady_clock::time_point t0, uint32_t count);
    Knobs knobs();
    void set_knobs(const Knobs &k);
    void set_radio_type(int radio, Sx125xChip::Type type);
    void set_radio_pll_never_locks(int radio, bool never);
    Report report();

    /* Byte value of (page, address) as the chip holds it now (page -1: common address). */
    uint8_t peek(int page, uint8_t address);
    uint32_t counter();
    /* The counter at instant t: what chips of several boards count at one moment. */
    uint32_t counter_when(std::chrono::steady_clock::time_point t) const { return counter_at(t); }
    /* The counter and real time (CLOCK_REALTIME) of one instant: the board's truth for what is
     * timed in TAI or GPS time must not depend on when vboard was scheduled between two readings. */
    uint32_t counter_at_real_time(struct timespec *real) const;
    /* Counter ticks per microsecond of real time (the crystal's error). */
    double counter_rate() const { return 1.0 + knobs_.counter_ppm * 1e-6; }

    /* A transmission the chip was triggered for. Counters are values of the chip's counter. */
    struct Transmission {
        uint8_t trigger_bits = 0;   /* bit 0 immediate, bit 1 timestamped, bit 2 on PPS */
        uint32_t trigger = 0;       /* when the trigger was written */
        int64_t trigger_unix_us = 0; /* the same moment in real time */
        uint16_t delay_us = 0;      /* TX start delay */
        uint32_t requested = 0;     /* start the host asked for */
        uint32_t start = 0;         /* start on the air */
        int32_t lead_us = 0;        /* time from the trigger to the requested count (or pulse) */
        bool late = false;          /* timestamped, but the count had passed: starts at once */
        uint32_t airtime_us = 0;    /* time on air of what the buffer holds */
    };
    enum class TxState { Free, Scheduled, Emitting };
    /* A transmission as the TX logs give it, from the buffer as loaded for it: timing, modem
     * settings, payload; not its frequency, whose high bits each board kind keeps elsewhere. */
    nlohmann::json describe(const Transmission &t) const;
    /* Marks a described transmission as stopped at `counter`, with what went out of it. */
    static void describe_abort(nlohmann::json &e, uint32_t counter);

    /* Told about every TX trigger write, with the buffer still as loaded for it. */
    std::function<void(const Transmission &)> on_tx_trigger;
    /* Told when a transmission stops before its end (a write of 0 to the trigger register, a new
     * trigger, a soft reset), with the counter at that moment. */
    std::function<void(uint32_t)> on_tx_abort;
    /* The TX / calibration buffer as the host loaded it. */
    const uint8_t *tx_buffer() const { return buffer_; }
    TxState tx_state();
    size_t rx_waiting() const { return rx_fifo_.size(); }

    /* A packet on the air around the board, as the demodulators see it. */
    struct AirPacket {
        bool fsk = false;
        uint32_t freq_hz = 0;
        int sf = 7;               /* LoRa */
        uint32_t bw_hz = 125000;  /* LoRa */
        uint32_t datarate = 0;    /* FSK, bit/s */
    };
    /* An IF chain that demodulates now: its demodulator is enabled and its radio listens. */
    struct IfChain {
        int chain = 0;            /* 0..7 multi-SF, 8 LoRa standard, 9 FSK */
        int rf_chain = 0;
        uint32_t freq_hz = 0;     /* centre: the radio's frequency plus the chain's IF offset */
        uint32_t bw_hz = 0;
        unsigned sf_mask = 0;     /* LoRa: bit n set when SF n is demodulated */
        uint32_t datarate = 0;    /* FSK */
    };
    std::vector<IfChain> if_chains();
    /* The IF chain that would demodulate p (the one centred closest to it); false when none would. */
    bool demodulating_chain(const AirPacket &p, IfChain &out);

    /* Where the chip's samples come from when no SX125x feeds it (the multi-slot boards): the
     * centre frequency it receives around, false while nothing feeds it. Unset: its two radios. */
    std::function<bool(uint32_t &centre_hz)> front_end;

    /* Received packet waiting in the RX FIFO: payload, 16 bytes of metadata, header status. */
    void push_rx(const std::vector<uint8_t> &payload, const uint8_t metadata[16], uint8_t status);
    /* Told of each packet pushed from the air, with the nanoseconds its fine timestamp should
     * carry (-1: the board's own time): the DSPs behind a multi-slot board's chips time it. */
    std::function<void(const uint8_t metadata[16], const std::vector<uint8_t> &payload, uint8_t status, int64_t ns)> on_heard;


private:
    struct Mcu {
        uint8_t prom[kMcuImageSize] = {};
        bool in_reset = true;
        McuFirmware firmware = McuFirmware::None;
        uint8_t version = 0;
        bool self_start = false; /* AGC firmware that runs without the start-up handshake */
    };
    struct RxPacket {
        std::vector<uint8_t> data; /* payload then metadata */
        uint8_t size;
        uint8_t status;
    };

    uint8_t &cell(uint8_t address);
    uint8_t &cell_on(int page, uint8_t address);
    uint8_t read_byte(uint8_t address);
    void write_byte(uint8_t address, uint8_t value);
    void soft_reset();
    void mcu_control(uint8_t value);
    void radio_control(uint8_t value);
    void violation(const std::string &text)
    {
        if (on_violation)
            on_violation(text);
    }
    void radio_bridge(int radio, uint8_t cs);
    uint8_t mailbox(int mcu, uint8_t command);
    void agc_command(uint8_t value);
    void calibration_trigger(uint8_t value);
    uint32_t counter_now() const;
    uint32_t counter_at(std::chrono::steady_clock::time_point t) const;
    int firmware_version(const Mcu &m) const;
    void tx_trigger(uint8_t bits);
    void tx_abort();
    uint8_t tx_status(bool count);
    uint32_t tx_airtime_us() const;

    bool in_frame_ = false;
    bool have_command_ = false;
    bool frame_write_ = false;
    uint8_t frame_address_ = 0;
    Knobs knobs_;
    Report report_;
    std::chrono::steady_clock::time_point t0_;
    uint32_t counter_base_ = 0; /* the counter at t0_ */
    uint8_t common_[128] = {};
    uint8_t paged_[4][128] = {};
    int page_ = 0;
    Mcu mcu_[2]; /* 0 arbiter, 1 AGC */
    uint16_t prom_address_ = 0;
    uint8_t prom_prefetch_ = 0;
    uint8_t buffer_[512] = {};
    uint16_t buffer_pointer_ = 0;
    std::deque<RxPacket> rx_fifo_;
    size_t rx_offset_ = 0;
    uint32_t counter_latch_ = 0;
    bool agc_expect_strobe_ = true;
    unsigned agc_gain_index_ = 0;
    bool tx_active_ = false;     /* a transmission scheduled or on air, until its end */
    uint32_t tx_trigger_ = 0;    /* the counter when it was triggered */
    uint32_t tx_start_ = 0;
    uint32_t tx_airtime_ = 0;
    Sx125xChip radio_[2];
    uint8_t bridge_cs_[2] = {0, 0};
    bool radio_power_ = true;
};

}  // namespace vboard

#endif
