/*
 * Emulates one spidev node: ioctl, read and write requests end as bytes exchanged with the slaves
 * whose chip select is asserted. An ioctl reaches the program's memory through a SpiCaller, and a
 * message request goes on to clock one transfer at a time. Slaves are selected either by the
 * kernel chip select, raised around transfers, or by a GPIO whose changes come in through
 * gpio_changed. These paths share the mode, word size, speed, fault switches and counters, and the
 * umockdev entry points take the board's lock before they touch them.
 */
#include "spi.h"

#include "board.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <memory>

#include <umockdev.h>

namespace vboard {

namespace {

// Gives back the reference that resolving returned; a pointer into the data must not be used after
// its DataRef is gone.
struct DataUnref {
    void operator()(UMockdevIoctlData *d) const { g_object_unref(d); }
};
using DataRef = std::unique_ptr<UMockdevIoctlData, DataUnref>;

// Resolves `len` bytes pointed to by the pointer at `offset` of `parent`.
DataRef resolve(UMockdevIoctlData *parent, size_t offset, size_t len)
{
    // The error text is dropped: callers recognise failure by the null result and answer EFAULT.
    GError *err = nullptr;
    DataRef d(umockdev_ioctl_data_resolve(parent, offset, len, &err));
    g_clear_error(&err);
    return d;
}

// Mode flags the board's SPI controller accepts from WR_MODE.
constexpr uint32_t kSupportedMode = SPI_CPHA | SPI_CPOL | SPI_CS_HIGH | SPI_LSB_FIRST | SPI_NO_CS;

bool word_size_ok(unsigned bits)
{
    return bits >= 1 && bits <= 32;
}

unsigned word_bytes(unsigned bits)
{
    // Words occupy 1, 2 or 4 bytes in memory, so 12-bit words take 2 bytes each and a 3-byte
    // transfer of them is refused.
    return bits <= 8 ? 1 : bits <= 16 ? 2 : 4;
}

// The program behind umockdev's forwarding of one ioctl: every pointer is resolved in the
// program's memory; EFAULT when it does not lead to the bytes it should.
class UmockdevCaller : public SpiCaller {
public:
    explicit UmockdevCaller(UMockdevIoctlClient *client) : arg_(umockdev_ioctl_client_get_arg(client)) {}

    int read_arg(void *out, size_t size) override
    {
        DataRef data = resolve(arg_, 0, size);
        if (!data)
            return EFAULT;
        memcpy(out, data->data, size);
        return 0;
    }

    int write_arg(const void *in, size_t size) override
    {
        DataRef data = resolve(arg_, 0, size);
        if (!data)
            return EFAULT;
        memcpy(data->data, in, size);
        return 0;
    }

    int descriptors(struct spi_ioc_transfer *out, unsigned n) override
    {
        xfers_ = resolve(arg_, 0, n * sizeof(struct spi_ioc_transfer));
        if (!xfers_)
            return EFAULT;
        memcpy(out, xfers_->data, n * sizeof(struct spi_ioc_transfer));
        return 0;
    }

    // Needs descriptors to have run first, since the pointers are resolved inside the array it
    // keeps. Both buffers stay in members, so the pointers handed out hold until the next call
    // replaces them.
    int buffers(unsigned i, const struct spi_ioc_transfer &t, const uint8_t *&tx, uint8_t *&rx) override
    {
        bool reached = true;
        txd_ = buffer(i, offsetof(struct spi_ioc_transfer, tx_buf), t.tx_buf, t.len, reached);
        rxd_ = buffer(i, offsetof(struct spi_ioc_transfer, rx_buf), t.rx_buf, t.len, reached);
        if (!reached)
            return EFAULT;
        tx = txd_ ? txd_->data : nullptr;
        rx = rxd_ ? rxd_->data : nullptr;
        return 0;
    }

private:
    // The program's buffer behind the tx_buf or rx_buf member (at offset `member`, holding
    // `pointer`) of transfer `i`; null when that transfer has none. `reached` turns false when the
    // pointer does not lead to `len` bytes.
    DataRef buffer(unsigned i, size_t member, uint64_t pointer, uint32_t len, bool &reached)
    {
        // A transfer without bytes or without this pointer is valid, so reached keeps its value
        // and the null result is no error.
        if (len == 0 || pointer == 0)
            return nullptr;
        // The offset is that of the pointer member within the array: with 32-byte descriptors,
        // rx_buf of transfer 1 lies at 32 + 8 = 40.
        DataRef d = resolve(xfers_.get(), i * sizeof(struct spi_ioc_transfer) + member, len);
        reached = reached && d != nullptr;
        return d;
    }

