/*
 * The air around the concentrator, as tests see it:
 *
 *   vboardctl inject [lora|fsk] freq=HZ [sf=7..12] [bw=125|250|500] [cr=5..8] [datarate=BPS]
 *                    [payload=HEX | size=N] [rssi=DBM] [snr=DB] [crc=ok|bad|none]
 *                    [at=now|COUNTER] [count=N] [rate=PER_SECOND]
 *       puts packets on the air. Each is received by the IF chain that the SX1301's registers set
 *       up to demodulate it (frequency inside the chain's band, LoRa bandwidth and spreading
 *       factor, FSK bit rate (datarate=, required for fsk), the radio listening) and lands in the
 *       RX FIFO with that chain's metadata; a packet no chain demodulates is not received and is
 *       counted as unheard. The counter is the end of the packet. The FIFO holds 16 packets, as
 *       the chip's; further ones are lost and counted. With rate= the packets follow each other at
 *       that rate, sent by vboard while the control socket stays free (at=COUNTER then dates the
 *       first one, the others follow at the same pace); "inject stop" ends those still to come.
 *   vboardctl txlog [clear | file PATH]
 *       the transmissions the chip was triggered for, oldest first, as one JSON array (or as
 *       JSON lines written to PATH): requested and actual start counter, lead time, time on air
 *       and end, frequency, gain entry, modulation, payload, whether the trigger came too late,
 *       and when one was aborted (by the host, a new trigger or a reset) the counter then.
 *
 * The RSSI given is the one the daemon reports when its radios carry the usual offset: -166 dB on
 * the small-cell board (multi-SF chains add 35 dB of their own), -202.5 dB on the multi-slot
 * boards (multi-SF chains add 19.5 dB there); the FSK demodulator reports its own scale.
 *
 * On a multi-slot board the DSPs also time each LoRa packet: ns=N gives the nanoseconds of its
 * fine timestamp (by default those of the board's own time at the packet's start).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <glib.h>

#include <cmath>
#include <fstream>
#include <list>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "lbt.h"
#include "model.h"
#include "multislot.h"
#include "spectrum.h"
#include "sx1301.h"
#include "sx1301_regs.h"
#include "sx127x.h"

namespace vboard {

static constexpr size_t kRxFifoDepth = 16;
/* What the HAL adds to a chip's raw RSSI byte: the radio's offset, the multi-SF chains' own
 * gain, and the constant of the FSK demodulator's quadratic. */
struct RssiScale {
    double radio_offset, multi_sf_gain, fsk_constant;
};
static constexpr RssiScale kSmallCellScale = {-166.0, 35.0, 60.0};
static constexpr RssiScale kMultislotScale = {-202.5, 19.5, 54.5494};
static constexpr double kMaxRate = 100000.0;  /* packets per second */
static constexpr size_t kMaxStreams = 64;
static constexpr uint64_t kMaxBurst = 1000;   /* packets of one inject without a rate */

static Sx1301Chip *find_chip(Board &board)
{
    auto *m = dynamic_cast<Sx1301 *>(board.model("sx1301"));
    return m ? &m->chip() : nullptr;
}

/* The concentrators that hear the air: the small-cell board's one chip, or every chip of every
 * multi-slot board that runs. */
static std::vector<Sx1301Chip *> find_chips(Board &board)
{
    if (board.options().kind != kMultislot) {
        Sx1301Chip *chip = find_chip(board);
        return chip ? std::vector<Sx1301Chip *>{chip} : std::vector<Sx1301Chip *>{};
    }
    std::vector<Sx1301Chip *> chips;
    for (unsigned s = 1; s <= 5; s++)
        if (auto *slot = dynamic_cast<SlotBoard *>(board.model("slot" + std::to_string(s)))) {
            std::vector<Sx1301Chip *> own = slot->listening_chips();
            chips.insert(chips.end(), own.begin(), own.end());
        }
    return chips;
}

static bool parse_number(const std::string &text, double &out)
{
    char *end = nullptr;
    out = strtod(text.c_str(), &end);
    return !text.empty() && end && *end == '\0' && std::isfinite(out);
}

/* The raw RSSI byte for which the HAL reports `dbm` on chain `chain`. The FSK demodulator's
 * reading x becomes k + 1.5351 x + 0.003 x^2 dBm: the larger root gives it back. */
static uint8_t raw_rssi(double dbm, int chain, const RssiScale &scale)
{
    double x = dbm;
    if (chain == 9) {
        const double a = 0.003, b = 1.5351, c = scale.fsk_constant - dbm;
        const double d = b * b - 4 * a * c;
        x = d >= 0 ? (-b + std::sqrt(d)) / (2 * a) : -b / (2 * a);
    }
    x -= scale.radio_offset + (chain < 8 ? scale.multi_sf_gain : 0.0);
    return static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, x))));
}

