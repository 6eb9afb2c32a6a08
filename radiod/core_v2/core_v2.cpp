/*
 * Supplies the daemon core with what is specific to these boards: start-up and shutdown of the
 * hardware, the table of service threads, version reporting and the temperature check. core_init
 * builds the core and opens the GPS port, and core_get_backend hands out the callbacks that later
 * start, describe, stop and release the boards. The GPS port's original settings are kept from
 * opening until release, so the port is given back as it was found.
 */
#include "core_v2.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "concentrator.h"
#include "core_config.h"
#include "gps_thread.h"
#include "hal_error.h"
#include "tx_threads.h"
#include "uplink_thread.h"
#include "cw.h"

namespace {

/* The GPS port's settings as they were before the daemon changed them. */
struct termios gps_saved;

int open_gps(core *c, const char *path)
{
    c->gps_enabled = true;
    // O_NOCTTY keeps the serial port from becoming the daemon's controlling terminal, and
    // O_CLOEXEC keeps the descriptor out of programs it executes.
    const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        LOG(LOG_ERR, "Failed to open GPS device: %s: %s", path, strerror(errno));
        c->gps_fd = -1;
        return -1;
    }
    if (tcgetattr(fd, &gps_saved) != 0) {
        LOG(LOG_ERR, "Failed to get GPS serial parameters: %s", strerror(errno));
        close(fd);
        return -1;
    }
    struct termios t = gps_saved;
    // The port must deliver the receiver's bytes unchanged: flow control and carriage-return
    // translation would swallow or alter bytes of a binary message. The line speed is left as it
    // was found.
    t.c_iflag |= IGNPAR;
    t.c_iflag &= ~(IXON | IXOFF | ICRNL | IGNCR);
    t.c_oflag = 0;
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    // No parity and one stop bit, with the 8 data bits set above.
    t.c_cflag &= ~(PARENB | CSTOPB);
    t.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN);
    // A read blocks until at least one byte has arrived, with no timeout.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        LOG(LOG_ERR, "Failed to update GPS serial parameters: %s", strerror(errno));
        close(fd);
        return -1;
    }
    LOG(LOG_INFO, "Using GPS device: %s", path);
    // Drops bytes queued in either direction before the new settings applied.
    tcflush(fd, TCIOFLUSH);
    c->gps_fd = fd;
    return 0;
}

int start_boards(core *c)
{
    const core_config *conf = c->config->core;
    if (concentrator_start(conf->nb_boards_enabled) != 0) {
        LOG(LOG_ERR, "Failed to start concentrator: %s", hal_error_text(hal_errno));
        return -1;
    }
    // Only after a successful start, so that the carrier test finds no core to use while the
    // boards are down.
    cw_attach(c);
    return 0;
}

// A failure is only logged, because the shutdown has to go on with the remaining resources.
void stop_boards(core *c)
{
    LOG(LOG_INFO, "Powering off slots...");
    if (concentrator_stop(c->config->core->nb_boards_enabled) != 0)
        LOG(LOG_WARNING, "Failed to stop concentrator: %s", hal_error_text(hal_errno));
}

/* The boards are stopped at the join already, unless the start failed before it. */
void release_hardware(core *c)
{
    if (c->concentrator_started)
        stop_boards(c);
    if (c->gps_enabled && c->gps_fd >= 0) {
        if (tcsetattr(c->gps_fd, TCSANOW, &gps_saved) != 0)
            LOG(LOG_WARNING, "Failed to restore GPS serial parameters: %s", strerror(errno));
        if (close(c->gps_fd) != 0)
            LOG(LOG_WARNING, "Failed to close GPS device: %s", strerror(errno));
        // Marks the port as closed, so a second release does not restore or close a descriptor
        // that may belong to something else by then.
        c->gps_fd = -1;
    }
}

/* The boards that run, their slots and the channels each receives, for the start-up line. */
void describe(const core *c, char *text, size_t size)
{
    const core_config *conf = c->config->core;
    std::string out = std::to_string(conf->nb_boards_enabled) + " board(s)";
    for (uint32_t b = 0; b < conf->nb_boards_enabled && b < BREVAN_BOARDS; ++b) {
        const brevan_board &board = conf->boards[b];
        out += (b == 0 ? ": " : "; ") + std::string("board #") + std::to_string(b) + " in slot " +
               std::to_string(board.slot) + ", channels";
        for (uint32_t chip = 0; chip < board.nb_chips && chip < HAL_CHIPS; ++chip)
            for (size_t i = 0; i < HAL_IF_CHAINS; ++i) {
                const channel_conf &ch = board.chips[chip].chans[i];
                if (!ch.enable)
                    continue;
                char one[48];
                // The frequency is shown in MHz with six significant digits: 868100000 Hz gives "
                // 868.1" and 868125000 Hz gives " 868.125". Indexes 8 and 9 are the two
                // single-purpose channels and get a label.
                snprintf(one, sizeof one, " %g%s", ch.freq_hz / 1e6, i == 8 ? " (LoRa std)" : i == 9 ? " (FSK)" : "");
                out += one;
            }
        out += " MHz";
    }
    // Text longer than the caller's buffer is cut and still terminated; a buffer of size 0 is left
    // alone.
    if (size > 0)
        snprintf(text, size, "%s", out.c_str());
}