    UMockdevIoctlData *arg_;
    DataRef xfers_, txd_, rxd_;
};

}  // namespace

SpiBus::SpiBus(Board &board, std::string node, uint32_t default_speed_hz)
    : board_(board), node_(std::move(node)), default_speed_hz_(default_speed_hz), speed_hz_(default_speed_hz)
{
}

// A negative cs_gpio puts the slave under the kernel chip select. One whose GPIO is already low
// will see no falling edge, so it is selected here.
void SpiBus::attach(SpiSlave *slave, int cs_gpio)
{
    bool selected = cs_gpio >= 0 && board_.gpio_level(cs_gpio) == 0;
    slaves_.push_back(Attachment{slave, cs_gpio, selected});
    if (selected)
        slave->select();
}

// Restores the bus settings and releases the kernel chip select. Counters and fault switches keep
// their values, and slaves on a GPIO stay as their lines have them.
void SpiBus::power_on()
{
    mode_ = 0;
    bits_ = 8;
    speed_hz_ = default_speed_hz_;
    kernel_cs(false);
}

void SpiBus::gpio_changed(int pin, int level)
{
    for (auto &a : slaves_) {
        if (a.cs_gpio != pin)
            continue;
        bool select = level == 0;
        // Only a change of level counts: a line driven low twice must not start a second frame in
        // the slave.
        if (select == a.selected)
            continue;
        a.selected = select;
        if (select)
            a.slave->select();
        else
            a.slave->deselect();
    }
}

void SpiBus::kernel_cs(bool active)
{
    // The early return lets several transfers share one frame, because message asserts the select
    // before each of them.
    if (active == cs_active_)
        return;
    cs_active_ = active;
    for (auto &a : slaves_) {
        if (a.cs_gpio >= 0)
            continue;
        a.selected = active;
        if (active)
            a.slave->select();
        else
            a.slave->deselect();
    }
}

// Splits the mode word into what the slaves are told: 0x0B becomes mode 3 with lsb_first set. Chip
// select flags are left out, as they concern the bus alone.
SpiWire SpiBus::wire() const
{
    SpiWire w;
    w.mode = static_cast<uint8_t>(mode_ & (SPI_CPHA | SPI_CPOL));
    w.lsb_first = (mode_ & SPI_LSB_FIRST) != 0;
    w.bits = bits_;
    w.speed_hz = speed_hz_;
    return w;
}

// Sends the same bytes to each selected slave and ORs the answers, so 0x0F and 0x30 read as 0x3F;
// with no slave selected the result is zeros. A null tx is passed on as null.
void SpiBus::clock(const uint8_t *tx, uint8_t *rx, size_t len, const SpiWire &wire)
{
    memset(rx, 0, len);
    std::vector<uint8_t> &miso = miso_;
    miso.resize(len);
    for (auto &a : slaves_) {
        if (!a.selected)
            continue;
        // The scratch buffer is reused, so the previous slave's answer must be cleared or it could
        // be merged again.
        std::fill(miso.begin(), miso.end(), 0);
        a.slave->exchange(tx, miso.data(), len, wire);
        for (size_t i = 0; i < len; i++)
            rx[i] |= miso[i];
    }
    bytes_ += len;
}

// Returns the bytes clocked over all transfers, or -1 with err set. The checks cover the whole
// message before the first transfer, so a message they refuse reaches no slave.
long SpiBus::message(SpiCaller &caller, unsigned n, int &err)
{
    std::vector<struct spi_ioc_transfer> &t = xfers_;
    t.assign(n, spi_ioc_transfer{});
    if ((err = caller.descriptors(t.data(), n)))
        return -1;

    // What the kernel refuses before anything is clocked.
    size_t tx_total = 0, rx_total = 0;
    for (unsigned i = 0; i < n; i++) {
        unsigned bits = t[i].bits_per_word ? t[i].bits_per_word : bits_;
        if (!word_size_ok(bits) || t[i].len % word_bytes(bits) != 0) {
            err = EINVAL;
            return -1;
        }
        if (t[i].tx_buf)
            tx_total += t[i].len;
        if (t[i].rx_buf)
            rx_total += t[i].len;
    }
    // The directions are summed apart: a full-duplex transfer of 4000 bytes counts as 4000 against
    // the limit, not 8000.
    if (tx_total > kBufSize || rx_total > kBufSize) {
        board_.violation("spi", node_ + ": message of " + std::to_string(std::max(tx_total, rx_total)) +
                                    " bytes exceeds the " + std::to_string(kBufSize) + "-byte spidev buffer");
        err = EMSGSIZE;
        return -1;
    }
    if (fail_) {
        err = EIO;
        return -1;
    }

    board_.sync();
    messages_++;
    long total = 0;
    std::vector<uint8_t> &tx = tx_, &rx = rx_;
    for (unsigned i = 0; i < n; i++) {
        // Separate copies are needed because a program may name one buffer for both directions,
        // and clock zeroes rx before the slaves read tx.
        tx.assign(t[i].len, 0);
        rx.assign(t[i].len, 0);
        const uint8_t *txp = nullptr;
        uint8_t *rxp = nullptr;
        if ((err = caller.buffers(i, t[i], txp, rxp)))
            return -1;
        if (txp)
            memcpy(tx.data(), txp, t[i].len);
        SpiWire w = wire();
        // Word size and speed given by a transfer apply to it alone; the next one starts again
        // from the bus settings.
        if (t[i].bits_per_word)
            w.bits = t[i].bits_per_word;
        if (t[i].speed_hz)
            w.speed_hz = std::min<uint32_t>(t[i].speed_hz, kMaxSpeedHz);
        if (!(mode_ & SPI_NO_CS))
            kernel_cs(true);
        if (board_.options().trace)
            fprintf(stderr, "vboard: %s: %u bytes, mode %u%s\n", node_.c_str(), t[i].len, w.mode,
                    t[i].cs_change ? ", cs_change" : "");
        clock(t[i].tx_buf ? tx.data() : nullptr, rx.data(), t[i].len, w);
        if (rxp)
            memcpy(rxp, rx.data(), t[i].len);
        transfers_++;
        total += t[i].len;
        // Before the last transfer cs_change releases the select; on the last it keeps it
        // asserted. Two transfers with 0, 0 make one frame, with 1, 0 two frames, and with 0, 1
        // one frame that stays open after the message.
        bool last = i + 1 == n;
        if (last ? !t[i].cs_change : t[i].cs_change)
            kernel_cs(false);
    }
    // All bytes have been clocked by now; the fault only lowers the reported count, such as 10 for
    // 11.
    if (short_ && total > 0)
        total--;
    return total;
}

// Returns the byte count for a message, 0 for a setting and -1 with err set on failure. New
// settings are stored only after they were read and checked, so a refused request leaves the old
// ones in force.
long SpiBus::ioctl(unsigned long req, SpiCaller &caller, int &err)
{
    ioctls_++;
    err = 0;
    long result = 0;
    uint8_t u8 = 0;
    uint32_t u32 = 0;
    switch (req) {
    case SPI_IOC_RD_MODE:
        u8 = static_cast<uint8_t>(mode_);
        err = caller.write_arg(&u8, 1);
        break;
    case SPI_IOC_RD_MODE32:
        err = caller.write_arg(&mode_, 4);
        break;
    case SPI_IOC_WR_MODE:
    case SPI_IOC_WR_MODE32:
        if ((err = req == SPI_IOC_WR_MODE ? caller.read_arg(&u8, 1) : caller.read_arg(&u32, 4)))
            break;
        // The one-byte request replaces the whole low byte: mode 0x03 written with 0x08 becomes
        // 0x08, not 0x0B.
        if (req == SPI_IOC_WR_MODE)
            u32 = (mode_ & ~0xFFu) | u8;
        if (u32 & ~kSupportedMode) {
            err = EINVAL;
            break;
        }
        mode_ = u32;
        mode_writes_++;
        break;
    case SPI_IOC_RD_LSB_FIRST:
        u8 = (mode_ & SPI_LSB_FIRST) ? 1 : 0;
        err = caller.write_arg(&u8, 1);
        break;
    case SPI_IOC_WR_LSB_FIRST:
        if ((err = caller.read_arg(&u8, 1)))
            break;
        mode_ = u8 ? (mode_ | SPI_LSB_FIRST) : (mode_ & ~static_cast<uint32_t>(SPI_LSB_FIRST));
        mode_writes_++;
        break;
    case SPI_IOC_RD_BITS_PER_WORD:
        err = caller.write_arg(&bits_, 1);
        break;
    case SPI_IOC_WR_BITS_PER_WORD:
        if ((err = caller.read_arg(&u8, 1)))
            break;
        // Zero selects the usual 8 bits and must be replaced before the range check, which would
        // refuse it.
        if (u8 == 0)
            u8 = 8;
        if (!word_size_ok(u8)) {
            err = EINVAL;
            break;
        }
        bits_ = u8;
        mode_writes_++;
        break;
    case SPI_IOC_RD_MAX_SPEED_HZ:
        err = caller.write_arg(&speed_hz_, 4);
        break;
    case SPI_IOC_WR_MAX_SPEED_HZ:
        if ((err = caller.read_arg(&u32, 4)))
            break;
        speed_hz_ = u32 ? u32 : default_speed_hz_;
        speed_writes_++;
        break;
    default:
        // The request number encodes the size of the descriptor array, so no single case label
        // fits. Type, number and direction identify a message, and the size gives its length: 64
        // bytes are two 32-byte descriptors.
        if (_IOC_TYPE(req) == SPI_IOC_MAGIC && _IOC_NR(req) == _IOC_NR(SPI_IOC_MESSAGE(1)) &&
            _IOC_DIR(req) == _IOC_WRITE) {
            size_t size = _IOC_SIZE(req);
            if (size == 0 || size % sizeof(struct spi_ioc_transfer) != 0) {
                err = EINVAL;
                break;
            }
            result = message(caller, static_cast<unsigned>(size / sizeof(struct spi_ioc_transfer)), err);
            break;
        }
        err = ENOTTY;
        break;
    }
    if (err) {
        errors_++;
        return -1;
    }
    return result;
}

bool SpiBus::handle_ioctl(UMockdevIoctlClient *client)
{
    unsigned long req = umockdev_ioctl_client_get_request(client);
    // Returning false leaves the request unhandled, so it must not have been completed; past this
    // point it is completed once, on failure too.
    if (_IOC_TYPE(req) != SPI_IOC_MAGIC)
        return false;
    auto lock = board_.lock();
    UmockdevCaller caller(client);
    int err = 0;
    long result = ioctl(req, caller, err);
    umockdev_ioctl_client_complete(client, err ? -1 : result, err);
    return true;
}

bool SpiBus::handle_write(UMockdevIoctlClient *client)
{
    return raw_transfer(client, true);
}

bool SpiBus::handle_read(UMockdevIoctlClient *client)
{
    return raw_transfer(client, false);
}

// write(2) clocks the program's bytes out and drops what comes back; read(2) clocks zeros out and
// hands back what comes in. Either is one transfer under the kernel chip select.
bool SpiBus::raw_transfer(UMockdevIoctlClient *client, bool from_program)
{
    auto lock = board_.lock();
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    size_t len = static_cast<size_t>(arg->data_len);
    // When both conditions hold, the injected fault decides the error: EIO rather than EMSGSIZE.
    if (len > kBufSize || fail_) {
        errors_++;
        umockdev_ioctl_client_complete(client, -1, fail_ ? EIO : EMSGSIZE);
        return true;
    }
    board_.sync();
    messages_++;
    transfers_++;
    if (!(mode_ & SPI_NO_CS))
        kernel_cs(true);
    if (from_program) {
        // clock always writes an answer, so a write needs a scratch buffer for the bytes it
        // discards.
        std::vector<uint8_t> rx(len);
        clock(arg->data, rx.data(), len, wire());
    } else {
        clock(nullptr, arg->data, len, wire());
    }
    kernel_cs(false);
    umockdev_ioctl_client_complete(client, static_cast<long>(len), 0);
    return true;
}

// Any value other than "off" and "0" turns the fault on. False means the knob is unknown and
// nothing changed.
bool SpiBus::fault(const std::string &knob, const std::string &value)
{
    bool on = value != "off" && value != "0";
    if (knob == "fail")
        fail_ = on;
    else if (knob == "short")
        short_ = on;
    else
        return false;
    return true;
}

nlohmann::json SpiBus::state() const
{
    SpiWire w = wire();
    return {{"mode", w.mode},           {"lsb_first", w.lsb_first},  {"bits_per_word", w.bits},
            {"speed_hz", w.speed_hz},   {"messages", messages_},     {"transfers", transfers_},
            {"bytes", bytes_},          {"mode_writes", mode_writes_}, {"speed_writes", speed_writes_},
            {"errors", errors_}, {"ioctls", ioctls_},        {"fail", fail_},             {"short", short_}};
}

}  // namespace vboard
