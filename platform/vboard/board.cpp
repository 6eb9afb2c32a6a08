/*
 * Emulates a board for programs run against a umockdev testbed: SPI and serial nodes, GPIO and LED
 * files in sysfs, a PPS source, a GPS receiver and pluggable chip models. Program writes to sysfs
 * come in over the preload library's socket or are noticed through inotify; both end in
 * handle_write(), and GPIO changes go on through line_changed() to the buses and models. start()
 * must succeed before run(), which serves the sockets, the watches and a once-a-second tick from
 * one GLib main loop. The loop's callbacks take the board's lock before they touch its state. A
 * text control socket lets tests inspect the board, drive lines and inject faults.
 */
#include "board.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <glib-unix.h>
#include <glib.h>
#include <umockdev.h>

namespace vboard {

namespace {

constexpr size_t kMaxViolationsKept = 32;
constexpr size_t kMaxSysfsLogKept = 64;
// Limits an unfinished line: on_control_client() checks it after the complete lines have been
// taken out.
constexpr size_t kMaxControlLine = 8192;
// Room for one path, its NUL and the data. recv() cuts a longer message to this size.
constexpr size_t kMaxSysfsMessage = 4096 + 512;
const char *const kLeds[] = {"led3:green:lora", "led3:red:lora"};
// The order is the one shown in a LED's trigger file, and the list doubles as the set of names
// that handle_write() accepts.
const char *const kTriggers[] = {"none", "timer", "oneshot", "heartbeat", "default-on"};

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n\0");
    return s.substr(b, e - b + 1);
}

// Splits at whitespace without any quoting, so a command's argument cannot contain a space. A
// blank line gives an empty list, which control() has to check before it uses the first word.
std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

// A single read of at most 512 bytes: meant for the short values of sysfs files, and longer
// content is cut. An empty file is a success with empty content.
bool read_file(const std::string &path, std::string &content)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n < 0)
        return false;
    content.assign(buf, static_cast<size_t>(n));
    return true;
}

