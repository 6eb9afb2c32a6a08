/*
 * The serial console of each slot modem of the multi-slot base station (/dev/slot/N/ttyACM), as
 * its firmware answers the management agent:
 *
 *   Ctrl-C (0x03)                      stops a running sweep
 *   sx1239 r RADIO                     "ok"
 *   sx1239 fl RADIO FROM TO STEP RXBW DWELL_US MODE
 *                                      "fl: RADIO FROM TO STEP", then sweeps FROM..TO (Hz) every
 *                                      STEP continuously
 *
 * Commands end at a carriage return or a line feed. Every sweep is one line
 * "RADIO SWEEP_MS:HEX\r\n": for every point four values, 50 kHz apart around it (point - 75 kHz
 * ... point + 75 kHz), each the negated RSSI in dBm of what `spectrum set` puts there, as two
 * upper-case hexadecimal digits. A sweep lasts 4 x points x DWELL_US, and the lines follow each
 * other at that pace. A slot whose power line is low answers nothing and forgets its sweep;
 * output nobody reads is dropped once the line's buffer is full.
 *
 * State "console": per slot, powered, sweeping, the band, sweeps sent and dropped, and the last
 * commands received.
 */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>

#include <cmath>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "model.h"
#include "spectrum.h"

namespace vboard {

namespace {

constexpr size_t kCommandMax = 256;      // longer input is not a command: dropped
constexpr size_t kKeptCommands = 8;
constexpr unsigned kMaxPoints = 500;
constexpr unsigned kSubBins = 4;
constexpr unsigned kMinSweepMs = 10;
// While no program has a console open its pty reports a hang-up on every poll: the console stops
// watching it and looks again this often for a program that opened it.
constexpr unsigned kReopenCheckMs = 50;

class SlotConsole : public Model {
public:
    explicit SlotConsole(Board &board) : Model(board)
    {
        for (const SlotSpec &spec : board.options().slots) {
            auto port = std::make_unique<Port>();
            port->owner = this;
            port->slot = spec.slot;
            port->fd = board.tty_fd("/dev/slot/" + std::to_string(spec.slot) + "/ttyACM");
            if (port->fd >= 0)
                watch(*port);
            ports_.push_back(std::move(port));
        }
    }
    ~SlotConsole() override
    {
        for (auto &p : ports_) {
            if (p->input)
                g_source_remove(p->input);
            if (p->reopen)
                g_source_remove(p->reopen);
            stop(*p);
        }
    }
    std::string name() const override { return "console"; }

    void gpio_changed(int pin, int level) override
    {
        for (auto &p : ports_)
            if (pin == Board::slot_power_gpio(p->slot) && level == 0) {
                stop(*p);
                p->pending.clear();
            }
    }

    nlohmann::json state() const override
    {
        nlohmann::json j = nlohmann::json::object();
        for (const auto &p : ports_)
            j[std::to_string(p->slot)] = {{"powered", powered(*p)}, {"sweeping", p->timer != 0},
                                          {"from", p->from}, {"to", p->to}, {"step", p->step},
                                          {"sweeps", p->sweeps}, {"dropped", p->dropped},
                                          {"commands", std::vector<std::string>(p->commands.begin(),
                                                                                p->commands.end())}};
        return j;
    }

private:
    struct Port {
        SlotConsole *owner = nullptr;
        unsigned slot = 0;
        int fd = -1;
        guint input = 0, timer = 0, reopen = 0;
        std::string pending;
        std::deque<std::string> commands;
        unsigned radio = 0, from = 0, to = 0, step = 0, sweep_ms = 0;
        uint64_t sweeps = 0, dropped = 0;
    };

    bool powered(const Port &p) const { return board_.gpio_level(Board::slot_power_gpio(p.slot)) == 1; }

    static void watch(Port &p) { p.input = g_unix_fd_add(p.fd, G_IO_IN, on_input, &p); }

    // True while no program holds the console open: its pty hangs up.
    static bool hung_up(int fd)
    {
        struct pollfd pfd = {fd, POLLIN, 0};
        return poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLHUP);
    }

    static gboolean on_reopen_check(gpointer data)
    {
        Port *p = static_cast<Port *>(data);
        if (hung_up(p->fd))
            return G_SOURCE_CONTINUE;
        p->reopen = 0;
        watch(*p);
        return G_SOURCE_REMOVE;
    }

