/*
 * vboard: the virtual small-cell radio board.
 *
 *   vboard [OPTIONS] [-- COMMAND [ARG]...]
 *
 * Builds the board (a umockdev testbed with its device nodes and sysfs files,
 * and the parts behind them), then either runs COMMAND as a child that sees the
 * board, exiting with its status, or keeps the board up for programs started
 * later (--env-file writes the environment they need; --daemon returns once the
 * board is up) until `vboardctl quit`, SIGINT or SIGTERM.
 */
#include "board.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <glib-unix.h>
#include <glib.h>

extern char **environ;

namespace {

// The limits quoted in this text are enforced elsewhere: the slot keys in parse_slot, the board
// kind and the FPGA bus in main. Changing a limit means changing both places.
const char kUsage[] =
    "usage: vboard [OPTIONS] [-- COMMAND [ARG]...]\n"
    "  --state-dir DIR     kept state: EEPROM contents (default /var/lib/vboard)\n"
    "  --socket PATH       control socket (default /var/run/vboard.sock)\n"
    "  --eeprom FILE       contents for an EEPROM that has no state file yet (128 bytes)\n"
    "  --fpga-bus NODE     /dev/spidev1.0 (chip select GPIO 96, default) or /dev/spidev1.1 (GPIO 128)\n"
    "  --gps-device NODE   serial port of the GPS receiver (default /dev/ttymxc1)\n"
    "  --gps MODE          fix (default), nofix or off\n"
    "  --no-pps            start with the PPS pulse off\n"
    "  --exported          start with the GPIO lines exported\n"
    "  --trace             print line changes and SPI transfers on standard error\n"
    "  --env-file FILE     write the environment for programs started later (shell syntax)\n"
    "  --daemon            go to the background once the board is up\n"
    "  --board KIND        small-cell (default) or multislot (the multi-slot base station)\n"
    "multislot:\n"
    "  --slot N[:KEY=VALUE,...]  an occupied slot 1..5 (repeatable; default: slot 1 alone); keys:\n"
    "                      type=1|2 (default 1), chips=C (1..2 on type 1, 1..6 on type 2; default 2),\n"
    "                      dsps=D (0..3, default 1), ppm=X (counter drift), counter=N (counter at power-on),\n"
    "                      spi=0 (no SPI link: the slot shows its console alone)\n"
    "  --slots-off         power lines pulled low: boards stay off until a program powers them\n"
    "  --fpga-load-ms MS   from power-on until the FPGA answers (default 2000)\n"
    "  --pll-lock-us US    FPGA and DSP PLL lock time (default 100)\n"
    "  --dsp-step-us US    a DSP's answer time to each boot handshake step (default 1000)\n";

// Base 0 lets strtoul take decimal, 0x hexadecimal and leading-zero octal, so "0x10" gives 16 and
// "010" gives 8. The whole text must be consumed, which refuses "5x". A leading minus is refused
// because strtoul would wrap it to a huge positive value instead of failing. The result is stored
// in out before the tests, so a caller must not use it after a false return.
bool parse_unsigned(const std::string &text, unsigned long max, unsigned long &out)
{
    char *end = nullptr;
    // strtoul reports overflow through errno alone and does not clear it on success, so an older
    // error would otherwise look like a failed conversion.
    errno = 0;
    out = strtoul(text.c_str(), &end, 0);
    return !text.empty() && text[0] != '-' && errno == 0 && end && *end == '\0' && out <= max;
}

// "N[:type=T,chips=C,dsps=D,ppm=X,counter=N,spi=0]"
bool parse_slot(const std::string &text, vboard::SlotSpec &spec, std::string &error)
{
    // Without a colon the position is npos, substr(0, npos) yields the whole text, and "3" is a
    // slot with the defaults of SlotSpec. "3:type=2,chips=4" splits into the number 3 and the list
    // that the loop below consumes.
    size_t colon = text.find(':');
    unsigned long v = 0;
    if (!parse_unsigned(text.substr(0, colon), 5, v) || v < 1) {
        error = "a slot number 1..5";
        return false;
    }
    spec.slot = static_cast<unsigned>(v);
    std::string rest = colon == std::string::npos ? "" : text.substr(colon + 1);
    // One item is cut off the front per pass until nothing is left. A key given twice keeps its
    // last value, and a comma at the very end is accepted because the remainder is then empty.
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string item = rest.substr(0, comma);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
        // The key and its range are tested together, so a known key with a bad value falls through
        // the whole chain to the last branch and is reported like an unknown one. Chips are
        // accepted up to 6 at this point because the type may follow later, as in
        // "chips=4,type=2"; the limit for type 1 is applied after the loop, once both are known.
        if (key == "type" && parse_unsigned(value, 2, v) && v >= 1) {
            spec.type = static_cast<unsigned>(v);
        } else if (key == "chips" && parse_unsigned(value, 6, v) && v >= 1) {
            spec.chips = static_cast<unsigned>(v);
        } else if (key == "dsps" && parse_unsigned(value, 3, v)) {
            spec.dsps = static_cast<unsigned>(v);
        } else if (key == "spi" && parse_unsigned(value, 1, v)) {
            spec.spi = v == 1;
        } else if (key == "counter" && parse_unsigned(value, 0xFFFFFFFFul, v)) {
            spec.counter_start = static_cast<uint32_t>(v);
        } else if (key == "ppm" && !value.empty()) {
            // strtod takes signed and fractional values, so a counter may drift either way. The
            // branch requires a non-empty value because strtod on an empty text stops at its
            // terminator and would pass as 0.
            char *end = nullptr;
            spec.counter_ppm = strtod(value.c_str(), &end);
            if (!end || *end != '\0') {
                error = "ppm=X: a number";
                return false;
            }
        } else {
            error = "unknown or invalid \"" + item + "\"";
            return false;
        }
    }
    // A type-1 board's FPGA answers target 2, where a third chip would sit.
    if (spec.type == 1 && spec.chips > 2) {
        error = "a type-1 board carries at most 2 chips";
        return false;
    }
    return true;
}