class Inject : public Model {
public:
    explicit Inject(Board &board) : Model(board) {}
    ~Inject() override
    {
        for (auto &s : streams_)
            if (s.source)
                g_source_remove(s.source);
    }
    std::string name() const override { return "inject"; }

    nlohmann::json state() const override
    {
        const std::vector<Sx1301Chip *> chips = find_chips(board_);
        uint64_t to_come = 0, waiting = 0;
        for (const auto &s : streams_)
            to_come += s.count - s.sent;
        nlohmann::json chains = nlohmann::json::array();
        for (size_t i = 0; i < chips.size(); i++) {
            waiting += chips[i]->rx_waiting();
            for (const auto &c : chips[i]->if_chains()) {
                nlohmann::json j = {{"chain", c.chain}, {"rf_chain", c.rf_chain}, {"freq_hz", c.freq_hz},
                                    {"bw_hz", c.bw_hz}, {"chip", i}};
                if (c.chain == 9) {
                    j["datarate"] = c.datarate;
                } else {
                    nlohmann::json sfs = nlohmann::json::array();
                    for (int sf = 7; sf <= 12; sf++)
                        if (c.sf_mask & (1u << sf))
                            sfs.push_back(sf);
                    j["sf"] = sfs;
                }
                chains.push_back(j);
            }
        }
        return {{"injected", injected_}, {"unheard", unheard_}, {"lost", lost_}, {"to_come", to_come},
                {"waiting", waiting}, {"chains", chains}};
    }

    bool command(const std::vector<std::string> &w, std::string &reply) override
    {
        if (find_chips(board_).empty()) {
            reply = "error: no concentrator listens on this board";
            return true;
        }
        if (w.size() == 1 && w[0] == "stop") {
            for (auto &s : streams_)
                if (s.source)
                    g_source_remove(s.source);
            reply = "stopped " + std::to_string(streams_.size());
            streams_.clear();
            return true;
        }
        Stream s;
        if (!parse(w, s, reply))
            return true;
        if (s.rate <= 0) {
            if (s.count > kMaxBurst) {
                reply = "error: at most " + std::to_string(kMaxBurst) + " packets at once; give a rate= for more";
                return true;
            }
            Tally t;
            for (; s.sent < s.count; s.sent++)
                put_on_air(s, s.sent, t);
            reply = t.text();
            return true;
        }
        if (streams_.size() >= kMaxStreams) {
            reply = "error: " + std::to_string(kMaxStreams) + " streams already running";
            return true;
        }
        s.t0_us = board_.now_us();
        streams_.push_back(std::move(s));
        Stream &added = streams_.back();
        added.owner = this;
        std::string count = std::to_string(added.count);
        std::ostringstream rate;
        rate << added.rate;
        tick(&added);
        if (!added.source)
            streams_.pop_back(); /* all of it went out at once */
        reply = "injecting " + count + " at " + rate.str() + "/s";
        return true;
    }

private:
    struct Tally {
        uint64_t heard = 0, unheard = 0, lost = 0;
        std::set<int> chains;
        std::string text() const
        {
            std::string t = "injected " + std::to_string(heard);
            if (!chains.empty()) {
                t += " (chain";
                for (int c : chains)
                    t += " " + std::to_string(c);
                t += ")";
            }
            if (lost)
                t += ", " + std::to_string(lost) + " lost (FIFO full)";
            if (unheard)
                t += ", " + std::to_string(unheard) + " unheard (no IF chain demodulates them)";
            return t;
        }
    };
    struct Stream {
        Inject *owner = nullptr;
        Sx1301Chip::AirPacket air;
        int cr = 5;
        bool random_payload = false;
        std::vector<uint8_t> payload;
        double rssi = -60, snr = 7.5;
        uint8_t status = 5;
        int64_t ns = -1; /* of the fine timestamp; -1: the board's own time */
        bool at_now = true;
        uint32_t at = 0;
        uint64_t count = 1, sent = 0;
        double rate = 0;
        uint64_t t0_us = 0;
        guint source = 0;
    };