// Strict decimal with surrounding blanks allowed: " 12\n" gives 12, "12x" and "" fail, and a
// number too big for long fails through errno. value may have been overwritten even when the
// result is false.
bool parse_int(const std::string &text, long &value)
{
    std::string t = trim(text);
    if (t.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    value = strtol(t.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

// The sysfs name of a device node below /dev: unique per node, with no directories ("slot/1/spidev0"
// becomes "slot-1-spidev0").
std::string sysfs_name(std::string name)
{
    std::replace(name.begin(), name.end(), '/', '-');
    return name;
}

// The checksum is the XOR of the characters between "$" and "*", in two hex digits: for the body
// "AB" it is 0x41 ^ 0x42 = 0x03, which gives "$AB*03\r\n".
std::string nmea(const std::string &body)
{
    unsigned cs = 0;
    for (char c : body)
        cs ^= static_cast<unsigned char>(c);
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", cs);
    return "$" + body + tail;
}

}  // namespace

// What umockdev's callbacks of one device node reach. umockdev calls them on a thread of its own
// and may hold them after the board is gone, so the gate belongs to the callbacks as much as to
// the board, and the board closes it before it destroys the bus: a callback then runs through
// whole before the close, or finds the gate closed.
struct Board::BusGate {
    std::mutex mutex;
    SpiBus *bus;  // null once closed
};

// Unlike parse_int(), base 0 lets the prefix choose: "0x10" gives 16, "010" gives 8 and "10" gives
// 10.
bool parse_long(const std::string &text, long &out)
{
    char *end = nullptr;
    out = strtol(text.c_str(), &end, 0);
    return !text.empty() && end && *end == '\0';
}

// Two digits per byte: "0aff" gives {0x0a, 0xff}, and an empty text gives no bytes and succeeds.
// An odd length fails before out is touched; a bad pair fails with the bytes before it already in
// out.
bool parse_hex(const std::string &text, std::vector<uint8_t> &out)
{
    if (text.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char *end = nullptr;
        const std::string pair = text.substr(i, 2);
        const unsigned long v = strtoul(pair.c_str(), &end, 16);
        if (!end || *end != '\0')
            return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// A static inside the function is built on first use, so a ModelRegistration that runs during
// static initialisation finds the list ready, whatever order the translation units start in.
std::vector<ModelFactoryEntry> &model_factories()
{
    static std::vector<ModelFactoryEntry> factories;
    return factories;
}

ModelRegistration::ModelRegistration(const char *name, ModelFactory factory, const char *kind)
{
    model_factories().push_back(ModelFactoryEntry{name, kind, factory});
}

// The later initialisers read options_, not the parameter, which has been moved from. This relies
// on options_ being declared before them in the class, as members are initialised in declaration
// order.
Board::Board(BoardOptions options)
    : options_(std::move(options)), pps_enabled_(options_.pps), gps_mode_(options_.gps_mode)
{
}

Board::~Board()
{
    // A program may be in the middle of a transfer: let it finish, and answer later ones as a
    // device that went away, before anything that a transfer reaches is destroyed.
    links_.reset();
    for (auto &gate : gates_) {
        // Waits for a callback that is inside the bus at this moment, because bus_call() holds the
        // same mutex for the whole call.
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->bus = nullptr;
    }
    // Drops just the board's references. Each connected signal holds one of its own, so a late
    // callback still finds a gate, with a null bus.
    gates_.clear();
    if (testbed_)
        g_object_unref(testbed_);
    testbed_ = nullptr;
    models_.clear();
    // The keys of this map are the descriptors of the connected control clients.
    for (auto &c : control_buffers_)
        close(c.first);
    if (sysfs_fd_ >= 0)
        close(sysfs_fd_);
    if (control_fd_ >= 0) {
        close(control_fd_);
        // The path disappears with the board, so a caller can wait for the file to go as a sign
        // that the board has ended.
        unlink(options_.socket.c_str());
    }
    if (inotify_fd_ >= 0)
        close(inotify_fd_);
    if (loop_)
        g_main_loop_unref(loop_);
}

// Monotonic time, so setting the wall clock does not make it jump: 3 s and 250000000 ns give
// 3250000.
uint64_t Board::now_us() const
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

std::string Board::state_path(const std::string &file) const
{
    return options_.state_dir + "/" + file;
}

// The count covers every violation since the last clear, while the text is kept for the newest 32:
// after 40 of them the count says 40 and the list starts at the ninth.
void Board::violation(const std::string &part, const std::string &text)
{
    std::string line = part + ": " + text;
    fprintf(stderr, "vboard: %s\n", line.c_str());
    violation_count_++;
    violations_.push_back(line);
    if (violations_.size() > kMaxViolationsKept)
        violations_.pop_front();
}

bool Board::start(std::string &error)
{
    // A null context means GLib's default one, the same that g_unix_fd_add() and g_timeout_add()
    // attach their sources to.
    loop_ = g_main_loop_new(nullptr, FALSE);
    if (g_mkdir_with_parents(options_.state_dir.c_str(), 0755) != 0) {
        error = "cannot create " + options_.state_dir + ": " + strerror(errno);
        return false;
    }
    // Needs the state directory made above. build_testbed() sets root_, which the sysfs paths
    // below are built from.
    if (!write_boardid(error) || !build_testbed(error))
        return false;
    // Has to exist before build_gpio() and build_leds(), which register their files with watch().
    inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0) {
        error = std::string("inotify: ") + strerror(errno);
        return false;
    }
    build_gpio();
    if (options_.kind == kSmallCell)
        build_leds();
    build_pps();
    if (!build_gps(error))
        return false;
    // Sorted in a copy, so models are created in name order whatever order they registered in.
    // They come after buses and lines, which they may look up, and before the sockets, so no
    // client connects to a half-built board.
    std::vector<ModelFactoryEntry> factories = model_factories();
    std::sort(factories.begin(), factories.end(), [](const auto &a, const auto &b) { return a.name < b.name; });
    for (auto &f : factories)
        if (f.kind == options_.kind)
            f.factory(*this);
    if (!open_sockets(error))
        return false;
    g_unix_fd_add(inotify_fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(on_inotify), this);
    // Fires at the next whole second of the monotonic clock: at 12345 ms the remainder is 345, so
    // the delay is 655 ms. It lies between 1 and 1000 ms.
    g_timeout_add(1000 - static_cast<unsigned>((now_us() / 1000) % 1000),
                  reinterpret_cast<GSourceFunc>(on_second), this);
    return true;
}

int Board::run()
{
    g_main_loop_run(loop_);
    return exit_status_;
}

// Ends the loop after the current dispatch, not at once, so a client that sent "quit" still gets
// its "ok".
void Board::quit(int status)
{
    exit_status_ = status;
    g_main_loop_quit(loop_);
}

// The platform identification of this board (read by the boardid stand-in): platform 0 is the
// multi-slot base station; of the small-cell boards platform 1 has the FPGA on spidev1.1,
// platforms 2 and 3 on spidev1.0; region 0 (868 MHz).
bool Board::write_boardid(std::string &error)
{
    // A small-cell board is written as 1 or 2, and 3 is never produced: with the FPGA on
    // /dev/spidev1.1 it is 1, with any other bus 2.
    int platform = options_.kind == kMultislot ? 0 : options_.fpga_bus == "/dev/spidev1.1" ? 1 : 2;
    std::string text = "platform=" + std::to_string(platform) + "\nregion=0\n";
    // Length -1 means up to the terminator. GLib writes a temporary file and renames it, so a
    // reader sees the old content or the new, not a part.
    if (!g_file_set_contents(state_path("boardid").c_str(), text.c_str(), -1, nullptr)) {
        error = "cannot write " + state_path("boardid");
        return false;
    }
    return true;
}

// The variables a program needs to run against this board. They are complete only after start(),
// which fills in the testbed's root and the socket names.
std::vector<std::string> Board::environment() const
{
    std::vector<std::string> env;
    env.push_back("UMOCKDEV_DIR=" + root_);
    env.push_back("VBOARD_SYSFS_SOCKET=" + sysfs_socket_);
    if (links_)
        env.push_back("VBOARD_LINK_SOCKET=" + links_->socket_name());
    env.push_back("VBOARD_SOCKET=" + options_.socket);
    env.push_back("BOARDID_FILE=" + state_path("boardid"));
    return env;
}

// ---------------------------------------------------------------- testbed

namespace {

using GateRef = std::shared_ptr<Board::BusGate>;

// The bus method is a template parameter, so each of the three signals gets a plain function that
// GLib can call, with the gate check and the lock written once. TRUE tells umockdev that the
// request has been dealt with.
template <bool (SpiBus::*handle)(UMockdevIoctlClient *)>
gboolean bus_call(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data)
{
    Board::BusGate &gate = **static_cast<GateRef *>(data);
    std::lock_guard<std::mutex> lock(gate.mutex);
    if (gate.bus == nullptr) {
        // As spidev answers for a device that went away under an open file.
        umockdev_ioctl_client_complete(client, -1, ESHUTDOWN);
        return TRUE;
    }
    return (gate.bus->*handle)(client);
}

// GLib calls this when it drops the signal connection, which frees the heap copy made by
// connect_gate() and with it that connection's share of the gate.
void gate_release(gpointer data, GClosure *)
{
    delete static_cast<GateRef *>(data);
}

void connect_gate(UMockdevIoctlBase *handler, const char *signal, GCallback callback, const GateRef &gate)
{
    g_signal_connect_data(handler, signal, callback, new GateRef(gate), gate_release, GConnectFlags(0));
}

}  // namespace

bool Board::build_testbed(std::string &error)
{
    testbed_ = umockdev_testbed_new();
    gchar *root = umockdev_testbed_get_root_dir(testbed_);
    root_ = root;
    g_free(root);
    if (options_.kind == kMultislot) {
        // A board in a slot shows up as its USB serial console and its SPI link; empty slots have neither.
        for (const SlotSpec &spec : options_.slots) {
            std::string dir = "/dev/slot/" + std::to_string(spec.slot);
            // Slot 1 gets minor 101 for both nodes; they do not clash, as add_spidev() uses major
            // 153 and add_tty() major 207. A slot without SPI still gets its console.
            if ((spec.spi && !add_spidev(dir + "/spidev0", 100 + spec.slot, error)) ||
                !add_tty(dir + "/ttyACM", 100 + spec.slot, error))
                return false;
        }
        return true;
    }
    // spidev0.0: the SX1301; spidev1.0 and spidev1.1: the FPGA's bus, on one of them depending on the wiring.
    return add_spidev("/dev/spidev0.0", 0, error) && add_spidev("/dev/spidev1.0", 64, error) &&
           add_spidev("/dev/spidev1.1", 65, error);
}

bool Board::add_tty(const std::string &node, unsigned minor, std::string &error)
{
    // Cuts the leading "/dev/", so node must begin with it: "/dev/slot/1/ttyACM" becomes
    // "slot/1/ttyACM", and "slot-1-ttyACM" in the sysfs path.
    std::string name = node.substr(5);
    std::string desc = "P: /devices/platform/serial/tty/" + sysfs_name(name) + "\nN: " + name +
                       "\nE: SUBSYSTEM=tty\nE: DEVNAME=" + node + "\nA: dev=207:" + std::to_string(minor) + "\n";
    GError *err = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, desc.c_str(), &err)) {
        error = node + ": " + err->message;
        g_error_free(err);
        return false;
    }
    return true;
}

bool Board::add_spidev(const std::string &node, unsigned minor, std::string &error)
{
    std::string name = node.substr(5);
    std::string desc = "P: /devices/platform/spi/" + sysfs_name(name) + "\nN: " + name + "\nE: SUBSYSTEM=spidev\nE: DEVNAME=" +
                       node + "\nA: dev=153:" + std::to_string(minor) + "\n";
    GError *err = nullptr;
    // The node has to be in the testbed before a handler can be attached to it.
    if (!umockdev_testbed_add_from_string(testbed_, desc.c_str(), &err)) {
        error = node + ": " + err->message;
        g_error_free(err);
        return false;
    }
    auto bus = std::make_unique<SpiBus>(*this, node, 10000000);
    auto gate = std::make_shared<BusGate>();
    gate->bus = bus.get();
    UMockdevIoctlBase *handler = UMOCKDEV_IOCTL_BASE(g_object_new(UMOCKDEV_TYPE_IOCTL_BASE, nullptr));
    // Connected before the handler is attached, so the first request from a program already finds
    // its callbacks. The three connections share one gate, which closes them together.
    connect_gate(handler, "handle-ioctl", G_CALLBACK(bus_call<&SpiBus::handle_ioctl>), gate);
    connect_gate(handler, "handle-read", G_CALLBACK(bus_call<&SpiBus::handle_read>), gate);
    connect_gate(handler, "handle-write", G_CALLBACK(bus_call<&SpiBus::handle_write>), gate);
    bool ok = umockdev_testbed_attach_ioctl(testbed_, node.c_str(), handler, &err);
    // Gives up the local reference whether or not attaching worked.
    g_object_unref(handler);
    if (!ok) {
        error = node + ": " + err->message;
        g_error_free(err);
        return false;
    }
    gates_.push_back(std::move(gate));
    // Reached on success only, so buses_ holds just the buses whose node has a handler.
    buses_[node] = std::move(bus);
    return true;
}

// The other flags are kept and O_NONBLOCK is added, so a program that does not read its console
// cannot stall the board. A negative result is passed through.
int Board::tty_fd(const std::string &node)
{
    int fd = umockdev_testbed_get_dev_fd(testbed_, node.c_str());
    if (fd >= 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

SpiBus *Board::bus(const std::string &node)
{
    auto it = buses_.find(node);
    return it == buses_.end() ? nullptr : it->second.get();
}

void Board::add_model(std::unique_ptr<Model> model)
{
    models_.push_back(std::move(model));
}

Model *Board::model(const std::string &name)
{
    for (auto &m : models_)
        if (m->name() == name)
            return m.get();
    return nullptr;
}

// ---------------------------------------------------------------- files and watches

void Board::write_file(const std::string &path, const std::string &content)
{
    // In place, then cut: a reader never sees the file empty between two values.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "vboard: %s: %s\n", path.c_str(), strerror(errno));
        return;
    }
    // Writing "in\n" over "out\n" gives "in\n\n" for a moment, and the cut then removes the last
    // byte. Truncating first would open the gap in which a reader gets nothing.
    if (pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()) ||
        ftruncate(fd, static_cast<off_t>(content.size())) != 0)
        fprintf(stderr, "vboard: %s: %s\n", path.c_str(), strerror(errno));
    close(fd);
    auto it = watch_by_path_.find(path);
    // Remembers what the board itself put there, so drain_inotify() does not take the resulting
    // event for a program's write.
    if (it != watch_by_path_.end())
        watches_[it->second].written = content;
}

// The file must exist already, as inotify cannot watch a path that is not there; callers write it
// first. What it holds now is recorded as the board's own content. Each watch is kept twice: by
// descriptor for incoming events and by path for write_file() and sysfs_write().
void Board::watch(const std::string &path, FileKind kind, int pin, const std::string &led)
{
    int wd = inotify_add_watch(inotify_fd_, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
    if (wd < 0) {
        fprintf(stderr, "vboard: watch %s: %s\n", path.c_str(), strerror(errno));
        return;
    }
    std::string written;
    read_file(path, written);
    watches_[wd] = Watched{kind, pin, led, path, written};
    watch_by_path_[path] = wd;
}

// Matches by plain text, so a directory should be given with its slash: "gpio1/" leaves "gpio10/"
// alone, which "gpio1" would not. Events still queued for a removed descriptor are skipped in
// drain_inotify().
void Board::unwatch_prefix(const std::string &prefix)
{
    for (auto it = watch_by_path_.begin(); it != watch_by_path_.end();) {
        if (it->first.compare(0, prefix.size(), prefix) == 0) {
            inotify_rm_watch(inotify_fd_, it->second);
            watches_.erase(it->second);
            it = watch_by_path_.erase(it);
        } else {
            ++it;
        }
    }
}

// ---------------------------------------------------------------- GPIO

std::string Board::gpio_dir(int pin) const
{
    return root_ + "/sys/class/gpio/gpio" + std::to_string(pin);
}

void Board::build_gpio()
{
    std::string dir = root_ + "/sys/class/gpio";
    g_mkdir_with_parents(dir.c_str(), 0755);
    write_file(dir + "/export", "");
    write_file(dir + "/unexport", "");
    watch(dir + "/export", FileKind::GpioExport, -1, "");
    watch(dir + "/unexport", FileKind::GpioUnexport, -1, "");
    if (options_.kind == kMultislot) {
        // Every slot has its power switch, occupied or not.
        for (int pin : kGpioSlotPower)
            lines_[pin] = Line{pin, options_.slots_powered ? 1 : 0};
    } else {
        build_small_cell_gpio();
    }
    for (auto &l : lines_) {
        // Takes the resting level as already known, so that setting up a line is not reported to
        // buses and models as a change.
        l.second.seen = gpio_level(l.first);
        if (options_.exported)
            export_line(l.second);
    }
}

void Board::build_small_cell_gpio()
{
    // Pulls as on the board: the FPGA's reset and chip select rest high, the radio stays off.
    lines_[kGpioFpgaCsn] = Line{kGpioFpgaCsn, 1};
    lines_[kGpioRadioEnable] = Line{kGpioRadioEnable, 0};
    lines_[kGpioFpgaCsnAlt] = Line{kGpioFpgaCsnAlt, 1};
    lines_[kGpioFpgaCreset] = Line{kGpioFpgaCreset, 1};
    lines_[kGpioFpgaCdone] = Line{kGpioFpgaCdone, 0};
    // The other lines rest on their pull; this one is held low by a driver from the start, until
    // drive() changes it.
    lines_[kGpioFpgaCdone].driven = 0;
}

// Three sources in order of strength: the program's value if the line is exported as an output,
// then a level driven from outside, then the pull. With pull 1, driven 0 and output value 1 the
// level is 1; switched to input it is 0. An unknown pin reads as 0.
int Board::gpio_level(int pin) const
{
    auto it = lines_.find(pin);
    if (it == lines_.end())
        return 0;
    const Line &l = it->second;
    if (l.exported && l.output)
        return l.value;
    return l.driven >= 0 ? l.driven : l.pull;
}

bool Board::gpio_is_output(int pin) const
{
    auto it = lines_.find(pin);
    return it != lines_.end() && it->second.exported && it->second.output;
}

void Board::export_line(Line &line)
{
    std::string dir = gpio_dir(line.pin);
    g_mkdir_with_parents(dir.c_str(), 0755);
    // Set before the files are written, because "value" shows gpio_level(), which depends on these
    // two flags. An exported line starts as an input, so the level is still the outside one.
    line.exported = true;
    line.output = false;
    write_file(dir + "/direction", "in\n");
    write_file(dir + "/value", std::to_string(gpio_level(line.pin)) + "\n");
    watch(dir + "/direction", FileKind::GpioDirection, line.pin, "");
    watch(dir + "/value", FileKind::GpioValue, line.pin, "");
    line_changed(line);
}

// The watches go first, then the files, then the directory, which rmdir() removes only when empty.
// Clearing exported before line_changed() keeps that from writing the value file again. A line
// that was an output falls back to its driven level or pull, and listeners hear of it.
void Board::unexport_line(Line &line)
{
    std::string dir = gpio_dir(line.pin);
    unwatch_prefix(dir + "/");
    unlink((dir + "/direction").c_str());
    unlink((dir + "/value").c_str());
    rmdir(dir.c_str());
    line.exported = false;
    line.output = false;
    line_changed(line);
}

// Every change of a line's direction, value or driver ends here. It first brings an exported
// line's value file up to date, then tells buses and models, but only if the level differs from
// the last one reported. Writing the same value twice therefore gives one notification.
void Board::line_changed(Line &line)
{
    int level = gpio_level(line.pin);
    if (line.exported) {
        std::string path = gpio_dir(line.pin) + "/value";
        std::string content = std::to_string(level) + "\n";
        auto it = watch_by_path_.find(path);
        if (it == watch_by_path_.end() || watches_[it->second].written != content)
            write_file(path, content);
    }
    if (level == line.seen)
        return;
    // Updated before the notifications: should a listener drive this line in turn, the nested call
    // compares with the new level and not with the old one.
    line.seen = level;
    if (options_.trace)
        fprintf(stderr, "vboard: gpio %d -> %d\n", line.pin, level);
    for (auto &b : buses_)
        b.second->gpio_changed(line.pin, level);
    for (auto &m : models_)
        m->gpio_changed(line.pin, level);
}

// Sets the level from the outside world's side, with -1 for nobody driving. While a program holds
// the line as an output the level is only remembered, and it takes effect once the line is an
// input again. Unknown pins are ignored.
void Board::drive(int pin, int level)
{
    auto it = lines_.find(pin);
    if (it == lines_.end())
        return;
    it->second.driven = level;
    line_changed(it->second);
}

// ---------------------------------------------------------------- LEDs, PPS, GPS

std::string Board::led_dir(const std::string &name) const
{
    return root_ + "/sys/class/leds/" + name;
}

void Board::build_leds()
{
    for (const char *name : kLeds) {
        Led led;
        led.name = name;
        std::string dir = led_dir(name);
        g_mkdir_with_parents(dir.c_str(), 0755);
        write_file(dir + "/brightness", "0\n");
        watch(dir + "/brightness", FileKind::LedBrightness, -1, name);
        leds_[name] = led;
        // Passes the entry in the map and not the local copy, as the call changes the LED's state.
        // It also creates the trigger file, which the watch on the next line needs.
        led_set_trigger(leds_[name], "none");
        watch(dir + "/trigger", FileKind::LedTrigger, -1, name);
    }
}

// Writes the list with the active trigger in brackets, such as "none [timer] oneshot heartbeat
// default-on", and leaves "oneshot" out when it is not supported. Called with the current trigger
// it just restores the file, which is how a refused write is undone.
void Board::led_set_trigger(Led &led, const std::string &trigger)
{
    std::string dir = led_dir(led.name);
    std::string list;
    for (const char *t : kTriggers) {
        if (std::string(t) == "oneshot" && !led.oneshot_supported)
            continue;
        if (!list.empty())
            list += " ";
        list += trigger == t ? "[" + std::string(t) + "]" : t;
    }
    write_file(dir + "/trigger", list + "\n");
    // Read before the assignment, since the shot file is made or removed only when the trigger
    // moves to or from "oneshot". Choosing it again leaves the file and its watch alone.
    bool had_shot = led.trigger == "oneshot";
    led.trigger = trigger;
    // The kernel offers "shot" only while the oneshot trigger is active.
    if (trigger == "oneshot" && !had_shot) {
        write_file(dir + "/shot", "");
        watch(dir + "/shot", FileKind::LedShot, -1, led.name);
    } else if (trigger != "oneshot" && had_shot) {
        unwatch_prefix(dir + "/shot");
        unlink((dir + "/shot").c_str());
    }
}

void Board::build_pps()
{
    std::string dir = root_ + "/sys/class/pps/pps0";
    g_mkdir_with_parents(dir.c_str(), 0755);
    write_file(dir + "/name", "pps-gpio.-1\n");
    write_file(dir + "/assert", "0.000000000#0\n");
    write_file(dir + "/clear", "0.000000000#0\n");
    write_file(dir + "/mode", "4113\n");
}

// Fails only if the node cannot be made. Without a descriptor gps_tick() stays silent; without a
// link to read, the path shown in the state is empty.
bool Board::build_gps(std::string &error)
{
    if (!add_tty(options_.gps_device, 17, error))
        return false;
    gps_fd_ = umockdev_testbed_get_dev_fd(testbed_, options_.gps_device.c_str());
    if (gps_fd_ >= 0)
        fcntl(gps_fd_, F_SETFL, fcntl(gps_fd_, F_GETFL) | O_NONBLOCK);
    char link[256];
    ssize_t n = readlink((root_ + options_.gps_device).c_str(), link, sizeof link - 1);
    gps_path_ = n > 0 ? std::string(link, static_cast<size_t>(n)) : "";
    return true;
}

// Writes seconds, nanoseconds padded to nine digits, and a sequence number: 5000 ns in second 100
// as the first pulse gives "100.000005000#1". While disabled, neither the file nor the number
// moves, so a reader sees the pulses stop.
void Board::pps_tick()
{
    if (!pps_enabled_)
        return;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    char text[64];
    snprintf(text, sizeof text, "%lld.%09ld#%llu\n", static_cast<long long>(ts.tv_sec), ts.tv_nsec,
             static_cast<unsigned long long>(++pps_sequence_));
    write_file(root_ + "/sys/class/pps/pps0/assert", text);
}

void Board::gps_tick()
{
    if (gps_fd_ < 0 || gps_mode_ == "off")
        return;
    // Read once, so that both sentences carry the same UTC second.
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    char hms[16], dmy[16];
    strftime(hms, sizeof hms, "%H%M%S.00", &tm);
    strftime(dmy, sizeof dmy, "%d%m%y", &tm);
    // A mode other than "off" and "fix" sends sentences without a fix: status V, quality 0 and no
    // satellites, but still with time and position.
    bool fix = gps_mode_ == "fix";
    std::string out =
        nmea(std::string("GPRMC,") + hms + (fix ? ",A," : ",V,") + "4551.220,N,00445.712,E,0.0,0.0," + dmy +
             ",,," + (fix ? "A" : "N")) +
        nmea(std::string("GPGGA,") + hms + ",4551.220,N,00445.712,E," + (fix ? "1,08" : "0,00") +
             ",0.9,212.0,M,49.0,M,,");
    // A serial line keeps nothing for a receiver that was not listening: drop what is unread.
    tcflush(gps_fd_, TCOFLUSH);
    if (write(gps_fd_, out.data(), out.size()) > 0)
        gps_sentences_ += 2;
}

int Board::on_second(void *p)
{
    Board *self = static_cast<Board *>(p);
    auto lock = self->lock();
    self->pps_tick();
    self->gps_tick();
    // Arms a fresh one-shot timer instead of repeating, so lateness does not add up: a tick that
    // runs 3 ms late asks for 997 ms. The old source is removed by the return value.
    g_timeout_add(1000 - static_cast<unsigned>((self->now_us() / 1000) % 1000),
                  reinterpret_cast<GSourceFunc>(on_second), self);
    return G_SOURCE_REMOVE;
}

// ---------------------------------------------------------------- sysfs writes

int Board::handle_write(Watched &w, const std::string &data, bool synchronous)
{
    // Takes the data up to the first NUL, without blanks and the newline that echo adds.
    std::string text = trim(std::string(data.c_str()));
    long n = 0;
    switch (w.kind) {
    case FileKind::GpioExport:
    case FileKind::GpioUnexport: {
        if (!synchronous)
            write_file(w.path, "");
        // Checked with count() because lines_[n] would create a line for an unknown pin.
        if (!parse_int(text, n) || !lines_.count(static_cast<int>(n)))
            return EINVAL;
        Line &line = lines_[static_cast<int>(n)];
        if (w.kind == FileKind::GpioExport) {
            if (line.exported)
                return EBUSY;
            export_line(line);
        } else {
            if (!line.exported)
                return EINVAL;
            unexport_line(line);
        }
        return 0;
    }
    case FileKind::GpioDirection: {
        Line &line = lines_[w.pin];
        if (!synchronous) {
            // A shorter word written over a longer one leaves its tail ("in" over "out\n").
            for (const char *word : {"out", "in", "high", "low"})
                if (text.compare(0, strlen(word), word) == 0) {
                    text = word;
                    break;
                }
        }
        if (text == "in") {
            line.output = false;
        } else if (text == "out" || text == "low") {
            // "out" starts at 0: on a line pulled high the listeners see it fall. "high" switches
            // the direction and sets 1 in one step, without a low in between.
            line.output = true;
            line.value = 0;
        } else if (text == "high") {
            line.output = true;
            line.value = 1;
        } else {
            // A write through the file has already replaced the direction there, so the true one
            // is put back.
            write_file(w.path, line.output ? "out\n" : "in\n");
            return EINVAL;
        }
        line.writes++;
        write_file(w.path, line.output ? "out\n" : "in\n");
        line_changed(line);
        return 0;
    }
    case FileKind::GpioValue: {
        Line &line = lines_[w.pin];
        if (!line.output) {
            // An input cannot be set by the program; the file goes back to the level the line
            // really has.
            write_file(w.path, std::to_string(gpio_level(line.pin)) + "\n");
            return EPERM;
        }
        if (!synchronous && !text.empty())
            text = text.substr(0, 1);
        if (!parse_int(text, n)) {
            write_file(w.path, std::to_string(line.value) + "\n");
            return EINVAL;
        }
        // Any number other than 0 counts as 1, so after "5" the file reads "1".
        line.value = n != 0;
        line.writes++;
        write_file(w.path, std::to_string(line.value) + "\n");
        line_changed(line);
        return 0;
    }
    case FileKind::LedTrigger: {
        Led &led = leds_[w.led];
        led.writes++;
        bool known = std::find_if(std::begin(kTriggers), std::end(kTriggers),
                                  [&](const char *t) { return text == t; }) != std::end(kTriggers);
        if (!known || (text == "oneshot" && !led.oneshot_supported)) {
            led_set_trigger(led, led.trigger);
            return EINVAL;
        }
        led_set_trigger(led, text);
        return 0;
    }
    case FileKind::LedShot: {
        Led &led = leds_[w.led];
        led.shots++;
        // A shot handed over by the preload never reached the file; one written behind it is
        // wiped, so that the next shot changes the file again.
        if (!synchronous)
            write_file(w.path, "");
        return 0;
    }
    case FileKind::LedBrightness:
        // The value lives in the file alone; no LED state depends on it. Rewriting it gives the
        // file the usual final newline.
        write_file(w.path, text + "\n");
        return 0;
    }
    return EINVAL;
}

// Logs the path as a program knows it, with the testbed's root cut off: ROOT/sys/class/gpio/export
// becomes /sys/class/gpio/export. The path must therefore start with root_. Beyond 64 entries the
// oldest goes.
void Board::log_write(const std::string &path, const std::string &data, int err)
{
    nlohmann::json entry = {{"file", path.substr(root_.size())}, {"data", data}};
    if (err)
        entry["error"] = strerror(err);
    sysfs_log_.push_back(entry);
    if (sysfs_log_.size() > kMaxSysfsLogKept)
        sysfs_log_.pop_front();
}

// Answers the preload library: 0 for done, a positive errno value for refused, -1 for a file that
// is not watched. path is the full one, including the testbed's root.
int Board::sysfs_write(const std::string &path, const std::string &data)
{
    auto it = watch_by_path_.find(path);
    if (it == watch_by_path_.end())
        return -1;  // not a file the board emulates: the program writes it itself
    // Writes made straight to files before this one are applied first, which keeps the program's
    // order.
    drain_inotify();
    int err = handle_write(watches_[it->second], data, true);
    log_write(path, data, err);
    return err;
}

// Events only say that a file changed, so its content is read at this point; several quick writes
// to one file may be seen as just the last. Handling a write makes the board write files too, but
// the events of these carry the content in written and are skipped, so the loop comes to an end.
void Board::drain_inotify()
{

    // One read() returns several events of varying length, and each is read in place through a
    // pointer, hence the alignment.
    alignas(struct inotify_event) char buf[8192];
    for (;;) {
        ssize_t n = read(inotify_fd_, buf, sizeof buf);
        if (n <= 0)
            return;
        for (char *p = buf; p < buf + n;) {
            auto *ev = reinterpret_cast<struct inotify_event *>(p);
            p += sizeof(struct inotify_event) + ev->len;
            auto it = watches_.find(ev->wd);
            if (it == watches_.end())
                continue;
            std::string content;
            // An empty file is a writer's O_TRUNC; its data follows.
            if (!read_file(it->second.path, content) || content.empty() || content == it->second.written)
                continue;
            Watched w = it->second;  // handling may remove the watch
            // Set while the write is handled, so that code reached from here can tell a change
            // noticed afterwards from one handed over in time.
            late_ = true;
            int err = handle_write(w, content, false);
            late_ = false;
            log_write(w.path, content, err);
            // The program's own write() has long succeeded, so the refusal cannot reach it as an
            // error; it is reported as a violation instead.
            if (err != 0)
                violation("sysfs", "write of \"" + trim(content) + "\" to " + w.path.substr(root_.size()) +
                                       " refused: " + strerror(err));
        }
    }
}

void Board::sync()
{
    drain_inotify();
}

int Board::on_inotify(int, unsigned, void *p)
{
    Board *self = static_cast<Board *>(p);
    auto lock = self->lock();
    self->drain_inotify();
    return G_SOURCE_CONTINUE;
}

// ---------------------------------------------------------------- sockets

bool Board::open_sockets(std::string &error)
{
    // Control socket: one line per command.
    control_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The path needs its terminator as well, so one that exactly fills sun_path is refused too.
    if (options_.socket.size() >= sizeof addr.sun_path) {
        error = "control socket path too long";
        return false;
    }
    memcpy(addr.sun_path, options_.socket.c_str(), options_.socket.size() + 1);
    // A socket file left by an earlier run would make bind() fail.
    unlink(options_.socket.c_str());
    if (control_fd_ < 0 || bind(control_fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(control_fd_, 8) != 0) {
        error = options_.socket + ": " + strerror(errno);
        return false;
    }
    g_unix_fd_add(control_fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(on_control_accept), this);

    // sysfs socket of the preload library, in the abstract namespace.
    sysfs_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The process id gives each running board a name of its own.
    sysfs_socket_ = "@vboard-sysfs-" + std::to_string(getpid());
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path + 1, sysfs_socket_.c_str() + 1, sysfs_socket_.size() - 1);
    // The length is exact because trailing zero bytes would count as part of an abstract name:
    // "@vboard-sysfs-1234" takes 18 bytes, with a zero byte in place of the "@".
    socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + sysfs_socket_.size());
    if (sysfs_fd_ < 0 || bind(sysfs_fd_, reinterpret_cast<struct sockaddr *>(&sa), len) != 0 ||
        listen(sysfs_fd_, 64) != 0) {
        error = std::string("sysfs socket: ") + strerror(errno);
        return false;
    }
    g_unix_fd_add(sysfs_fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(on_sysfs_accept), this);

    links_ = std::make_unique<SpiLinks>(*this);
    return links_->open(error);
}

int Board::on_sysfs_accept(int fd, unsigned, void *self)
{
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0)
        g_unix_fd_add(c, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(on_sysfs_client), self);
    return G_SOURCE_CONTINUE;
}