// Shared by main and the GLib callbacks, which receive its address. It lives on main's stack and
// has to stay valid as long as the main loop can call them. A child of -1 means that no command is
// running.
struct Run {
    vboard::Board *board;
    pid_t child;
};

// The libraries to preload are looked for beside the executable, whatever the working directory
// is. "/opt/x/vboard" gives "/opt/x", and when the link cannot be read the current directory
// stands in.
std::string self_dir()
{
    char buf[4096];
    // readlink does not terminate the buffer, so the string below is built from the returned
    // length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string path(buf, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

// Takes the board's own variables and adds the preload list a program needs to see the board. The
// same result goes to the environment file and to the spawned command, so both kinds of program
// run alike.
std::vector<std::string> board_environment(const vboard::Board &board)
{
    std::vector<std::string> env = board.environment();
    // The dynamic linker searches preloaded libraries from left to right, so the order decides
    // whose definition of a function wins. Libraries already named in LD_PRELOAD are kept, but
    // come last.
    std::string preload = self_dir() + "/libvboard-sysfs.so libumockdev-preload.so.0";
    const char *old = getenv("LD_PRELOAD");
    if (old && *old)
        preload += std::string(" ") + old;
    env.push_back("LD_PRELOAD=" + preload);
    return env;
}

bool write_env_file(const std::string &path, const std::vector<std::string> &env)
{
    FILE *f = fopen(path.c_str(), "we");
    if (!f)
        return false;
    for (const auto &e : env) {
        // The cut is at the first equals sign, so a value may contain more of them. The quotes in
        // the output are needed because the LD_PRELOAD value contains spaces.
        size_t eq = e.find('=');
        fprintf(f, "export %s='%s'\n", e.substr(0, eq).c_str(), e.substr(eq + 1).c_str());
    }
    // Output is buffered and an error such as a full disk may not show until the final flush, so
    // the result of fclose decides success.
    return fclose(f) == 0;
}

// Starts the command with this process's environment, in which the entries of extra replace those
// of the same name. The lists are built before the fork, leaving the child little to do but exec.
// Returns the child's pid, or -1 when fork fails.
pid_t spawn(char **argv, const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        std::string s(*e);
        bool replaced = false;
        // The comparison covers the name and its equals sign: for "LD_PRELOAD=..." that is 11
        // characters, so a variable whose name merely starts with LD_PRELOAD is kept.
        for (const auto &x : extra)
            replaced |= s.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
        if (!replaced)
            env.push_back(s);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    // These pointers lead into the strings of env, so env must not be changed between here and the
    // exec.
    std::vector<char *> envp;
    for (auto &s : env)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // execvpe comes back only on failure. The child then leaves with 127, the shell's status
        // for a command that was not found, and uses _exit so that the parent's exit handlers and
        // buffered output are not run a second time.
        execvpe(argv[0], argv, envp.data());
        fprintf(stderr, "vboard: %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    return pid;
}

// The command's end is the board's end. Its exit status is passed on, and death by a signal
// becomes 128 plus the signal number as in a shell: SIGTERM, 15, gives 143. Clearing the pid first
// keeps on_signal from signalling a process that is gone.
void on_child_exit(GPid pid, gint status, gpointer data)
{
    Run *run = static_cast<Run *>(data);
    g_spawn_close_pid(pid);
    run->child = -1;
    run->board->quit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// GLib calls this from the main loop and not in signal context, so ordinary calls into the board
// are possible. While a command runs, SIGINT and SIGTERM both reach it as SIGTERM and the board
// stays up until on_child_exit reports its end. The source is kept, so a repeated signal is
// handled too.
gboolean on_signal(gpointer data)
{
    Run *run = static_cast<Run *>(data);
    if (run->child > 0)
        kill(run->child, SIGTERM);
    else
        run->board->quit(0);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char **argv)
{
    vboard::BoardOptions options;
    std::string env_file;
    bool daemon = false;
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        // Takes the argument after the option and moves i onto it, so the loop's own increment
        // steps past both. A missing value ends the program with status 2.
        auto value = [&](std::string &out) {
            if (i + 1 >= argc) {
                fprintf(stderr, "vboard: %s needs a value\n%s", a.c_str(), kUsage);
                exit(2);
            }
            out = argv[++i];
        };
        if (a == "--") {
            i++;
            break;
        } else if (a == "--state-dir") {
            value(options.state_dir);
        } else if (a == "--socket") {
            value(options.socket);
        } else if (a == "--eeprom") {
            value(options.eeprom_init);
        } else if (a == "--fpga-bus") {
            value(options.fpga_bus);
        } else if (a == "--gps-device") {
            value(options.gps_device);
        } else if (a == "--gps") {
            value(options.gps_mode);
        } else if (a == "--no-pps") {
            options.pps = false;
        } else if (a == "--exported") {
            options.exported = true;
        } else if (a == "--trace") {
            options.trace = true;
        } else if (a == "--env-file") {
            value(env_file);
        } else if (a == "--daemon") {
            daemon = true;
        } else if (a == "--board") {
            value(options.kind);
        } else if (a == "--slot") {
            std::string text, error;
            value(text);
            vboard::SlotSpec spec;
            if (!parse_slot(text, spec, error)) {
                fprintf(stderr, "vboard: --slot %s: %s\n", text.c_str(), error.c_str());
                return 2;
            }
            // Slots are matched by number alone, so a second entry is refused even if its keys are
            // the same.
            for (const auto &other : options.slots)
                if (other.slot == spec.slot) {
                    fprintf(stderr, "vboard: slot %u given twice\n", spec.slot);
                    return 2;
                }
            options.slots.push_back(spec);
        } else if (a == "--slots-off") {
            options.slots_powered = false;
        } else if (a == "--fpga-load-ms" || a == "--pll-lock-us" || a == "--dsp-step-us") {
            std::string text;
            value(text);
            unsigned long v = 0;
            // One ceiling serves all three options, whether they count milliseconds or
            // microseconds, and it fits a 32-bit unsigned, so the cast below loses nothing.
            if (!parse_unsigned(text, 600000000ul, v)) {
                fprintf(stderr, "vboard: %s needs a number\n", a.c_str());
                return 2;
            }
            unsigned &target = a == "--fpga-load-ms" ? options.fpga_load_ms
                               : a == "--pll-lock-us" ? options.pll_lock_us
                                                      : options.dsp_step_us;
            target = static_cast<unsigned>(v);
        } else if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else {
            fprintf(stderr, "vboard: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    // argv ends with a null pointer, so the tail after "--" can be handed to exec as it stands.
    // Nothing after "--" means no command.
    char **command = i < argc ? argv + i : nullptr;
    if (options.kind != vboard::kSmallCell && options.kind != vboard::kMultislot) {
        fprintf(stderr, "vboard: --board must be %s or %s\n", vboard::kSmallCell, vboard::kMultislot);
        return 2;
    }
    if (options.kind == vboard::kMultislot && options.slots.empty())
        options.slots.push_back(vboard::SlotSpec{});
    if (options.fpga_bus != "/dev/spidev1.0" && options.fpga_bus != "/dev/spidev1.1") {
        fprintf(stderr, "vboard: --fpga-bus must be /dev/spidev1.0 or /dev/spidev1.1\n");
        return 2;
    }

    // The daemon forks before any GLib thread exists; the parent returns once the board is up.
    int ready[2] = {-1, -1};
    if (daemon) {
        // Close-on-exec keeps the command from inheriting the pipe. Otherwise a running command
        // would hold the write end open and the waiting parent would not notice that the daemon
        // had died.
        if (pipe2(ready, O_CLOEXEC) != 0) {
            perror("vboard: pipe");
            return 1;
        }
        pid_t pid = fork();
        if (pid < 0) {
            perror("vboard: fork");
            return 1;
        }
        if (pid > 0) {
            // The parent must drop its own write end, or read could not return 0 when the child
            // exits early. A 'y' gives status 0; end of file, meaning start-up failed, gives 1.
            close(ready[1]);
            char c = 0;
            ssize_t n = read(ready[0], &c, 1);
            return n == 1 && c == 'y' ? 0 : 1;
        }
        close(ready[0]);
        // A new session detaches the daemon from the terminal, so Ctrl-C typed there does not
        // reach it.
        setsid();
    }

    vboard::Board board(options);
    std::string error;
    if (!board.start(error)) {
        fprintf(stderr, "vboard: %s\n", error.c_str());
        return 1;
    }
    std::vector<std::string> env = board_environment(board);
    // Written before the ready byte is sent, so a script can read the file as soon as "vboard
    // --daemon" returns.
    if (!env_file.empty() && !write_env_file(env_file, env)) {
        fprintf(stderr, "vboard: %s: %s\n", env_file.c_str(), strerror(errno));
        return 1;
    }
    fprintf(stderr, "vboard: board up at %s\n", board.root().c_str());

    Run run{&board, -1};
    if (command) {
        run.child = spawn(command, env);
        if (run.child < 0) {
            perror("vboard: fork");
            return 1;
        }
        // The watch collects the child's status, so nothing else in this process may wait for that
        // pid.
        g_child_watch_add(run.child, on_child_exit, &run);
    }
    g_unix_signal_add(SIGTERM, on_signal, &run);
    g_unix_signal_add(SIGINT, on_signal, &run);
    // Ignored signals stay ignored across exec, so this comes after spawn and leaves the command
    // with the disposition vboard itself was started with. For vboard, writing to a closed
    // connection now gives an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    if (daemon) {
        if (write(ready[1], "y", 1) != 1)
            return 1;
        close(ready[1]);
        // Standard input alone is replaced. Standard output and error stay as they were, so
        // messages and --trace output still arrive where the caller directed them. A command
        // spawned above keeps the original input.
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            close(null);
        }
    }
    return board.run();
}
