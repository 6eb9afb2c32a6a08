/*
 * vboardctl: one command to the virtual board, one line back.
 *
 *   vboardctl [--socket PATH] [--wait SECONDS] COMMAND [ARG]...
 *   vboardctl [--socket PATH] selftest [SLOT]...
 *
 * The socket defaults to $VBOARD_SOCKET, else /var/run/vboard.sock. The reply
 * goes to standard output; exit status 1 when the board refused the command
 * ("error: ..."), 2 when it could not be reached.
 *
 * `selftest` checks a multi-slot board from a program's side (run it in the
 * board's environment): on each occupied slot (or those named) the SPI link's
 * mode, word size, bit order and speed read back as set and the FPGA answers its
 * version; the slot's power line, driven low and high again, reaches the board
 * as two edges, the board is off in between and answers again once its FPGA has
 * loaded (it is not addressed while off or loading, so the self-test adds no
 * violation). One line per check; exit status 1 when one fails.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// Returns a connected descriptor that the caller closes, or -1.
int connect_to(const std::string &path)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The address needs room for the terminating zero: with the 108-byte sun_path of Linux, 107
    // characters fit and 108 are refused.
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        // close may overwrite errno, and ask prints the reason why connect failed.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// The division splits the time because nanosleep wants less than a full second in the nanosecond
// field: 1500 ms becomes 1 s and 500000000 ns.
void pause_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

// One command line out, one reply line back (empty when the board cannot be reached).
std::string ask(const std::string &path, const std::string &command, double wait_s = 0)
{
    int fd = -1;
    // Any failure to connect is retried, not just a missing socket. The connection is tried before
    // the time is checked, so a wait of 0 still makes one attempt, and a wait of 1 makes 21 with
    // 20 pauses of 50 ms between them.
    for (int tries = 0;; tries++) {
        fd = connect_to(path);
        if (fd >= 0 || tries * 0.05 >= wait_s)
            break;
        pause_ms(50);
    }
    if (fd < 0) {
        fprintf(stderr, "vboardctl: %s: %s\n", path.c_str(), strerror(errno));
        return "";
    }
    std::string line = command + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        fprintf(stderr, "vboardctl: write: %s\n", strerror(errno));
        close(fd);
        return "";
    }
    std::string reply;
    char buf[4096];
    // A reply may arrive in pieces or exceed the buffer, so reading goes on until a newline turns
    // up. If the board closes the connection first, whatever came so far is returned, possibly
    // nothing.
    while (reply.find('\n') == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

// Compares two views of the same board: what it reports over the control socket, and what a
// program sees through the spidev nodes and the sysfs GPIO files. Failed checks are counted and
// testing goes on with the next slot, so one run shows the state of them all.
class SelfTest {
public:
    explicit SelfTest(std::string socket) : socket_(std::move(socket)) {}

    // The first query doubles as the test for a reachable board and gives status 2 without one.
    // Slots named by the caller are not filtered against the report, so naming an empty one counts
    // as a failure. With no names given, a board without occupied slots fails as well.
    int run(std::vector<unsigned> slots)
    {
        nlohmann::json all = state("");
        if (all.is_null())
            return 2;
        if (slots.empty())
            for (unsigned s = 1; s <= 5; s++)
                if (all.contains("slot" + std::to_string(s)))
                    slots.push_back(s);
        if (slots.empty())
            check(false, "a multi-slot board with occupied slots");
        for (unsigned s : slots)
            slot(s);
        printf("selftest: %s\n", failures_ ? "FAILED" : "ok");
        return failures_ ? 1 : 0;
    }

private:
    // Parsing runs with exceptions off, so an empty reply or an "error: ..." line becomes a null
    // value. Looking up a member of that null yields null again, which compares unequal to true,
    // and so the polling conditions below simply try again.
    nlohmann::json state(const std::string &member)
    {
        std::string reply = ask(socket_, member.empty() ? "state" : "state " + member);
        nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
        return j.is_discarded() ? nlohmann::json() : j;
    }

    // Hands its argument back so that a caller can stop where later steps depend on this one.
    bool check(bool ok, const std::string &what)
    {
        printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
        failures_ += ok ? 0 : 1;
        return ok;
    }

    // The condition is tested before the time limit, so it runs at least once and once more at the
    // limit. Only the pauses are counted, not the time the condition takes; as the conditions here
    // ask the board over a socket, the real wait is somewhat longer.
    bool wait_for(const std::function<bool()> &condition, long timeout_ms)
    {
        for (long waited = 0;; waited += 10) {
            if (condition())
                return true;
            if (waited >= timeout_ms)
                return false;
            pause_ms(10);
        }
    }

    // The value goes out in a single write, because a sysfs attribute acts on each write as a
    // complete value. The file is not created when absent, so a line that is not exported gives
    // false.
    static bool sysfs_write(const std::string &path, const std::string &value)
    {
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
        close(fd);
        return ok;
    }

    // Sends a four-byte frame that starts with the target number and takes the version from the
    // last byte received in the same transfer. A successful ioctl returns the number of bytes
    // moved, here 4. The result is 0..255, so -1 for a failed transfer cannot match a version
    // byte.
    static int fpga_version(int fd, unsigned target)
    {
        uint8_t tx[4] = {static_cast<uint8_t>(target), 0, 1, 0}, rx[4] = {0, 0, 0, 0};
        struct spi_ioc_transfer t = {};
        t.tx_buf = reinterpret_cast<uintptr_t>(tx);
        t.rx_buf = reinterpret_cast<uintptr_t>(rx);
        t.len = sizeof tx;
        return ioctl(fd, SPI_IOC_MESSAGE(1), &t) == static_cast<int>(sizeof tx) ? rx[3] : -1;
    }

    void link(unsigned slot, int fd)
    {
        const std::string name = "slot " + std::to_string(slot) + ": ";
        // The values to be read back start out different from those being set, for example 0xFF
        // against mode 0, so a read that succeeds without filling in its result still fails the
        // check.
        uint8_t mode = SPI_MODE_0, bits = 8, lsb = 0, mode_back = 0xFF, bits_back = 0, lsb_back = 0xFF;
        uint32_t speed = 1000000, speed_back = 0;
        bool set = ioctl(fd, SPI_IOC_WR_MODE, &mode) == 0 && ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) == 0 &&
                   ioctl(fd, SPI_IOC_WR_LSB_FIRST, &lsb) == 0 && ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) == 0;
        bool back = ioctl(fd, SPI_IOC_RD_MODE, &mode_back) == 0 && ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &speed_back) == 0 &&
                    ioctl(fd, SPI_IOC_RD_LSB_FIRST, &lsb_back) == 0 &&
                    ioctl(fd, SPI_IOC_RD_BITS_PER_WORD, &bits_back) == 0;
        check(set && back && mode_back == mode && speed_back == speed && lsb_back == lsb && bits_back == bits,
              name + "mode 0, 1 MHz, MSB first, 8-bit words read back as set");
    }

    // Each stage relies on the one before: the slot must be occupied and its node must open, link
    // sets the SPI parameters used by the transfers, and the version is read once before the power
    // cycle, so a slot that was already faulty shows up separately from one that does not come
    // back.
    void slot(unsigned s)
    {
        const std::string name = "slot " + std::to_string(s) + ": ", member = "slot" + std::to_string(s);
        nlohmann::json st = state(member);
        if (!check(st.is_object(), name + "occupied"))
            return;
        const std::string node = "/dev/slot/" + std::to_string(s) + "/spidev0";
        int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (!check(fd >= 0, name + "opens " + node))
            return;
        link(s, fd);
        const unsigned target = st["fpga"]["target"];
        const int version = st["fpga"]["version"];
        // This limit leaves ample room over the default load time of 2000 ms. A board started with
        // a --fpga-load-ms well above 10000 would fail the checks that follow.
        const long load_ms = 10000;
        // Readiness is asked over the control socket, which does not touch the SPI link. The
        // result is not used here; after a timeout the version check below decides.
        wait_for([&] { return state(member)["fpga_ready"] == true; }, load_ms);
        check(fpga_version(fd, target) == version, name + "FPGA at target " + std::to_string(target) + " reads version " +
                                                       std::to_string(version));

        const int gpio = st["power_gpio"];
        const std::string dir = "/sys/class/gpio/gpio" + std::to_string(gpio);
        // Remembered so that the line is unexported at the end only if this test exported it,
        // leaving other users of the line undisturbed.
        const bool exported = access(dir.c_str(), F_OK) == 0;
        if (!exported)
            sysfs_write("/sys/class/gpio/export", std::to_string(gpio));
        // Taken after the export, so that just the two writes below are counted: from 4 the count
        // must go to 5 with the line low and to 6 with it high.
        const uint64_t edges = state("power")["edge_count"];
        // Writing "low" to direction makes the line an output and sets its level in one step,
        // whereas "out" followed by a value would be two.
        const bool off = sysfs_write(dir + "/direction", "low");
        nlohmann::json p = state("power");
        // The count is compared first, so the last edge is examined only when the number is as
        // expected.
        check(off && p["edge_count"] == edges + 1 && p["edges"].back()["gpio"] == gpio &&
                  p["edges"].back()["level"] == 0 && state(member)["powered"] == false,
              name + "power line " + std::to_string(gpio) + " low: an edge, the board is off");
        // The line is an output by now, so writing its value is enough.
        const bool on = sysfs_write(dir + "/value", "1");
        p = state("power");
        // The two newest edges are compared by time. Equal stamps pass, since both edges may fall
        // within the same microsecond.
        check(on && p["edge_count"] == edges + 2 && p["edges"].back()["level"] == 1 &&
                  p["edges"].back()["t_us"] >= p["edges"][p["edges"].size() - 2]["t_us"],
              name + "power line high: a later edge");
        check(wait_for([&] { return state(member)["fpga_ready"] == true; }, load_ms) &&
                  fpga_version(fd, target) == version,
              name + "powered again, the FPGA answers once loaded");
        if (!exported)
            sysfs_write("/sys/class/gpio/unexport", std::to_string(gpio));
        close(fd);
    }

    std::string socket_;
    int failures_ = 0;
};

}  // namespace

const char kUsage[] =
    "usage: vboardctl [--socket PATH] [--wait SECONDS] COMMAND [ARG]...\n"
    "       vboardctl [--socket PATH] selftest [SLOT]...\n"
    "       vboardctl --help\n"
    "\n"
    "Sends one command to the virtual board and prints its one-line reply (the commands are in\n"
    "platform/vboard/README.md; \"help\" asks the board for them).\n"
    "  --socket PATH    the board's control socket (default $VBOARD_SOCKET, else /var/run/vboard.sock)\n"
    "  --wait SECONDS   wait up to SECONDS for the board's socket to appear\n"
    "  selftest         checks each occupied slot of a multi-slot board from a program's side\n"
    "\n"
    "exit status: 0 done, 1 the board refused the command or a check failed, 2 no board\n";

int main(int argc, char **argv)
{
    const char *env = getenv("VBOARD_SOCKET");
    // An empty VBOARD_SOCKET counts as unset.
    std::string path = env && *env ? env : "/var/run/vboard.sock";
    double wait_s = 0;
    int i = 1;
    // Options are recognised only ahead of the command. The first other word ends the loop, so the
    // command's own arguments may look like options.
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--socket" && i + 1 < argc)
            path = argv[++i];
        else if (a == "--wait" && i + 1 < argc)
            wait_s = atof(argv[++i]);
        else
            break;
    }
    if (i >= argc) {
        fputs(kUsage, stderr);
        return 2;
    }
    if (std::string(argv[i]) == "selftest") {
        std::vector<unsigned> slots;
        for (i++; i < argc; i++)
            slots.push_back(static_cast<unsigned>(atoi(argv[i])));
        return SelfTest(path).run(slots);
    }
    // The arguments are joined with single spaces, so the board cannot tell "a" "b c" from "a" "b"
    // "c".
    std::string line;
    for (; i < argc; i++)
        line += (line.empty() ? "" : " ") + std::string(argv[i]);
    std::string reply = ask(path, line, wait_s);
    // An empty reply stands for a board that could not be reached as well as one that closed the
    // connection without answering; both give status 2.
    if (reply.empty()) {
        fprintf(stderr, "vboardctl: no reply\n");
        return 2;
    }
    // The reply still carries the newline that ended it, so none is added.
    fputs(reply.c_str(), stdout);
    return reply.compare(0, 6, "error:") == 0 ? 1 : 0;
}
