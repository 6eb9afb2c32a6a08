/*
 * Finds the boards by the device files of their slots and numbers them in slot order, then
 * restarts them through their power GPIOs. The HAL reaches a board through functions bound to its
 * slot, which take the descriptor and lock from two tables pointing into the record that discovery
 * filled. That record must therefore stay in place while SPI is in use, and it alone closes the
 * devices; a copy only borrows them.
 */
#include "slots.h"

#include <stdio.h>
#include <unistd.h>

#include "log.h"
#include "sleep.h"
#include "spi_linuxdev.h"

namespace {

// Indexed by slot number; entry 0 is a filler, as slots count from 1.
constexpr int POWER_GPIOS[SLOT_LAST + 1] = {-1, 198, 199, 200, 201, 193};
/* spidev raises a speed below 1 MHz to 1 MHz. */
constexpr int SPI_SPEED_DEFAULT = -1;

/* What the locked SPI functions of each slot use. */
int32_t *slot_fd[SLOT_LAST + 1];
pthread_mutex_t *slot_mutex[SLOT_LAST + 1];

// The lock spans the whole transfer, so two threads using one slot cannot interleave their bytes,
// while different slots do not wait for each other. The tables must have been filled by examine
// first.
int slot_transfer(size_t slot, bool write, uint8_t target, uint16_t address, uint8_t *data, uint16_t size,
                  uint8_t *status)
{
    if (pthread_mutex_lock(slot_mutex[slot]) != 0)
        return -1;
    const int r = write ? spi_linuxdev_write(target, *slot_fd[slot], address, data, size, status)
                        : spi_linuxdev_read(target, *slot_fd[slot], address, data, size, status);
    pthread_mutex_unlock(slot_mutex[slot]);
    return r;
}

// The HAL's function type has no slot argument, so the slot is fixed at compile time: slot_read<3>
// calls slot_transfer with slot 3.
template <size_t S> int slot_read(uint8_t target, uint16_t address, uint8_t *data, uint16_t size, uint8_t *status)
{
    return slot_transfer(S, false, target, address, data, size, status);
}

template <size_t S> int slot_write(uint8_t target, uint16_t address, uint8_t *data, uint16_t size, uint8_t *status)
{
    return slot_transfer(S, true, target, address, data, size, status);
}

constexpr board_spi_fn SLOT_READS[SLOT_LAST + 1] = {nullptr, slot_read<1>, slot_read<2>, slot_read<3>,
                                                    slot_read<4>, slot_read<5>};
constexpr board_spi_fn SLOT_WRITES[SLOT_LAST + 1] = {nullptr, slot_write<1>, slot_write<2>, slot_write<3>,
                                                     slot_write<4>, slot_write<5>};

// Harmless on a record with no open device, and a second call does nothing, because the descriptor
// is set to -1.
void close_fd(brevan_board &b)
{
    if (b.spi_fd >= 0)
        spi_linuxdev_close(b.spi_fd);
    b.spi_fd = -1;
}

// A skipped slot lets discovery go on; a failed one ends it.
enum class Found { board, skipped, failed };

// Prepares record b for slot s. A missing device file means an empty slot, while a device that is
// there but cannot be opened is a failure. The caller closes the descriptor unless the result is
// board.
Found examine(size_t s, brevan_board &b, size_t index)
{
    // Set before the first return, since the caller passes b to close_fd even when nothing was
    // opened.
    b.spi_fd = -1;
    char tty[64], spi[64];
    if (snprintf(tty, sizeof tty, "/dev/slot/%zu/ttyACM", s) >= static_cast<int>(sizeof tty)) {
        LOG(LOG_ERR, "Failed to format ttyacm path");
        return Found::failed;
    }
    if (access(tty, F_OK) != 0) {
        LOG(LOG_DEBUG, "Cannot access ttyacm: %s", tty);
        return Found::skipped;
    }
    if (snprintf(spi, sizeof spi, "/dev/slot/%zu/spidev0", s) >= static_cast<int>(sizeof spi)) {
        LOG(LOG_ERR, "Failed to format spidev path");
        return Found::failed;
    }
    if (access(spi, F_OK) != 0) {
        LOG(LOG_DEBUG, "Cannot access spidev: %s", spi);
        return Found::skipped;
    }
    int fd = -1;
    if (spi_linuxdev_open(spi, SPI_SPEED_DEFAULT, &fd) != 0) {
        LOG(LOG_ERR, "Failed to open spidev: %s", spi);
        return Found::failed;
    }
    b.spi_fd = fd;
    // The tables hold addresses, not values, so the SPI functions see it when spi_fd changes.
    slot_fd[s] = &b.spi_fd;
    slot_mutex[s] = &b.spi_mutex;
    if (pthread_mutex_init(&b.spi_mutex, nullptr) != 0) {
        LOG(LOG_ERR, "Failed to initialize mutex");
        return Found::failed;
    }
    b.board.spi_read = SLOT_READS[s];
    b.board.spi_write = SLOT_WRITES[s];
    b.power_gpio = gpio_open(static_cast<unsigned>(POWER_GPIOS[s]), GPIO_MODE_OUTPUT_HIGH);
    if (b.power_gpio == nullptr) {
        LOG(LOG_ERR, "Failed to open power gpio");
        // The caller's clean-up closes only the descriptor, so the mutex is undone here.
        pthread_mutex_destroy(&b.spi_mutex);
        return Found::failed;
    }
    b.slot = static_cast<uint32_t>(s);
    LOG(LOG_INFO, "Using slot #%zu for board #%zu", s, index);
    return Found::board;
}

} // namespace

