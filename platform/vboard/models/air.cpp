/*
 * The air around the concentrator, as tests see it:
 *
 *   vboardctl inject [lora|fsk] freq=HZ [chain=N] [sf=7..12] [bw=125|250|500] [cr=5..8]
 *                    [payload=HEX | size=N] [rssi=DBM] [snr=DB] [crc=ok|bad|none]
 *                    [at=now|COUNTER] [count=N]
 *       puts received packets in the SX1301's RX FIFO, as the IF chain `chain` would have
 *       demodulated them (default 0 for LoRa, 9 for FSK); the counter is the end of the packet.
 *       The FIFO holds 16 packets, as the chip's; further ones are lost and counted.
 *   vboardctl txlog [clear | file PATH]
 *       the transmissions the chip was triggered for, oldest first, as one JSON array (or as
 *       JSON lines written to PATH): requested and actual start counter, lead time, frequency,
 *       gain entry, modulation, payload, and whether the trigger came too late.
 *
 * The RSSI given is the one the daemon reports when its radios carry the usual offset of
 * -166 dB (multi-SF chains add 35 dB of their own).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "board.h"
#include "lbt.h"
#include "model.h"
#include "sx1301.h"
#include "sx1301_regs.h"
#include "sx127x.h"

namespace vboard {

static constexpr size_t kRxFifoDepth = 16;
static constexpr double kRadioRssiOffset = -166.0;
static constexpr double kMultiSfRssiGain = 35.0;

static Sx1301Chip *find_chip(Board &board)
{
    auto *m = dynamic_cast<Sx1301 *>(board.model("sx1301"));
    return m ? &m->chip() : nullptr;
}

static bool parse_hex(const std::string &text, std::vector<uint8_t> &out)
{
    if (text.size() % 2)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char *end = nullptr;
        std::string byte = text.substr(i, 2);
        long v = strtol(byte.c_str(), &end, 16);
        if (!end || *end)
            return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

class Inject : public Model {
public:
    explicit Inject(Board &board) : Model(board) {}
    std::string name() const override { return "inject"; }

    nlohmann::json state() const override
    {
        Sx1301Chip *chip = find_chip(board_);
        return {{"injected", injected_}, {"lost", lost_}, {"waiting", chip ? chip->rx_waiting() : 0}};
    }

    bool command(const std::vector<std::string> &w, std::string &reply) override
    {
        Sx1301Chip *chip = find_chip(board_);
        if (!chip) {
            reply = "error: no concentrator on this board";
            return true;
        }
        std::map<std::string, std::string> kv;
        bool fsk = false;
        for (size_t i = 0; i < w.size(); i++) {
            if (w[i] == "lora" || w[i] == "fsk") {
                fsk = w[i] == "fsk";
                continue;
            }
            size_t eq = w[i].find('=');
            if (eq == std::string::npos) {
                reply = "error: expected KEY=VALUE, got " + w[i];
                return true;
            }
            kv[w[i].substr(0, eq)] = w[i].substr(eq + 1);
        }
        auto num = [&](const char *key, double dflt) {
            auto it = kv.find(key);
            return it == kv.end() ? dflt : atof(it->second.c_str());
        };
        if (!kv.count("freq")) {
            reply = "error: freq=HZ is required";
            return true;
        }
        int chain = (int)num("chain", fsk ? 9 : 0);
        int sf = (int)num("sf", 7), cr = (int)num("cr", 5);
        if (chain < 0 || chain > 9 || sf < 7 || sf > 12 || cr < 5 || cr > 8) {
            reply = "error: chain 0..9, sf 7..12, cr 5..8";
            return true;
        }
        std::vector<uint8_t> payload;
        if (kv.count("payload")) {
            if (!parse_hex(kv["payload"], payload) || payload.size() > 255) {
                reply = "error: payload must be at most 255 bytes of hex";
                return true;
            }
        } else {
            size_t size = (size_t)num("size", 16);
            if (size > 255) {
                reply = "error: size 0..255";
                return true;
            }
            payload.resize(size);
            for (auto &b : payload)
                b = static_cast<uint8_t>(rng_());
        }
        std::string crc = kv.count("crc") ? kv["crc"] : "ok";
        uint8_t status = crc == "ok" ? 5 : crc == "bad" ? 7 : crc == "none" ? 1 : 0;
        if (!status) {
            reply = "error: crc=ok|bad|none";
            return true;
        }
        double rssi = num("rssi", -60) - kRadioRssiOffset - (chain < 8 ? kMultiSfRssiGain : 0.0);
        double snr = num("snr", 7.5);
        int count = (int)num("count", 1);
        std::string at = kv.count("at") ? kv["at"] : "now";
        int accepted = 0;
        for (int n = 0; n < count; n++) {
            if (chip->rx_waiting() >= kRxFifoDepth) {
                lost_++;
                continue;
            }
            uint32_t counter = at == "now" ? chip->counter() : (uint32_t)strtoul(at.c_str(), nullptr, 0);
            uint8_t meta[16] = {};
            meta[0] = static_cast<uint8_t>(chain);
            meta[1] = static_cast<uint8_t>(sf << 4 | (cr - 4) << 1);
            meta[3] = static_cast<uint8_t>(static_cast<int8_t>(std::lround(snr * 4)));
            meta[4] = meta[3];
            meta[5] = static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, rssi))));
            for (int b = 0; b < 4; b++)
                meta[6 + b] = static_cast<uint8_t>(counter >> (8 * b));
            uint16_t c = 0;
            for (uint8_t b : payload)
                c = static_cast<uint16_t>((c << 5 | c >> 11) ^ b);
            meta[10] = static_cast<uint8_t>(c);
            meta[11] = static_cast<uint8_t>(c >> 8);
            chip->push_rx(payload, meta, status);
            injected_++;
            accepted++;
        }
        reply = "injected " + std::to_string(accepted) + (accepted < count ? " (FIFO full)" : "");
        return true;
    }

private:
    std::mt19937 rng_{12345};
    uint64_t injected_ = 0;
    uint64_t lost_ = 0;
};

class TxLog : public Model {
public:
    explicit TxLog(Board &board) : Model(board) { attach(); }
    std::string name() const override { return "txlog"; }
    void power_on() override { attach(); }
    nlohmann::json state() const override { return {{"transmissions", log_.size()}}; }

    bool command(const std::vector<std::string> &w, std::string &reply) override
    {
        attach();
        if (w.size() == 1 && w[0] == "clear") {
            log_.clear();
            reply = "ok";
        } else if (w.size() == 2 && w[0] == "file") {
            std::ofstream f(w[1], std::ios::trunc);
            for (const auto &e : log_)
                f << e.dump() << "\n";
            reply = f ? "ok" : "error: cannot write " + w[1];
        } else if (w.empty()) {
            reply = nlohmann::json(log_).dump();
        } else {
            reply = "error: txlog [clear | file PATH]";
        }
        return true;
    }

private:
    void attach()
    {
        chip_ = find_chip(board_);
        if (chip_)
            chip_->on_tx_trigger = [this](uint8_t bits) { triggered(bits); };
    }

    /* The radio's centre frequency pins down the high bits the header leaves out. */
    uint32_t frequency(const uint8_t *h, bool fsk)
    {
        const uint32_t integer = h[0] & (fsk ? 0x7F : 0x3F), span = fsk ? 128 : 64;
        const double fraction = (double)(h[1] << 8 | h[2]) / 65536.0;
        const double centre = chip_->report().radio_rx_freq[0] ? chip_->report().radio_rx_freq[0] : 868e6;
        double best = 0;
        for (uint32_t k = 0; k < 512 / span; k++) {
            double f = ((double)(integer + k * span) + fraction) * 4e6;
            if (best == 0 || std::fabs(f - centre) < std::fabs(best - centre))
                best = f;
        }
        return static_cast<uint32_t>(std::lround(best));
    }

    void triggered(uint8_t bits)
    {
        const uint32_t trigger = chip_->counter();
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        const int64_t now_us = (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
        const uint8_t *h = chip_->tx_buffer();
        const uint16_t delay = static_cast<uint16_t>(chip_->peek(1, 34) | chip_->peek(1, 35) << 8);
        const bool fsk = h[7] & 0x10;
        const uint32_t header_count = (uint32_t)h[3] << 24 | (uint32_t)h[4] << 16 | (uint32_t)h[5] << 8 | h[6];
        nlohmann::json e;
        e["seq"] = log_.size();
        e["trigger"] = trigger;
        e["delay_us"] = delay;
        if (bits & 0x02) {
            const int32_t lead = static_cast<int32_t>(header_count - trigger);
            e["mode"] = "timestamped";
            e["requested"] = static_cast<uint32_t>(header_count + delay);
            e["late"] = lead < 0;
            e["start"] = static_cast<uint32_t>((lead < 0 ? trigger : header_count) + delay);
            e["lead_us"] = lead;
        } else if (bits & 0x04) {
            const uint32_t pulse = trigger + static_cast<uint32_t>(1000000 - now.tv_nsec / 1000);
            e["mode"] = "pps";
            e["requested"] = static_cast<uint32_t>(pulse + delay);
            e["late"] = false;
            e["start"] = static_cast<uint32_t>(pulse + delay);
            e["lead_us"] = static_cast<int32_t>(pulse - trigger);
        } else {
            e["mode"] = "immediate";
            e["requested"] = static_cast<uint32_t>(trigger + delay);
            e["late"] = false;
            e["start"] = static_cast<uint32_t>(trigger + delay);
            e["lead_us"] = 0;
        }
        /* Real time of the start, for transmissions timed in TAI or GPS time. */
        e["start_unix_us"] = now_us + static_cast<int32_t>(e["start"].get<uint32_t>() - trigger);
        e["freq_hz"] = frequency(h, fsk);
        e["power_entry"] = h[7] & 0x0F;
        e["rf_chain"] = (h[7] >> 5) & 1;
        size_t offset = fsk ? 17 : 16, size = h[10];
        e["modulation"] = fsk ? "fsk" : "lora";
        if (!fsk) {
            static const int bws[] = {125, 250, 500, 0};
            e["sf"] = h[9] & 0x0F;
            e["cr"] = (h[9] >> 4) & 0x07;
            e["crc"] = (h[9] & 0x80) != 0;
            e["bw_khz"] = bws[h[11] & 0x03];
            e["invert_polarity"] = (h[11] & 0x10) != 0;
        } else {
            const unsigned div = (unsigned)h[14] << 8 | h[15];
            e["datarate"] = div ? 32000000u / div : 0u;
            e["freq_deviation_khz"] = h[9];
        }
        e["preamble"] = h[12] << 8 | h[13];
        static const char hex[] = "0123456789abcdef";
        std::string p;
        for (size_t i = 0; i < size && offset + i < 512; i++) {
            p += hex[h[offset + i] >> 4];
            p += hex[h[offset + i] & 0x0F];
        }
        e["size"] = size;
        e["payload"] = p;
        log_.push_back(std::move(e));
    }

    Sx1301Chip *chip_ = nullptr;
    std::vector<nlohmann::json> log_;
};