    static gboolean on_input(gint fd, GIOCondition, gpointer data)
    {
        Port *p = static_cast<Port *>(data);
        auto lock = p->owner->board_.lock();
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            // Nobody on the console (the hang-up comes back at once): watching would spin.
            if (hung_up(fd)) {
                p->input = 0;
                p->reopen = g_timeout_add(kReopenCheckMs, on_reopen_check, p);
                return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
        }
        if (!p->owner->powered(*p))
            return G_SOURCE_CONTINUE;
        for (ssize_t i = 0; i < n; i++)
            p->owner->take(*p, buf[i]);
        return G_SOURCE_CONTINUE;
    }

    void take(Port &p, char c)
    {
        if (c == 0x03) {
            stop(p);
            p.pending.clear();
        } else if (c == '\r' || c == '\n') {
            if (!p.pending.empty())
                run(p, p.pending);
            p.pending.clear();
        } else if (p.pending.size() < kCommandMax) {
            p.pending += c;
        }
    }

    void run(Port &p, const std::string &line)
    {
        p.commands.push_back(line);
        if (p.commands.size() > kKeptCommands)
            p.commands.pop_front();
        std::istringstream in(line);
        std::vector<std::string> w;
        for (std::string word; in >> word;)
            w.push_back(word);
        std::vector<unsigned long> v;
        for (size_t i = 2; i < w.size(); i++)
            v.push_back(strtoul(w[i].c_str(), nullptr, 10));
        if (w.size() == 3 && w[0] == "sx1239" && w[1] == "r") {
            send(p, "ok\r\n");
        } else if (w.size() == 9 && w[0] == "sx1239" && w[1] == "fl" && v[3] > 0 && v[2] >= v[1] &&
                   (v[2] - v[1]) / v[3] < kMaxPoints) {
            stop(p);
            p.radio = static_cast<unsigned>(v[0]);
            p.from = static_cast<unsigned>(v[1]);
            p.to = static_cast<unsigned>(v[2]);
            p.step = static_cast<unsigned>(v[3]);
            unsigned points = (p.to - p.from) / p.step + 1;
            p.sweep_ms = std::max(kMinSweepMs, static_cast<unsigned>(kSubBins * points * v[5] / 1000));
            char text[96];
            snprintf(text, sizeof text, "fl: %u %u %u %u\r\n", p.radio, p.from, p.to, p.step);
            send(p, text);
            p.timer = g_timeout_add(p.sweep_ms, on_sweep, &p);
        } else {
            send(p, "error\r\n");
        }
    }

    static gboolean on_sweep(gpointer data)
    {
        Port *p = static_cast<Port *>(data);
        auto lock = p->owner->board_.lock();
        p->owner->sweep(*p);
        return G_SOURCE_CONTINUE;
    }

    void sweep(Port &p)
    {
        auto *spectrum = dynamic_cast<Spectrum *>(board_.model("spectrum"));
        static const char hex[] = "0123456789ABCDEF";
        std::string line = std::to_string(p.radio) + " " + std::to_string(p.sweep_ms) + ":";
        for (unsigned f = p.from; f <= p.to && f >= p.from; f += p.step)
            for (unsigned k = 0; k < kSubBins; k++) {
                uint32_t hz = f - p.step * 3 / 8 + k * p.step / 4;
                double dbm = spectrum ? spectrum->dbm_at(hz) : -120.0;
                auto value = static_cast<unsigned>(std::lround(std::fmin(255.0, std::fmax(0.0, -dbm))));
                line += hex[value >> 4];
                line += hex[value & 0x0F];
            }
        line += "\r\n";
        if (send(p, line))
            p.sweeps++;
        else
            p.dropped++;
    }

    bool send(Port &p, const std::string &text)
    {
        return p.fd >= 0 && write(p.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    void stop(Port &p)
    {
        if (p.timer)
            g_source_remove(p.timer);
        p.timer = 0;
    }

    std::vector<std::unique_ptr<Port>> ports_;
};

void create(Board &board)
{
    board.add_model(std::make_unique<SlotConsole>(board));
}

}  // namespace

VBOARD_KIND_MODEL(kMultislot, "~console", create);

}  // namespace vboard
