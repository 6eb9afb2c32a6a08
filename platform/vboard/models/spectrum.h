/*
 * The spectrum around the board: "spectrum set HZ DBM" puts a signal there (it fills +-100 kHz),
 * "spectrum clear" leaves the noise floor of -120 dBm. The small-cell board's SX127x sniffer
 * and its FPGA's LBT engine read it; on the multi-slot base station the slot modems sweep it.
 */
#ifndef VBOARD_MODELS_SPECTRUM_H
#define VBOARD_MODELS_SPECTRUM_H

#include <stdint.h>
#include <stdlib.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "board.h"
#include "lbt.h"
#include "model.h"
#include "sx127x.h"

namespace vboard {

class Spectrum : public Model {
public:
    explicit Spectrum(Board &board) : Model(board)
    {
        if (auto *s = dynamic_cast<Sx127x *>(board.model("sx127x")))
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

    // The strongest signal at hz, in dBm.
    double dbm_at(uint32_t hz) const
    {
        double dbm = kFloorDbm;
        for (const auto &kv : signals_) {
            uint32_t d = kv.first > hz ? kv.first - hz : hz - kv.first;
            if (d <= kWidthHz && kv.second > dbm)
                dbm = kv.second;
        }
        return dbm;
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

    // The SX127x's RSSI register: -2 x dBm.
    uint8_t raw_at(uint32_t hz) const
    {
        return static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, -2.0 * dbm_at(hz)))));
    }

    std::map<uint32_t, double> signals_;
};

}  // namespace vboard

#endif
