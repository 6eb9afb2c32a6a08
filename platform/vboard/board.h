/*
 * The virtual small-cell board: a umockdev testbed with the board's device
 * nodes and sysfs files, the parts (models) behind them, and vboard's control
 * socket. One event thread (a GLib main loop) runs everything: the spidev
 * ioctls of the programs under test, their sysfs writes, the control commands,
 * the PPS and GPS ticks.
 *
 * The programs' spidev ioctls reach the buses through the fast links (spi_link.h), each served
 * by a thread of its own; read(2) and write(2) on the nodes, and the ioctls of a program that
 * does not use the links, come through umockdev's forwarding.
 *
 * sysfs writes reach the board two ways: synchronously through the small
 * preload library libvboard-sysfs (a write(2) on a board file is handed to the
 * board, which acts as the kernel would and answers with the result), and by
 * inotify for writers that bypass it (stdio). Pending inotify events are read
 * before every SPI transfer, so a line change always lands before the bytes
 * that follow it.
 */
#ifndef VBOARD_BOARD_H
#define VBOARD_BOARD_H

#include "model.h"
#include "spi.h"
#include "spi_link.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _GMainLoop GMainLoop;

namespace vboard {

// One occupied slot of the multi-slot base station and the radio board in it.
struct SlotSpec {
    unsigned slot = 1;          // 1..5
    unsigned type = 1;          // 1 (FPGA at target 2, chips at 0.., AD9361) or 2 (FPGA at 14, chips at 8..)
    unsigned chips = 2;         // SX1301 chips, 1..6
    unsigned dsps = 1;          // DSPs, 0..3
    double counter_ppm = 0.0;   // how fast the board's microsecond counter runs against real time
    uint32_t counter_start = 0; // the counter at power-on
    bool spi = true;            // false: the board's SPI link is missing, only its console shows
};

struct BoardOptions {
    std::string kind = kSmallCell;               // kSmallCell or kMultislot (model.h)
    std::string state_dir = "/var/lib/vboard";  // EEPROM contents and other kept state
    std::string socket = "/var/run/vboard.sock"; // control socket
    std::string eeprom_init;                      // file to load into an absent EEPROM file
    std::string fpga_bus = "/dev/spidev1.0";      // wiring: FPGA on spidev1.0 (CS GPIO 96) or spidev1.1 (CS GPIO 128)
    std::string gps_device = "/dev/ttymxc1";
    bool pps = true;
    std::string gps_mode = "fix";
    bool exported = false;  // lines already exported at start
    bool trace = false;     // line changes and SPI transfers on standard error
    // Multi-slot base station: the occupied slots and the boards' own delays.
    std::vector<SlotSpec> slots;
    bool slots_powered = true;      // power lines pulled high until a program drives them
    unsigned fpga_load_ms = 2000;   // from power-on until the FPGA answers
    unsigned pll_lock_us = 100;     // FPGA and DSP PLLs, from switch-on to lock
    unsigned dsp_step_us = 1000;    // a DSP's answer to each step of its boot handshake
};

class Board {
public:
    // GPIO lines of the board and what the hardware sees when nobody drives them.
    static constexpr int kGpioFpgaCsn = 96;
    static constexpr int kGpioRadioEnable = 102;
    static constexpr int kGpioFpgaCsnAlt = 128;
    static constexpr int kGpioFpgaCreset = 129;
    static constexpr int kGpioFpgaCdone = 130;
    // Multi-slot base station: the power switch of slots 1..5.
    static constexpr int kGpioSlotPower[5] = {198, 199, 200, 201, 193};
    static int slot_power_gpio(unsigned slot) { return slot >= 1 && slot <= 5 ? kGpioSlotPower[slot - 1] : -1; }

    explicit Board(BoardOptions options);
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // Builds the testbed and the parts; false with a message on failure.
    bool start(std::string &error);
    // Runs the event loop until quit(); returns the exit status set by quit().
    int run();
    void quit(int status);

    std::string root() const { return root_; }
    std::string sysfs_socket() const { return sysfs_socket_; }
    const BoardOptions &options() const { return options_; }
    // Environment that makes a program see the board.
    std::vector<std::string> environment() const;