/* What the boards' temperature supervision keeps: nothing, but the service needs a context. */
int temperature_state;

} // namespace

// Returns NULL on any failure, after freeing the core built so far. The GPS port is opened only
// once the modules have read the configuration files, and a NULL gps_device means running without
// it.
core *core_init(const string_vector *files, const char *gps_device, uint32_t serial)
{
    core *c = core_new(serial);
    if (c == NULL)
        return NULL;
    if (core_init_modules(c, files) < 0) {
        core_free(c);
        return NULL;
    }
    if (gps_device != NULL && open_gps(c, gps_device) != 0) {
        LOG(LOG_ERR, "Failed to initialize GPS");
        core_free(c);
        return NULL;
    }
    core_jit_queue_init();
    return c;
}

const core_backend *core_get_backend(void)
{
    // Initialised by position, so the entries must follow the member order of core_backend. Being
    // static, the table outlives the call and its address can be kept.
    static const core_backend backend = {
        start_boards,
        release_hardware,
        {{"gps", core_gps_thread, core_gps_wanted},
         {"beacon", core_beacon_thread, nullptr},
         {"jit", core_jit_thread, nullptr},
         {"downlink", core_downlink_thread, nullptr},
         {"uplink", core_uplink_thread, nullptr}},
        true,
        stop_boards,
        describe};
    return &backend;
}

void core_get_versions(statistic *s)
{
    snprintf(s->version_hal, sizeof s->version_hal, "%s", CORE_V2_HAL_VERSION);
    s->has_version_hal = true;
    uint16_t fpga = HAL_VERSION_UNKNOWN, dsp = HAL_VERSION_UNKNOWN;
    (void)concentrator_get_versions(0, &fpga, &dsp);
    // Board 0 speaks for all boards. A version of 0xFFFF is -1 as a signed 16-bit value and counts
    // as unknown, so its has_ flag is not set.
    if (static_cast<int16_t>(fpga) != -1) {
        s->version_fpga = fpga;
        s->has_version_fpga = true;
    }
    if (static_cast<int16_t>(dsp) != -1) {
        s->version_dsp = dsp;
        s->has_version_dsp = true;
    }
    LOG(LOG_DEBUG, "FPGA version: %d ; DSP version: %d ; HAL version: %s", static_cast<int>(s->version_fpga),
        static_cast<int>(s->version_dsp), s->version_hal);
}

/* ---- temperature supervision of the enabled boards ---- */

void *temperature_core_init(void)
{
    return &temperature_state;
}

// The context is a static variable, so there is nothing to release.
void temperature_core_free(core *c)
{
    (void)c;
}

// Reads the boards in turn and gives up with -1 at the first one that cannot be read or is too
// hot. The mean in the statistics is updated only when every enabled board passed.
int temperature_core_check(core *c)
{
    const core_config *conf = c->config->core;
    const uint32_t n = conf->nb_boards_enabled;
    int sum = 0;
    for (uint32_t b = 0; b < n; ++b) {
        uint8_t code = 0;
        int16_t celsius = 0;
        if (concentrator_get_temperature(b, &code, &celsius) != 0) {
            LOG(LOG_ERR, "Board #%zu: Failed to read temperature", static_cast<size_t>(b));
            return -1;
        }
        // The comparison uses the raw code, not the Celsius value, and the limit itself is still
        // allowed: with a limit of 145, code 145 passes and 146 fails.
        if (code > conf->temperature_code_limit) {
            LOG(LOG_ERR, "Board #%zu: Too high temperature: code %u (%i C) > code %u", static_cast<size_t>(b), code,
                celsius, conf->temperature_code_limit);
            return -1;
        }
        LOG(LOG_DEBUG, "Board #%zu: temperature: code %u (%i C) (code max %u)", static_cast<size_t>(b), code, celsius,
            conf->temperature_code_limit);
        sum += celsius;
    }
    /* Without an enabled board there is nothing to average. */
    if (n == 0)
        return 0;
    // Divided as floating point to keep the fraction: 40 and 45 C give 42.5 C.
    c->statistic->radio_temperature = static_cast<float>(sum) / static_cast<float>(n);
    c->statistic->has_radio_temperature = true;
    LOG(LOG_DEBUG, "Mean temperature on %zu boards: %.1f C", static_cast<size_t>(n),
        static_cast<double>(c->statistic->radio_temperature));
    return 0;
}

/* Clock synchronisation across boards: clock_core.cpp. */

/* The boards' frequency scan: fscan_core.cpp. */
