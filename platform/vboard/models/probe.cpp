/*
 * probe: a logic analyser on the board's SPI buses. It records each
 * chip-select frame (length, first bytes, and the SPI mode and length of each
 * piece clocked in it) so that tests can check what a driver put on the wire:
 * chunk sizes, repeated headers, per-message modes. It drives nothing.
 *
 *   probe frames [NODE]   JSON: the frames kept per bus (the last 64 of each)
 *   probe clear
 */
#include "board.h"
#include "model.h"

#include <deque>
#include <map>

namespace vboard {

namespace {

constexpr size_t kFramesKept = 64;
constexpr size_t kHeadBytes = 16;
constexpr size_t kPiecesKept = 32;

class ProbeTap;

class Probe : public Model {
public:
    explicit Probe(Board &board) : Model(board) {}
    std::string name() const override { return "probe"; }
    bool command(const std::vector<std::string> &words, std::string &reply) override;
    void attach(const std::string &node, int cs_gpio);

private:
    std::map<std::string, std::unique_ptr<ProbeTap>> taps_;
};

class ProbeTap : public SpiSlave {
public:
    void select() override
    {
        frames_.push_back(nlohmann::json{{"len", 0}, {"head", ""}, {"pieces", nlohmann::json::array()}});
        if (frames_.size() > kFramesKept)
            frames_.pop_front();
        open_ = true;
    }
    void deselect() override { open_ = false; }
    void exchange(const uint8_t *tx, uint8_t *, size_t len, const SpiWire &wire) override
    {
        if (!open_)
            select();
        nlohmann::json &f = frames_.back();
        std::string head = f["head"];
        size_t have = head.size() / 2;
        char b[4];
        for (size_t i = 0; i < len && have + i < kHeadBytes; i++) {
            snprintf(b, sizeof b, "%02x", tx ? tx[i] : 0);
            head += b;
        }
        f["head"] = head;
        f["len"] = f["len"].get<size_t>() + len;
        if (f["pieces"].size() < kPiecesKept)
            f["pieces"].push_back({len, wire.mode});
    }
    nlohmann::json frames() const { return nlohmann::json(std::vector<nlohmann::json>(frames_.begin(), frames_.end())); }
    void clear() { frames_.clear(); open_ = false; }

private:
    std::deque<nlohmann::json> frames_;
    bool open_ = false;
};

void Probe::attach(const std::string &node, int cs_gpio)
{
    auto tap = std::make_unique<ProbeTap>();
    board_.bus(node)->attach(tap.get(), cs_gpio);
    taps_[node] = std::move(tap);
}

bool Probe::command(const std::vector<std::string> &words, std::string &reply)
{
    if (words.size() >= 1 && words[0] == "frames") {
        nlohmann::json all = nlohmann::json::object();
        for (auto &t : taps_)
            if (words.size() == 1 || words[1] == t.first)
                all[t.first] = t.second->frames();
        reply = words.size() == 2 && all.contains(words[1]) ? all[words[1]].dump() : all.dump();
        return true;
    }
    if (words.size() == 1 && words[0] == "clear") {
        for (auto &t : taps_)
            t.second->clear();
        reply = "ok";
        return true;
    }
    return false;
}

void create(Board &board)
{
    auto probe = std::make_unique<Probe>(board);
    probe->attach("/dev/spidev0.0", -1);
    probe->attach("/dev/spidev1.0", Board::kGpioFpgaCsn);
    probe->attach("/dev/spidev1.1", Board::kGpioFpgaCsnAlt);
    board.add_model(std::move(probe));
}

}  // namespace

VBOARD_MODEL("probe", create);

}  // namespace vboard