/* The spectrum the sniffer measures: "spectrum set HZ DBM" puts a signal there (it fills
 * +-100 kHz), "spectrum clear" leaves the noise floor of -120 dBm. */
class Spectrum : public Model {
public:
    explicit Spectrum(Board &board) : Model(board)
    {
        if (auto *s = dynamic_cast<Sx127x *>(board_.model("sx127x")))
            s->chip().rssi_value = [this](uint32_t hz) { return raw_at(hz); };
    }
    std::string name() const override { return "spectrum"; }
    nlohmann::json state() const override
    {
        nlohmann::json j = nlohmann::json::object();
        for (const auto &kv : signals_)
            j[std::to_string(kv.first)] = kv.second;
        return j;
    }
    bool command(const std::vector<std::string> &w, std::string &reply) override
    {
        // The FPGA's LBT engine senses all the time: it sees the air as it was up to the change.
        auto *lbt = dynamic_cast<Lbt *>(board_.model("lbt"));
        if (lbt)
            lbt->sense();
        change(w, reply);
        if (lbt)
            lbt->sense();
        return true;
    }

private:
    void change(const std::vector<std::string> &w, std::string &reply)
    {
        if (w.size() == 3 && w[0] == "set") {
            signals_[(uint32_t)strtoul(w[1].c_str(), nullptr, 10)] = atof(w[2].c_str());
            reply = "ok";
        } else if (w.size() == 1 && w[0] == "clear") {
            signals_.clear();
            reply = "ok";
        } else {
            reply = "error: spectrum set HZ DBM | spectrum clear";
        }
    }

    static constexpr double kFloorDbm = -120.0;
    static constexpr uint32_t kWidthHz = 100000;

    uint8_t raw_at(uint32_t hz) const
    {
        double dbm = kFloorDbm;
        for (const auto &kv : signals_) {
            uint32_t d = kv.first > hz ? kv.first - hz : hz - kv.first;
            if (d <= kWidthHz && kv.second > dbm)
                dbm = kv.second;
        }
        return static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, -2.0 * dbm))));
    }

    std::map<uint32_t, double> signals_;
};

/* Registered under "txlog" so that it comes after "sx1301", whose chip it follows. */
static void create(Board &board)
{
    board.add_model(std::make_unique<Inject>(board));
    board.add_model(std::make_unique<TxLog>(board));
    board.add_model(std::make_unique<Spectrum>(board));
}

VBOARD_MODEL("txlog", create);

}  // namespace vboard