int Board::on_sysfs_client(int fd, unsigned, void *p)
{
    Board *self = static_cast<Board *>(p);
    char buf[kMaxSysfsMessage];
    // A SEQPACKET socket keeps message borders, so one recv() is one whole request and no
    // buffering is needed.
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
        close(fd);
        return G_SOURCE_REMOVE;
    }
    // "path\0data"
    const char *nul = static_cast<const char *>(memchr(buf, '\0', static_cast<size_t>(n)));
    int32_t result = EINVAL;
    if (nul) {
        std::string path(buf, static_cast<size_t>(nul - buf));
        // With a path of 5 bytes and the data "1\n" the message has 8 bytes, the NUL is at 5 and 8
        // - 5 - 1 = 2 bytes of data remain. A message without a NUL is answered with EINVAL.
        std::string data(nul + 1, static_cast<size_t>(buf + n - nul - 1));
        // Held for the write alone and released before the answer is sent.
        auto lock = self->lock();
        result = self->sysfs_write(path, data);
    }
    if (send(fd, &result, sizeof result, MSG_NOSIGNAL) != sizeof result) {
        close(fd);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

int Board::on_control_accept(int fd, unsigned, void *p)
{
    Board *self = static_cast<Board *>(p);
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
        self->control_buffers_[c] = "";
        g_unix_fd_add(c, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(on_control_client), self);
    }
    return G_SOURCE_CONTINUE;
}