    // --- services for models ---
    SpiBus *bus(const std::string &node);
    // The board's side of a serial device node (non-blocking), or -1.
    int tty_fd(const std::string &node);
    void add_model(std::unique_ptr<Model> model);
    Model *model(const std::string &name);
    // Level the hardware sees on a line: the program's output, or the board's
    // drive or the pull when the line is an input.
    int gpio_level(int pin) const;
    bool gpio_is_output(int pin) const;
    // A part drives an input line (for example the FPGA's CDONE).
    void drive(int pin, int level);
    // Something the hardware would not accept: logged, counted, kept for `state`.
    void violation(const std::string &part, const std::string &text);
    uint64_t now_us() const;  // monotonic
    // True while the change being reported was seen by inotify, some time after it happened.
    bool seen_late() const { return late_; }
    std::string state_path(const std::string &file) const;
    // Reads pending inotify events (called before each SPI transfer).
    void sync();

    // The board is used from two threads (umockdev serves the device nodes on a
    // thread of its own): every entry point holds this lock.
    std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock<std::recursive_mutex>(mutex_); }

    // Control commands (one line in, one line out).
    std::string control(const std::string &line);
    nlohmann::json state() const;

    // Handles one write(2) reported by the preload library: errno result (0 = accepted).
    int sysfs_write(const std::string &path, const std::string &data);

    // The way from umockdev's callbacks of one device node to its bus (board.cpp).
    struct BusGate;

private:
    struct Line {
        int pin;
        int pull;           // level when not driven
        int driven = -1;    // level the board drives on an input, -1 = none
        bool exported = false;
        bool output = false;
        int value = 0;      // output value
        int seen = -1;      // last level reported to the models
        uint64_t writes = 0;
    };
    struct Led {
        std::string name;
        std::string trigger = "none";
        bool oneshot_supported = true;
        uint64_t shots = 0;
        uint64_t writes = 0;
    };
    enum class FileKind { GpioExport, GpioUnexport, GpioDirection, GpioValue, LedTrigger, LedShot, LedBrightness };
    struct Watched {
        FileKind kind;
        int pin;           // GPIO files
        std::string led;   // LED files
        std::string path;
        std::string written;  // what the board itself last wrote there
    };

    bool write_boardid(std::string &error);
    bool build_testbed(std::string &error);
    bool add_spidev(const std::string &node, unsigned minor, std::string &error);
    void build_gpio();
    void build_small_cell_gpio();
    void build_leds();
    void build_pps();
    bool build_gps(std::string &error);
    bool add_tty(const std::string &node, unsigned minor, std::string &error);
    bool open_sockets(std::string &error);

    std::string gpio_dir(int pin) const;
    void export_line(Line &line);
    void unexport_line(Line &line);
    void line_changed(Line &line);
    void led_set_trigger(Led &led, const std::string &trigger);
    std::string led_dir(const std::string &name) const;

    void watch(const std::string &path, FileKind kind, int pin, const std::string &led);
    void unwatch_prefix(const std::string &prefix);
    void write_file(const std::string &path, const std::string &content);
    int handle_write(Watched &w, const std::string &data, bool synchronous);
    void log_write(const std::string &path, const std::string &data, int err);
    void drain_inotify();

    void pps_tick();
    void gps_tick();

    static int on_inotify(int fd, unsigned condition, void *self);
    static int on_control_accept(int fd, unsigned condition, void *self);
    static int on_control_client(int fd, unsigned condition, void *self);
    static int on_sysfs_accept(int fd, unsigned condition, void *self);
    static int on_sysfs_client(int fd, unsigned condition, void *self);
    static int on_second(void *self);

    std::recursive_mutex mutex_;
    BoardOptions options_;
    UMockdevTestbed *testbed_ = nullptr;
    GMainLoop *loop_ = nullptr;
    int exit_status_ = 0;
    std::string root_;
    std::string sysfs_socket_;
    int inotify_fd_ = -1;
    int control_fd_ = -1;
    int sysfs_fd_ = -1;
    int gps_fd_ = -1;
    std::string gps_path_;
    std::map<int, Watched> watches_;          // by inotify watch descriptor
    std::map<std::string, int> watch_by_path_;
    std::map<int, Line> lines_;
    std::map<std::string, Led> leds_;
    std::map<std::string, std::unique_ptr<SpiBus>> buses_;
    std::vector<std::shared_ptr<BusGate>> gates_;  // closed first at destruction
    std::unique_ptr<SpiLinks> links_;              // the fast links, closed before the gates
    std::vector<std::unique_ptr<Model>> models_;
    std::deque<std::string> violations_;
    std::deque<nlohmann::json> sysfs_log_;  // the last writes to the board's sysfs files
    uint64_t violation_count_ = 0;
    bool late_ = false;
    bool pps_enabled_;
    uint64_t pps_sequence_ = 0;
    std::string gps_mode_;
    uint64_t gps_sentences_ = 0;
    std::map<int, std::string> control_buffers_;
};

}  // namespace vboard

#endif
