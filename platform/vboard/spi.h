/*
 * One spidev device node of the virtual board, as the kernel would present it.
 *
 * SpiBus answers the spidev ioctls (SPI_IOC_MESSAGE(n), mode, bit order, word
 * size, speed) and read()/write() on the node, checks what the kernel checks
 * (transfer sizes, word sizes, the 4096-byte buffer) and clocks each transfer
 * into the slaves selected at that moment: slaves on the kernel's own chip
 * select follow the message's chip-select rules, slaves on a GPIO chip select
 * follow that line.
 */
#ifndef VBOARD_SPI_H
#define VBOARD_SPI_H

#include "model.h"

#include <cstdint>
#include <string>
#include <vector>

#include <linux/spi/spidev.h>

#include <nlohmann/json.hpp>

typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace vboard {

class Board;

// What a spidev ioctl reaches of the calling program: its argument and the buffers of its
// transfers. Two ways lead here: umockdev's forwarding (each pointer resolved in the program) and
// the fast link (everything already copied into a page both share). Results are 0 or an errno.
class SpiCaller {
public:
    virtual ~SpiCaller() = default;
    virtual int read_arg(void *out, size_t size) = 0;
    virtual int write_arg(const void *in, size_t size) = 0;
    // The n transfer descriptors of a message, copied out.
    virtual int descriptors(struct spi_ioc_transfer *out, unsigned n) = 0;
    // The buffers of transfer i (called in order, once each), null where it has none; valid until
    // the next call.
    virtual int buffers(unsigned i, const struct spi_ioc_transfer &t, const uint8_t *&tx, uint8_t *&rx) = 0;
};

class SpiBus {
public:
    static constexpr size_t kBufSize = 4096;   // spidev's transfer buffer
    static constexpr uint32_t kMaxSpeedHz = 20000000;

    SpiBus(Board &board, std::string node, uint32_t default_speed_hz);

    const std::string &node() const { return node_; }
    // A slave on the kernel chip select of this node (cs_gpio < 0) or on a GPIO line.
    void attach(SpiSlave *slave, int cs_gpio = -1);
    void gpio_changed(int pin, int level);

    // One spidev ioctl (`req`), under the board's lock: its result, or -1 with `err` set.
    long ioctl(unsigned long req, SpiCaller &caller, int &err);
    // umockdev entry points; return false for requests that are not ours.
    bool handle_ioctl(UMockdevIoctlClient *client);
    bool handle_read(UMockdevIoctlClient *client);
    bool handle_write(UMockdevIoctlClient *client);

    SpiWire wire() const;
    nlohmann::json state() const;
    bool fault(const std::string &knob, const std::string &value);
    void power_on();

private:
    struct Attachment {
        SpiSlave *slave;
        int cs_gpio;
        bool selected;
    };

    void kernel_cs(bool active);
    void clock(const uint8_t *tx, uint8_t *rx, size_t len, const SpiWire &wire);
    long message(SpiCaller &caller, unsigned n, int &err);
    bool raw_transfer(UMockdevIoctlClient *client, bool from_program);

    Board &board_;
    std::string node_;
    uint32_t default_speed_hz_;
    uint32_t mode_ = 0;  // SPI_MODE_* flags
    uint8_t bits_ = 8;
    uint32_t speed_hz_;
    bool cs_active_ = false;  // kernel chip select held after a message
    std::vector<Attachment> slaves_;
    bool fail_ = false;   // fault knob: every transfer fails with EIO
    bool short_ = false;  // fault knob: a message reports one byte less than it moved
    // Working space of a message, kept from one to the next (the board's lock serialises them).
    std::vector<struct spi_ioc_transfer> xfers_;
    std::vector<uint8_t> tx_, rx_, miso_;
    // counters
    uint64_t ioctls_ = 0, messages_ = 0, transfers_ = 0, bytes_ = 0, mode_writes_ = 0, speed_writes_ = 0, errors_ = 0;
};

}  // namespace vboard

#endif