// Collects bytes per client until a line is complete. "sta" followed by "te\nquit\n" yields two
// commands, "state" and "quit", answered in that order with one line each. At end of file an
// unfinished line is dropped.
int Board::on_control_client(int fd, unsigned, void *p)
{
    Board *self = static_cast<Board *>(p);
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    std::string &in = self->control_buffers_[fd];
    if (n > 0)
        in.append(buf, static_cast<size_t>(n));
    size_t eol;
    while ((eol = in.find('\n')) != std::string::npos) {
        std::string reply;
        {
            // The inner block releases the lock before the reply is written, so a slow client does
            // not hold up threads that need the board.
            auto lock = self->lock();
            reply = self->control(in.substr(0, eol)) + "\n";
        }
        in.erase(0, eol + 1);
        size_t off = 0;
        while (off < reply.size()) {
            ssize_t w = write(fd, reply.data() + off, reply.size() - off);
            if (w <= 0)
                break;
            off += static_cast<size_t>(w);
        }
    }
    if (n <= 0 || in.size() > kMaxControlLine) {
        close(fd);
        self->control_buffers_.erase(fd);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// ---------------------------------------------------------------- control

nlohmann::json Board::state() const
{
    nlohmann::json s;
    s["root"] = root_;
    for (const auto &l : lines_) {
        const Line &line = l.second;
        s["gpio"][std::to_string(l.first)] = {{"exported", line.exported},
                                              {"direction", line.output ? "out" : "in"},
                                              {"level", gpio_level(l.first)},
                                              {"writes", line.writes}};
    }
    for (const auto &l : leds_)
        s["leds"][l.first] = {{"trigger", l.second.trigger}, {"shots", l.second.shots},
                              {"oneshot_supported", l.second.oneshot_supported}};
    for (const auto &b : buses_)
        s["spi"][b.first] = b.second->state();
    if (links_)
        s["links"] = links_->state();
    s["pps"] = {{"enabled", pps_enabled_}, {"sequence", pps_sequence_}};
    s["gps"] = {{"mode", gps_mode_}, {"device", options_.gps_device}, {"pty", gps_path_},
                {"sentences", gps_sentences_}};
    s["violations"] = {{"count", violation_count_}, {"last", violations_}};
    s["sysfs_writes"] = nlohmann::json(std::vector<nlohmann::json>(sysfs_log_.begin(), sysfs_log_.end()));
    for (const auto &m : models_)
        s[m->name()] = m->state();
    return s;
}

std::string Board::control(const std::string &line)
{
    std::vector<std::string> w = split(line);
    if (w.empty())
        return "error: empty command";
    // Brings the board up to date with files written before the command, so that a test which
    // writes a file and then asks for the state sees the effect.
    drain_inotify();
    const std::string &cmd = w[0];
    if (cmd == "state") {
        nlohmann::json s = state();
        if (w.size() == 2) {
            // "state fpga" or "state gpio" gives one member.
            if (!s.contains(w[1]))
                return "error: no such member: " + w[1];
            return s[w[1]].dump();
        }
        return s.dump();
    }
    if (cmd == "quit") {
        quit(0);
        return "ok";
    }
    if (cmd == "reset") {
        // Power-cycles buses and then models. Lines, LEDs, PPS, GPS and the logs keep their state.
        for (auto &b : buses_)
            b.second->power_on();
        for (auto &m : models_)
            m->power_on();
        return "ok";
    }
    if (cmd == "pps" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        pps_enabled_ = w[1] == "on";
        return "ok";
    }
    if (cmd == "gps" && w.size() == 2 && (w[1] == "off" || w[1] == "fix" || w[1] == "nofix")) {
        gps_mode_ = w[1];
        return "ok";
    }
    if (cmd == "gpio" && w.size() >= 2) {
        long pin;
        if (!parse_int(w[1], pin) || !lines_.count(static_cast<int>(pin)))
            return "error: unknown line " + w[1];
        if (w.size() == 2)
            return std::to_string(gpio_level(static_cast<int>(pin)));
        if (w.size() == 4 && w[2] == "drive" && (w[3] == "0" || w[3] == "1" || w[3] == "none")) {
            // "none" becomes -1, which releases the line to its pull.
            drive(static_cast<int>(pin), w[3] == "none" ? -1 : w[3] == "1");
            return "ok";
        }
        return "error: usage: gpio PIN [drive 0|1|none]";
    }
    if (cmd == "sysfs-log" && w.size() == 2 && w[1] == "clear") {
        sysfs_log_.clear();
        return "ok";
    }
    if (cmd == "violations") {
        if (w.size() == 2 && w[1] == "clear") {
            violations_.clear();
            violation_count_ = 0;
            return "ok";
        }
        return nlohmann::json(violations_).dump();
    }
    if (cmd == "fault" && w.size() == 3) {
        // Splits at the last dot, as a part's name may contain one: "spidev0.0.KNOB" gives the
        // part "spidev0.0" and the knob "KNOB".
        size_t dot = w[1].rfind('.');
        if (dot == std::string::npos)
            return "error: fault names are PART.KNOB";
        std::string part = w[1].substr(0, dot), knob = w[1].substr(dot + 1);
        if (leds_.count(part) && knob == "no-oneshot") {
            Led &led = leds_[part];
            // "off" and "0" clear the fault, anything else sets it. An LED that is using oneshot
            // at that moment falls back to "none", which also removes its shot file.
            led.oneshot_supported = w[2] == "off" || w[2] == "0";
            led_set_trigger(led, led.trigger == "oneshot" && !led.oneshot_supported ? "none" : led.trigger);
            return "ok";
        }
        // A bus that does not know the knob is no error yet: a model of the same name is asked
        // next.
        if (buses_.count("/dev/" + part) && buses_["/dev/" + part]->fault(knob, w[2]))
            return "ok";
        Model *m = model(part);
        if (m && m->fault(knob, w[2]))
            return "ok";
        return "error: unknown fault " + w[1];
    }
    if (cmd == "help")
        return "commands: state [MEMBER] | quit | reset | pps on|off | gps off|fix|nofix | gpio PIN [drive 0|1|none]"
               " | violations [clear] | sysfs-log clear | fault PART.KNOB VALUE | MODEL ARGS...";
    // Models come last, so a built-in command hides a model of the same name. The model gets the
    // remaining words without its own name.
    Model *m = model(cmd);
    if (m) {
        std::string reply;
        std::vector<std::string> args(w.begin() + 1, w.end());
        if (m->command(args, reply))
            return reply;
        return "error: " + cmd + ": unknown command";
    }
    return "error: unknown command: " + cmd;
}

}  // namespace vboard
