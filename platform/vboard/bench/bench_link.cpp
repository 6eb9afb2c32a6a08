/*
 * bench_link: the round trip of one spidev transaction between a program and vboard, through the
 * fast link and through umockdev's forwarding, on both kinds of board, in the same run.
 *
 *   testing/inns --pid -- build/platform/vboard/bench/bench_link [--samples N] [--old-samples N]
 *
 * For each kind it starts a board of its own (vboard --daemon, in a directory under /tmp), runs
 * itself as a program on that board twice (once as programs run by default, once with
 * VBOARD_SPI_LINK=umockdev) and prints, per transaction, p50 / p90 / p99 / max in microseconds
 * and how much faster the link is at each. The transactions are what the drivers send most: a
 * 3-byte register read (one transfer: command and two data bytes) and a 64-byte burst (a one-byte
 * command, then 64 bytes from a chip's RX data port, in one message of two transfers). The
 * figures are this machine's at this moment: say what else ran when quoting them.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <map>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Transactions run before sampling starts. measure() times them as well but drops them, so that
// first-use costs do not end up in p99 and max.
constexpr unsigned kWarmUp = 200;
constexpr unsigned kDefaultSamples = 20000;
constexpr unsigned kDefaultOldSamples = 3000;
// Caps both options in main() and the worker's own argument. measure() reserves one double per
// sample, so the cap bounds that list at 8 MB.
constexpr unsigned kMaxSamples = 1000000;
constexpr int kBoardUpSeconds = 60;
constexpr size_t kBurst = 64;
constexpr uint8_t kChipVersion = 0x01, kChipRxData = 0x04;

struct Figures {
    double p50 = 0, p90 = 0, p99 = 0, max = 0;
};

struct Kind {
    const char *name;
    std::vector<std::string> args;  // vboard's
    const char *node;
    std::vector<uint8_t> prefix;    // bytes before a chip's command byte (the multi-slot target)
};

// Driver and worker share this table: the driver passes the name after --worker and main() finds
// the entry again by it. The slot number given to vboard and the one in the node path must agree.
// A non-empty prefix also marks the board whose FPGA the worker waits for.
const std::vector<Kind> &kinds()
{
    static const std::vector<Kind> k = {
        {"small-cell", {}, "/dev/spidev0.0", {}},
        {"multislot", {"--board", "multislot", "--slot", "1", "--fpga-load-ms", "200"}, "/dev/slot/1/spidev0", {0}},
    };
    return k;
}

// ------------------------------------------------------------------ the worker, on the board

long transaction(int fd, const std::vector<uint8_t> &head, size_t len, uint8_t *rx)
{
    // len picks the form: 0 is the short register read, anything else is the head followed by len
    // received bytes. rx must hold 3 bytes for the first and len for the second. The result is
    // ioctl's: the bytes moved by the whole message, or -1 with errno set.
    std::vector<uint8_t> tx(head);
    if (len == 0) {
        // One transfer of 3 bytes: the target (multi-slot), the command and the data bytes.
        tx.resize(3, 0);
        struct spi_ioc_transfer t = {};
        t.tx_buf = reinterpret_cast<uintptr_t>(tx.data());
        t.rx_buf = reinterpret_cast<uintptr_t>(rx);
        t.len = static_cast<uint32_t>(tx.size());
        return ioctl(fd, SPI_IOC_MESSAGE(1), &t);
    }
    // Both transfers go in one message, so the chip stays selected between the command and the
    // data. Zeroed fields leave speed and word size at the device's defaults; a null rx_buf
    // discards what comes in, a null tx_buf sends zeros.
    struct spi_ioc_transfer t[2] = {};
    t[0].tx_buf = reinterpret_cast<uintptr_t>(tx.data());
    t[0].len = static_cast<uint32_t>(tx.size());
    t[1].rx_buf = reinterpret_cast<uintptr_t>(rx);
    t[1].len = static_cast<uint32_t>(len);
    return ioctl(fd, SPI_IOC_MESSAGE(2), t);
}

// Each sample covers one transaction() call and nothing else; sorting and printing come after the
// loop. samples must be at least 1, because the lookups below need an element.
Figures measure(int fd, const std::vector<uint8_t> &head, size_t len, unsigned samples)
{
    std::vector<double> us;
    us.reserve(samples);
    uint8_t rx[kBurst + 8];
    for (unsigned i = 0; i < kWarmUp + samples; i++) {
        auto start = std::chrono::steady_clock::now();
        long n = transaction(fd, head, len, rx);
        auto end = std::chrono::steady_clock::now();
        if (n < 0) {
            fprintf(stderr, "bench_link: transfer failed: %s\n", strerror(errno));
            // This ends just the worker process: the driver sees the exit status, counts a failure
            // and still shuts the board down.
            exit(1);
        }
        if (i >= kWarmUp)
            us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(us.begin(), us.end());
    // Picks by index, without interpolation: of 20000 sorted samples p50 is number 10000 and p99
    // number 19800, counted from 0. The min() keeps the index inside the list.
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))]; };
    return Figures{at(0.50), at(0.90), at(0.99), us.back()};
}

// Runs in a process of its own, started by driver() with the board's environment. Its two output
// lines, an op name and four numbers each, are the format parse() reads back, so the two must
// change together.
int worker(const Kind &kind, unsigned samples)
{
    int fd = open(kind.node, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "bench_link: %s: %s\n", kind.node, strerror(errno));
        return 1;
    }
    std::vector<uint8_t> read3(kind.prefix), burst(kind.prefix);
    read3.push_back(kChipVersion);
    burst.push_back(kChipRxData);
    if (!kind.prefix.empty()) {
        // The multi-slot board answers once its FPGA has loaded: its version register turns non-zero.
        const std::vector<uint8_t> version = {2, 0, 1};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kBoardUpSeconds);
        for (;;) {
            uint8_t rx[4] = {};
            std::vector<uint8_t> tx = version;
            tx.push_back(0);
            struct spi_ioc_transfer t = {};
            t.tx_buf = reinterpret_cast<uintptr_t>(tx.data());
            t.rx_buf = reinterpret_cast<uintptr_t>(rx);
            t.len = 4;
            // SPI is full duplex: rx[0] to rx[2] arrive while the request goes out, and the
            // register's value arrives in rx[3] during the appended zero. A failed or short
            // transfer counts as "not yet" and is repeated after 20 ms, until the deadline.
            if (ioctl(fd, SPI_IOC_MESSAGE(1), &t) == 4 && rx[3] != 0)
                break;
            if (std::chrono::steady_clock::now() > deadline) {
                fprintf(stderr, "bench_link: the board's FPGA never answered\n");
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    Figures r = measure(fd, read3, 0, samples);
    Figures b = measure(fd, burst, kBurst, samples);
    printf("read3 %.2f %.2f %.2f %.2f\nburst64 %.2f %.2f %.2f %.2f\n", r.p50, r.p90, r.p99, r.max, b.p50, b.p90, b.p99,
           b.max);
    close(fd);
    return 0;
}

// ------------------------------------------------------------------ the driver

std::string self_path()
{
    // readlink() writes no terminator, so the length comes from its return value. On failure the
    // result is an empty string.
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// "/a/b/c" gives "/a/b". A path without a slash comes back whole, since rfind() then yields npos.
std::string dir_of(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

// Runs argv with `env` added; its standard output when `capture` (a daemon keeps its own).
std::string run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env, int &status,
                bool capture = true)
{
    // Close-on-exec matters most for the daemon: a write end inherited by it would stay open as
    // long as it lives, and the read loop below would never end. dup2() clears the flag on the
    // copy that becomes standard output.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return "";
    pid_t pid = fork();
    if (pid == 0) {
        if (capture)
            dup2(out[1], STDOUT_FILENO);
        // Set in the child after the fork, so one run's variables do not reach the driver or the
        // next run.
        for (const auto &e : env)
            setenv(e.first.c_str(), e.second.c_str(), 1);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit() rather than exit(): fork() copied the driver's buffered output, and exit() would
        // print it a second time.
        _exit(127);
    }
    // The parent's write end has to go first, or read() would never see the end of the output.
    // Reading comes before waitpid() because a child that fills the pipe blocks until somebody
    // reads.
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    waitpid(pid, &status, 0);
    return text;
}

// Takes lines of the form export NAME='value' or NAME=value. From "export A='b'\n" the prefix
// goes, then the trailing newline and quote, then the leading quote, which leaves A = b. Lines
// without "=" are skipped, and a file that cannot be opened gives an empty map.
std::map<std::string, std::string> read_env(const std::string &path)
{
    std::map<std::string, std::string> env;
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return env;
    char line[8192];
    while (fgets(line, sizeof line, f)) {
        std::string s(line);
        if (s.compare(0, 7, "export ") == 0)
            s = s.substr(7);
        size_t eq = s.find('=');
        if (eq == std::string::npos)
            continue;
        std::string v = s.substr(eq + 1);
        while (!v.empty() && (v.back() == '\n' || v.back() == '\''))
            v.pop_back();
        if (!v.empty() && v.front() == '\'')
            v.erase(0, 1);
        env[s.substr(0, eq)] = v;
    }
    fclose(f);
    return env;
}

// One control command to the board: its reply line.
std::string control(const std::string &socket_path, const std::string &command)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
    // Stays empty when connecting or sending fails, so callers cannot tell that from an empty
    // reply.
    std::string reply;
    if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0) {
        std::string line = command + "\n";
        if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            char c;
            while (read(fd, &c, 1) == 1 && c != '\n')
                reply += c;
        }
    }
    if (fd >= 0)
        close(fd);
    return reply;
}

// Looks for the op's name in the worker's output and reads the four numbers after it. On false, f
// may be partly filled, and the driver then discards it.
bool parse(const std::string &text, const char *what, Figures &f)
{
    const char *p = strstr(text.c_str(), what);
    return p && sscanf(p + strlen(what), " %lf %lf %lf %lf", &f.p50, &f.p90, &f.p99, &f.max) == 4;
}

long link_requests(const std::string &socket_path)
{
    std::string s = control(socket_path, "state links");
    const char *p = strstr(s.c_str(), "\"requests\":");
    // 11 is the length of "requests": with its quotes and colon; the board's JSON has no space
    // after the colon. -1 means that no such member was found.
    return p ? strtol(p + 11, nullptr, 10) : -1;
}

int driver(unsigned samples, unsigned old_samples)
{
    const std::string self = self_path();
    // Two levels up: from build/platform/vboard/bench/bench_link to build/platform/vboard, where
    // the vboard binary is expected.
    const std::string vboard = dir_of(dir_of(self)) + "/vboard";
    printf("round trip of one spidev transaction, us (fast link: %u samples, umockdev: %u)\n", samples, old_samples);
    printf("%-11s %-8s %-9s %8s %8s %8s %8s\n", "board", "op", "path", "p50", "p90", "p99", "max");
    int failures = 0;
    for (const Kind &kind : kinds()) {
        // An array and not a pointer to the literal, as mkdtemp() writes the final name into it.
        char tmpl[] = "/tmp/bench_link.XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("bench_link: mkdtemp");
            return 1;
        }
        const std::string dir = tmpl, sock = dir + "/vboard.sock";
        std::vector<std::string> argv = {vboard, "--daemon", "--state-dir", dir + "/state", "--socket", sock,
                                         "--env-file", dir + "/env"};
        argv.insert(argv.end(), kind.args.begin(), kind.args.end());
        int status = 0;
        // Returns when the started process exits, not when the daemon ends. Exit status 0 is taken
        // as "the board is up", so the environment file is read after this check.
        run(argv, {}, status, false);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "bench_link: the %s board did not come up\n", kind.name);
            return 1;
        }
        std::map<std::string, std::string> env = read_env(dir + "/env");
        std::map<std::string, Figures> got;
        std::map<std::string, long> via_link;
        for (const char *path : {"link", "umockdev"}) {
            std::map<std::string, std::string> e = env;
            if (std::string(path) == "umockdev")
                e["VBOARD_SPI_LINK"] = "umockdev";
            // The counter runs on for the life of the board, so the worker's share is the
            // difference across its run. It shows whether a worker really took the path it was
            // meant to.
            long before = link_requests(sock);
            std::string out = run({self, "--worker", kind.name,
                                   std::to_string(std::string(path) == "link" ? samples : old_samples)},
                                  e, status);
            via_link[path] = link_requests(sock) - before;
            Figures r, b;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !parse(out, "read3", r) || !parse(out, "burst64", b)) {
                fprintf(stderr, "bench_link: the %s worker on the %s board failed\n", path, kind.name);
                // A failed path is counted and the other one still runs; the tables below skip
                // what is not in got, and the exit status turns to 1.
                failures++;
                continue;
            }
            got[std::string("read3/") + path] = r;
            got[std::string("burst64/") + path] = b;
        }
        // Asked before "quit", since nothing answers on the socket afterwards.
        std::string violations = control(sock, "state violations");
        control(sock, "quit");
        for (const char *op : {"read3", "burst64"}) {
            for (const char *path : {"link", "umockdev"}) {
                auto it = got.find(std::string(op) + "/" + path);
                if (it == got.end())
                    continue;
                const Figures &f = it->second;
                printf("%-11s %-8s %-9s %8.1f %8.1f %8.1f %8.1f\n", kind.name, op, path, f.p50, f.p90, f.p99, f.max);
            }
            auto fast = got.find(std::string(op) + "/link"), old = got.find(std::string(op) + "/umockdev");
            if (fast != got.end() && old != got.end())
                printf("%-11s %-8s %-9s %7.1fx %7.1fx %7.1fx %7.1fx\n", kind.name, op, "ratio",
                       old->second.p50 / fast->second.p50, old->second.p90 / fast->second.p90,
                       old->second.p99 / fast->second.p99, old->second.max / fast->second.max);
        }
        printf("%-11s requests served through the link: %ld by the link worker, %ld by the umockdev one; violations %s\n",
               kind.name, via_link["link"], via_link["umockdev"], violations.c_str());
        // Gone once its control socket is: the next board gets the machine to itself.
        for (int i = 0; i < 200 && access(sock.c_str(), F_OK) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // Worker mode needs exactly this argument count. A board name that is not in kinds() ends with
    // status 2, which the driver reports as a failed worker.
    if (argc == 4 && strcmp(argv[1], "--worker") == 0) {
        for (const Kind &k : kinds())
            if (k.name == std::string(argv[2]))
                return worker(k, static_cast<unsigned>(std::min<unsigned long>(strtoul(argv[3], nullptr, 10), kMaxSamples)));
        return 2;
    }
    unsigned samples = kDefaultSamples, old_samples = kDefaultOldSamples;
    for (int i = 1; i < argc; i++) {
        // The value after an option is parsed before the option is known. A word that is no number
        // gives 0, which both branches refuse, so "--samples x" ends in the usage text. The i++ in
        // a branch steps over the value it used.
        unsigned long v = i + 1 < argc ? strtoul(argv[i + 1], nullptr, 10) : 0;
        if (strcmp(argv[i], "--samples") == 0 && v > 0 && v <= kMaxSamples)
            samples = static_cast<unsigned>(v), i++;
        else if (strcmp(argv[i], "--old-samples") == 0 && v > 0 && v <= kMaxSamples)
            old_samples = static_cast<unsigned>(v), i++;
        else {
            fprintf(stderr, "usage: bench_link [--samples N] [--old-samples N]\n");
            return 2;
        }
    }
    return driver(samples, old_samples);
}