    bool parse(const std::vector<std::string> &w, Stream &s, std::string &reply)
    {
        static const std::set<std::string> keys = {"freq", "sf",   "bw",  "cr", "datarate", "payload", "size",
                                                   "rssi", "snr",  "crc", "at", "count",    "rate", "ns"};
        std::map<std::string, std::string> kv;
        for (const auto &word : w) {
            if (word == "lora" || word == "fsk") {
                s.air.fsk = word == "fsk";
                continue;
            }
            size_t eq = word.find('=');
            if (eq == std::string::npos || !keys.count(word.substr(0, eq))) {
                reply = "error: unknown argument " + word + " (the IF chain follows from the registers)";
                return false;
            }
            kv[word.substr(0, eq)] = word.substr(eq + 1);
        }
        std::map<std::string, double> num;
        for (const auto &e : kv) {
            double v = 0;
            if (e.first != "payload" && e.first != "crc" && e.first != "at" && !parse_number(e.second, v)) {
                reply = "error: " + e.first + "=" + e.second + " is not a number";
                return false;
            }
            num[e.first] = v;
        }
        auto get = [&](const char *key, double dflt) { return num.count(key) ? num[key] : dflt; };
        if (!kv.count("freq") || get("freq", 0) <= 0 || get("freq", 0) > 4e9) {
            reply = "error: freq=HZ is required";
            return false;
        }
        s.air.freq_hz = static_cast<uint32_t>(std::lround(get("freq", 0)));
        s.air.sf = (int)get("sf", 7);
        s.cr = (int)get("cr", 5);
        const double bw = get("bw", 125);
        if (s.air.sf < 7 || s.air.sf > 12 || s.cr < 5 || s.cr > 8 || (bw != 125 && bw != 250 && bw != 500)) {
            reply = "error: sf 7..12, cr 5..8, bw 125|250|500";
            return false;
        }
        s.air.bw_hz = static_cast<uint32_t>(bw * 1000);
        if (s.air.fsk) {
            const double dr = get("datarate", 0);
            if (dr < 500 || dr > 250000) {
                reply = "error: fsk needs datarate=500..250000";
                return false;
            }
            s.air.datarate = static_cast<uint32_t>(dr);
        }
        if (kv.count("payload")) {
            if (!parse_hex(kv["payload"], s.payload) || s.payload.size() > 255) {
                reply = "error: payload must be at most 255 bytes of hex";
                return false;
            }
        } else {
            const double size = get("size", 16);
            if (size < 0 || size > 255) {
                reply = "error: size 0..255";
                return false;
            }
            s.payload.resize(static_cast<size_t>(size));
            s.random_payload = true;
        }
        const std::string crc = kv.count("crc") ? kv["crc"] : "ok";
        s.status = crc == "ok" ? 5 : crc == "bad" ? 7 : crc == "none" ? 1 : 0;
        if (!s.status) {
            reply = "error: crc=ok|bad|none";
            return false;
        }
        s.rssi = get("rssi", -60);
        s.snr = get("snr", 7.5);
        const double ns = get("ns", -1);
        if (ns < -1 || ns > 999999999) {
            reply = "error: ns 0..999999999";
            return false;
        }
        s.ns = static_cast<int64_t>(ns);
        if (kv.count("at") && kv["at"] != "now") {
            char *end = nullptr;
            s.at = static_cast<uint32_t>(strtoul(kv["at"].c_str(), &end, 0));
            if (!end || *end) {
                reply = "error: at=now|COUNTER";
                return false;
            }
            s.at_now = false;
        }
        const double count = get("count", 1), rate = get("rate", 0);
        if (count < 1 || count > 1e9 || rate < 0 || rate > kMaxRate) {
            reply = "error: count 1..1000000000, rate 0.." + std::to_string((int)kMaxRate) + " per second";
            return false;
        }
        s.count = static_cast<uint64_t>(count);
        s.rate = rate;
        return true;
    }

    /* Packet n of stream s reaches the antenna now. */
    void put_on_air(Stream &s, uint64_t n, Tally &t)
    {
        if (s.random_payload)
            for (auto &b : s.payload)
                b = static_cast<uint8_t>(rng_());
        bool heard = false;
        const auto arrival = std::chrono::steady_clock::now();  /* one instant for every board */
        for (Sx1301Chip *chip : find_chips(board_)) {
            Sx1301Chip::IfChain chain;
            if (!chip->demodulating_chain(s.air, chain))
                continue;
            heard = true;
            if (chip->rx_waiting() >= kRxFifoDepth) {
                lost_++;
                t.lost++;
                continue;
            }
            receive(*chip, chain, s, n, arrival, t);
        }
        if (!heard) {
            unheard_++;
            t.unheard++;
        }
    }