int slot_power_gpio(size_t slot) { return slot >= SLOT_FIRST && slot <= SLOT_LAST ? POWER_GPIOS[slot] : -1; }

int slots_discover(core_config *conf)
{
    conf->nb_boards = 0;
    // Set before the first slot is examined, or slots_release would return early on a failure and
    // leave earlier boards open.
    conf->owns_slots = true;
    for (size_t s = SLOT_FIRST; s <= SLOT_LAST && conf->nb_boards < BREVAN_BOARDS; ++s) {
        // The index moves on only when a board is found, so a skipped slot's record is used again:
        // boards in slots 1, 3 and 5 become 0, 1 and 2.
        brevan_board &b = conf->boards[conf->nb_boards];
        const Found f = examine(s, b, conf->nb_boards);
        if (f == Found::board) {
            ++conf->nb_boards;
            continue;
        }
        // This record is not counted in nb_boards, so slots_release would not reach it.
        close_fd(b);
        if (f == Found::failed) {
            LOG(LOG_ERR, "Failed to discover slot");
            LOG(LOG_ERR, "Failed to initialize slots");
            slots_release(conf);
            return -1;
        }
        LOG(LOG_DEBUG, "Skipping slot #%zu", s);
    }
    if (conf->nb_boards == 0) {
        LOG(LOG_ERR, "No slot detected");
        LOG(LOG_ERR, "Failed to initialize slots");
        return -1;
    }
    LOG(LOG_DEBUG, "Power cycling slots...");
    // Boards are cycled one after the other, 100 ms off and 100 ms after power on; four boards
    // take 800 ms before the common 10 s wait for the FPGAs.
    for (uint32_t i = 0; i < conf->nb_boards; ++i) {
        brevan_board &b = conf->boards[i];
        if (gpio_set_value(b.power_gpio, 0) != 0) {
            LOG(LOG_ERR, "slot #%zu: Failed to power off", static_cast<size_t>(b.slot));
            LOG(LOG_ERR, "Failed to initialize slots");
            slots_release(conf);
            return -1;
        }
        util_sleep_ms(SLOT_POWER_STEP_MS);
        if (gpio_set_value(b.power_gpio, 1) != 0) {
            LOG(LOG_ERR, "slot #%zu: Failed to power on", static_cast<size_t>(b.slot));
            LOG(LOG_ERR, "Failed to initialize slots");
            slots_release(conf);
            return -1;
        }
        util_sleep_ms(SLOT_POWER_STEP_MS);
    }
    LOG(LOG_INFO, "Waiting for fpga...");
    util_sleep_ms(SLOT_FPGA_LOAD_MS);
    return 0;
}

// The lock is not copied: the copied SPI functions still go through the tables to the original's
// mutex and descriptor. The copy is thus usable only until the original is released.
int slots_copy(core_config *to, const core_config *from)
{
    if (from == nullptr || !from->owns_slots)
        return -1;
    to->nb_boards = from->nb_boards;
    for (uint32_t i = 0; i < from->nb_boards; ++i) {
        to->boards[i].slot = from->boards[i].slot;
        to->boards[i].spi_fd = from->boards[i].spi_fd;
        to->boards[i].power_gpio = from->boards[i].power_gpio;
        to->boards[i].board.spi_read = from->boards[i].board.spi_read;
        to->boards[i].board.spi_write = from->boards[i].board.spi_write;
    }
    // Makes slots_release do nothing on the copy, and makes slots_copy refuse it as a source.
    to->owns_slots = false;
    return 0;
}

// No SPI transfer may be running or follow, as the locks are destroyed and the table entries
// cleared. A second call returns at once because ownership is given up at the end.
void slots_release(core_config *conf)
{
    if (!conf->owns_slots)
        return;
    for (uint32_t i = 0; i < conf->nb_boards; ++i) {
        brevan_board &b = conf->boards[i];
        if (b.spi_fd >= 0) {
            close_fd(b);
            pthread_mutex_destroy(&b.spi_mutex);
        }
        gpio_release(b.power_gpio);
        b.power_gpio = nullptr;
        slot_fd[b.slot] = nullptr;
        slot_mutex[b.slot] = nullptr;
    }
    conf->nb_boards = 0;
    conf->owns_slots = false;
}
