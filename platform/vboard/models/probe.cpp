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
        if (frames_.size() == kFramesKept)
            frames_.pop_front();
        frames_.emplace_back();
        open_ = true;
    }
    void deselect() override { open_ = false; }
    void exchange(const uint8_t *tx, uint8_t *, size_t len, const SpiWire &wire) override
    {
        if (!open_)
            select();
        Frame &f = frames_.back();
        for (size_t i = 0; i < len && f.head_len < kHeadBytes; i++)
            f.head[f.head_len++] = tx ? tx[i] : 0;
        f.len += len;
        if (f.piece_count < kPiecesKept)
            f.pieces[f.piece_count++] = Piece{len, wire.mode};
    }
    nlohmann::json frames() const
    {
        nlohmann::json all = nlohmann::json::array();
        for (const Frame &f : frames_) {
            std::string head;
            char b[4];
            for (size_t i = 0; i < f.head_len; i++) {
                snprintf(b, sizeof b, "%02x", f.head[i]);
                head += b;
            }
            nlohmann::json pieces = nlohmann::json::array();
            for (size_t i = 0; i < f.piece_count; i++)
                pieces.push_back({f.pieces[i].len, f.pieces[i].mode});
            all.push_back(nlohmann::json{{"len", f.len}, {"head", head}, {"pieces", pieces}});
        }
        return all;
    }
    void clear() { frames_.clear(); open_ = false; }

private:
    // Kept as clocked and written out only when asked for: the probe sees every frame of every
    // transfer, and a program's transfers should not wait for its bookkeeping.
    struct Piece {
        size_t len;
        uint8_t mode;
    };
    struct Frame {
        size_t len = 0;
        uint8_t head[kHeadBytes] = {};
        size_t head_len = 0;
        Piece pieces[kPiecesKept] = {};
        size_t piece_count = 0;
    };
    std::deque<Frame> frames_;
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