    /* One chip demodulates packet n of stream s on one of its IF chains. */
    void receive(Sx1301Chip &chip, const Sx1301Chip::IfChain &chain, const Stream &s, uint64_t n,
                 std::chrono::steady_clock::time_point arrival, Tally &t)
    {
        uint32_t counter = s.at_now ? chip.counter_when(arrival)
                                    : s.at + static_cast<uint32_t>(s.rate > 0 ? std::llround(n * 1e6 / s.rate) : 0);
        uint8_t meta[16] = {};
        meta[0] = static_cast<uint8_t>(chain.chain);
        if (!s.air.fsk) {
            meta[1] = static_cast<uint8_t>(s.air.sf << 4 | (s.cr - 4) << 1);
            meta[3] = static_cast<uint8_t>(static_cast<int8_t>(std::lround(std::fmax(-32.0, std::fmin(31.75, s.snr)) * 4)));
            meta[4] = meta[3];
            // The base station's chips give the SNR one byte earlier.
            if (board_.options().kind == kMultislot)
                meta[2] = meta[3];
        }
        meta[5] = raw_rssi(s.rssi, chain.chain,
                           board_.options().kind == kMultislot ? kMultislotScale : kSmallCellScale);
        for (int b = 0; b < 4; b++)
            meta[6 + b] = static_cast<uint8_t>(counter >> (8 * b));
        uint16_t c = 0;
        for (uint8_t b : s.payload)
            c = static_cast<uint16_t>((c << 5 | c >> 11) ^ b);
        meta[10] = static_cast<uint8_t>(c);
        meta[11] = static_cast<uint8_t>(c >> 8);
        chip.push_rx(s.payload, meta, s.status);
        if (chip.on_heard)
            chip.on_heard(meta, s.payload, s.status, s.ns);
        injected_++;
        t.heard++;
        t.chains.insert(chain.chain);
    }

    /* Puts on the air what is due of stream s and arms the timer for the next one. */
    static gboolean on_timer(gpointer data)
    {
        Stream *s = static_cast<Stream *>(data);
        auto lock = s->owner->board_.lock();
        s->source = 0;
        s->owner->tick(s);
        if (!s->source)
            s->owner->streams_.remove_if([s](const Stream &x) { return &x == s; });
        return G_SOURCE_REMOVE;
    }

    void tick(Stream *s)
    {
        const uint64_t now = board_.now_us();
        Tally t;
        while (s->sent < s->count &&
               (double)(now - s->t0_us) >= (double)s->sent * 1e6 / s->rate) {
            put_on_air(*s, s->sent, t);
            s->sent++;
        }
        if (s->sent >= s->count)
            return;
        const double due_us = (double)s->sent * 1e6 / s->rate - (double)(now - s->t0_us);
        const guint ms = static_cast<guint>(std::ceil(std::fmax(0.0, due_us) / 1000.0));
        s->source = g_timeout_add_full(G_PRIORITY_HIGH, ms, on_timer, s, nullptr);
    }

    std::mt19937 rng_{12345};
    std::list<Stream> streams_;  /* stable addresses: the timers hold them */
    uint64_t injected_ = 0;
    uint64_t unheard_ = 0;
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
        if (!chip_)
            return;
        chip_->on_tx_trigger = [this](const Sx1301Chip::Transmission &t) { triggered(t); };
        chip_->on_tx_abort = [this](uint32_t counter) { aborted(counter); };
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

    /* The transmission in progress stopped at `counter`: what went out of it. */
    void aborted(uint32_t counter)
    {
        if (log_.empty())
            return;
        Sx1301Chip::describe_abort(log_.back(), counter);
    }

    void triggered(const Sx1301Chip::Transmission &t)
    {
        const uint8_t *h = chip_->tx_buffer();
        nlohmann::json e = chip_->describe(t);
        e["seq"] = log_.size();
        e["freq_hz"] = frequency(h, h[7] & 0x10);
        e["power_entry"] = h[7] & 0x0F;
        log_.push_back(std::move(e));
    }

    Sx1301Chip *chip_ = nullptr;
    std::vector<nlohmann::json> log_;
};

/* Registered under "txlog" so that it comes after "sx1301", whose chip it follows. */
static void create(Board &board)
{
    board.add_model(std::make_unique<Inject>(board));
    board.add_model(std::make_unique<TxLog>(board));
    board.add_model(std::make_unique<Spectrum>(board));
}

VBOARD_MODEL("txlog", create);

/* The multi-slot boards hear the same air, and their modems sweep the same spectrum; their
 * transmissions are not logged yet. After "slotN". */
static void create_multislot(Board &board)
{
    board.add_model(std::make_unique<Inject>(board));
    board.add_model(std::make_unique<Spectrum>(board));
}

VBOARD_KIND_MODEL(kMultislot, "~air", create_multislot);

}  // namespace vboard
