/*
 * Implements the SPI operation table on top of a Linux spidev descriptor. The public calls take
 * the device mutex and then use the internal helpers, which expect it to be held; calling a public
 * function from a helper would lock the mutex twice. Speed and mode are cached, and the cache is
 * updated after a successful ioctl, so unchanged settings cost no system call. A transfer is cut
 * into chunks in a work array, and each chunk is sent entry by entry while an optional GPIO serves
 * as chip select.
 */
#include "spi-spidev-imx.h"
#include "log.h"
#include "sleep.h"


#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* Chip-select pulse between two messages of one chunk that ask for it. */
#define SPI_CS_PULSE_US 10

typedef struct spidev_device {
    spi_device ops; /* first: the record is used through its operations */
    pthread_mutex_t mutex;
    // Tells spi_close whether the mutex was initialized and may be destroyed.
    bool mutex_ok;
    int fd;
    // Borrowed: closing the device sets this line high but does not close it.
    gpio_device *cs;
    uint32_t speed; /* 0: not read yet */
    uint16_t mode;  /* 0: not read yet */
} spidev_device;

// The cast holds because ops is the first member, so both pointers have the same address; dev must
// come from spi_open.
static spidev_device *spidev(spi_device *dev)
{
    assert(dev);
    return (spidev_device *)dev;
}

// Asks the kernel once and then answers from the cache. Apart from the call in spi_open, where no
// other thread knows the device yet, the caller holds the mutex.
static int spidev_get_speed(spidev_device *d, uint32_t *hz)
{
    if (!d->speed) {
        uint32_t speed = 0;
        if (ioctl(d->fd, SPI_IOC_RD_MAX_SPEED_HZ, &speed) < 0) {
            LOG(LOG_ERR, "Failed to control device: %s", strerror(errno));
            return -1;
        }
        d->speed = speed;
    }
    *hz = d->speed;
    return 0;
}

// Builds the mode word from three kernel settings. SPI mode 1, MSB first and 8 bits give 0x03 |
// 0x08 | 0x60 = 0x6B. The word-size group is filled in on every successful read, so the cached
// word cannot be 0 and is not read again.
static int spidev_get_mode(spidev_device *d, uint16_t *mode)
{
    if (!d->mode) {
        uint8_t clock = 0, lsb = 0, bits = 0;
        if (ioctl(d->fd, SPI_IOC_RD_MODE, &clock) < 0 || ioctl(d->fd, SPI_IOC_RD_LSB_FIRST, &lsb) < 0 ||
            ioctl(d->fd, SPI_IOC_RD_BITS_PER_WORD, &bits) < 0) {
            LOG(LOG_ERR, "Failed to control device: %s", strerror(errno));
            return -1;
        }
        uint16_t word = 0;
        // The kernel's mode byte can carry further flags above the two clock bits; the clock group
        // is then left without its present bit.
        if (clock <= 3)
            word |= (uint16_t)(clock << 1 | 1);
        if (lsb <= 1)
            word |= lsb ? SPI_MW_LSB_FIRST : SPI_MW_MSB_FIRST;
        word |= bits <= 8 ? SPI_MW_WORD8 : bits <= 16 ? SPI_MW_WORD16 : SPI_MW_WORD32;
        d->mode = word;
    }
    *mode = d->mode;
    return 0;
}

// Writes the groups that are present in the word and differ from the cache. The cache follows each
// successful ioctl, so after a failure it still describes the groups already written.
static int spidev_set_mode(spidev_device *d, uint16_t word)
{
    uint16_t current;
    if (spidev_get_mode(d, &current) != 0) {
        LOG(LOG_ERR, "Failed to get spi mode");
        return -1;
    }
    if ((word & 1) && (word & SPI_MW_CLOCK_MASK) != (current & SPI_MW_CLOCK_MASK)) {
        uint8_t clock = (uint8_t)((word >> 1) & 3);
        if (ioctl(d->fd, SPI_IOC_WR_MODE, &clock) < 0) {
            LOG(LOG_ERR, "Failed to control device: %s", strerror(errno));
            return -1;
        }
        d->mode = (uint16_t)((d->mode & ~SPI_MW_CLOCK_MASK) | (word & SPI_MW_CLOCK_MASK));
        /* Writing the mode number clears the kernel's other mode flags, the
         * bit order among them: keep the cache telling the truth. */
        if ((d->mode & SPI_MW_ORDER_MASK) == SPI_MW_LSB_FIRST)
            d->mode = (uint16_t)((d->mode & ~SPI_MW_ORDER_MASK) | SPI_MW_MSB_FIRST);
        // The bit order is compared with this new value. If an LSB-first device in mode 0 is asked
        // for mode 1 with LSB first, the clock write resets the order, the comparison now differs,
        // and LSB first is written again.
        current = d->mode;
    }
    if ((word & 0x08) && (word & SPI_MW_ORDER_MASK) != (current & SPI_MW_ORDER_MASK)) {
        uint8_t lsb = (word & SPI_MW_ORDER_MASK) == SPI_MW_LSB_FIRST;
        if (ioctl(d->fd, SPI_IOC_WR_LSB_FIRST, &lsb) < 0) {
            LOG(LOG_ERR, "Failed to control device: %s", strerror(errno));
            return -1;
        }
        d->mode = (uint16_t)((d->mode & ~SPI_MW_ORDER_MASK) | (word & SPI_MW_ORDER_MASK));
    }
    if ((word & 0x20) && (word & SPI_MW_WORD_MASK) != (current & SPI_MW_WORD_MASK)) {
        uint16_t group = word & SPI_MW_WORD_MASK;
        uint8_t bits = group == SPI_MW_WORD16 ? 16 : group == SPI_MW_WORD32 ? 32 : 8;
        if (ioctl(d->fd, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0) {
            LOG(LOG_ERR, "Failed to control device: %s", strerror(errno));
            return -1;
        }
        d->mode = (uint16_t)((d->mode & ~SPI_MW_WORD_MASK) | group);
    }
    return 0;
}

static int spidev_lock(spidev_device *d)
{
    int e = pthread_mutex_lock(&d->mutex);
    if (e != 0) {
        LOG(LOG_ERR, "Failed to lock mutex");
        return -1;
    }
    return 0;
}

spi_device *spi_open(const char *path, gpio_device *cs)
{
    assert(path);
    LOG(LOG_DEBUG, "Opening spi device %s", path);
    spidev_device *d = static_cast<spidev_device *>(calloc(1, sizeof *d));
    if (!d) {
        LOG(LOG_ERR, "Failed to allocate memory: %s", strerror(errno));
        return nullptr;
    }
    d->ops.close = spi_close;
    d->ops.get_speed = spi_get_speed;
    d->ops.set_speed = spi_set_speed;
    d->ops.get_mode = spi_get_mode;
    d->ops.set_mode = spi_set_mode;
    d->ops.transfer = spi_msg;
    d->cs = cs;
    // Must not stay at calloc's 0, or an early failure would make spi_close close descriptor 0.
    d->fd = -1;
    if (pthread_mutex_init(&d->mutex, nullptr) != 0) {
        LOG(LOG_ERR, "Failed to initialize mutex");
        spi_close(&d->ops);
        return nullptr;
    }
    d->mutex_ok = true;
    d->fd = open(path, O_RDWR | O_CLOEXEC);
    if (d->fd < 0) {
        LOG(LOG_ERR, "Failed to open: %s: %s", path, strerror(errno));
        spi_close(&d->ops);
        return nullptr;
    }
    uint32_t hz;
    // Reading speed and mode here fills the cache and makes the open fail on a file that does not
    // answer spidev requests.
    if (spidev_get_speed(d, &hz) != 0) {
        LOG(LOG_ERR, "Failed to get spi speed: %s", strerror(errno));
        spi_close(&d->ops);
        return nullptr;
    }
    uint16_t mode;
    if (spidev_get_mode(d, &mode) != 0) {
        LOG(LOG_ERR, "Failed to get spi mode: %s", strerror(errno));
        spi_close(&d->ops);
        return nullptr;
    }
    return &d->ops;
}

// Also cleans up a partly opened device. No other thread may still be using it, since the mutex
// and the record go away.
int spi_close(spi_device *dev)
{
    spidev_device *d = spidev(dev);
    if (d->mutex_ok)
        pthread_mutex_destroy(&d->mutex);
    if (d->cs)
        d->cs->set_value(d->cs, 1);
    if (d->fd >= 0)
        close(d->fd);
    free(d);
    return 0;
}

int spi_get_speed(spi_device *dev, uint32_t *hz)
{
    spidev_device *d = spidev(dev);
    assert(hz);
    if (spidev_lock(d) != 0)
        return -1;
    int r = spidev_get_speed(d, hz);
    pthread_mutex_unlock(&d->mutex);
    return r;
}

// Sets the default speed of the device; a message with its own speed_hz overrides it for that
// message.
int spi_set_speed(spi_device *dev, uint32_t hz)
{
    spidev_device *d = spidev(dev);
    if (spidev_lock(d) != 0)
        return -1;
    uint32_t current;
    int r = 0;
    if (spidev_get_speed(d, &current) != 0) {
        LOG(LOG_ERR, "Failed to get spi speed");
        r = -1;
    } else if (current != hz) {
        if (ioctl(d->fd, SPI_IOC_WR_MAX_SPEED_HZ, &hz) < 0) {
            LOG(LOG_ERR, "Failed to control device: %s", strerror(errno));
            r = -1;
        } else {
            d->speed = hz;
        }
    }
    pthread_mutex_unlock(&d->mutex);
    return r;
}

int spi_get_mode(spi_device *dev, uint16_t *mode)
{
    spidev_device *d = spidev(dev);
    assert(mode);
    if (spidev_lock(d) != 0)
        return -1;
    int r = spidev_get_mode(d, mode);
    pthread_mutex_unlock(&d->mutex);
    return r;
}

// Holds the mutex over the whole change, so a transfer cannot run between the separate ioctls for
// clock, order and word size.
int spi_set_mode(spi_device *dev, uint16_t mode)
{
    spidev_device *d = spidev(dev);
    if (spidev_lock(d) != 0)
        return -1;
    int r = spidev_set_mode(d, mode);
    pthread_mutex_unlock(&d->mutex);
    return r;
}

// Level 0 selects the chip and 1 releases it. Without a GPIO this does nothing and succeeds, and
// the chip select is left to the SPI driver.
static int spidev_cs(spidev_device *d, int level)
{
    return d->cs ? d->cs->set_value(d->cs, level) : 0;
}

/* Sends the entries of one chunk, each as one kernel transfer under the chip select. */
static int spidev_send_chunk(spidev_device *d, const spi_message *entries, size_t count)
{
    bool held = false; /* the chip select stays asserted after the chunk */
    if (spidev_cs(d, 0) != 0)
        return -1;
    for (size_t i = 0; i < count; i++) {
        const spi_message *m = &entries[i];
        bool last = i + 1 == count;
        // An empty entry needs no kernel transfer, and its flags have no effect.
        if (m->len == 0)
            continue;
        struct spi_ioc_transfer t;
        memset(&t, 0, sizeof t);
        // The kernel structure carries addresses as integers. A null buffer becomes 0, for which
        // spidev sends zeros or drops the received bytes.
        t.tx_buf = (uintptr_t)m->tx_buf;
        t.rx_buf = (uintptr_t)m->rx_buf;
        t.len = m->len;
        t.speed_hz = m->speed_hz;
        t.delay_usecs = m->delay_usecs;
        // The word size travels inside the transfer, so it needs no restore. Clock and bit order
        // have no such field and are switched on the device below.
        if (m->flags & 0x20) {
            uint16_t group = m->flags & SPI_MW_WORD_MASK;
            t.bits_per_word = group == SPI_MW_WORD16 ? 16 : group == SPI_MW_WORD32 ? 32 : 8;
        }
        // An entry is the sole transfer of its ioctl, and there cs_change = 1 asks the driver to
        // keep the chip selected afterwards. Without the flag the chip thus stays selected between
        // entries and is released after the last; with the flag it is the other way round.
        if (m->flags & SPI_MSG_CS_CHANGE)
            t.cs_change = last;
        else
            t.cs_change = !last;

        uint16_t backup = 0;
        bool switched = false;
        if (m->flags & (SPI_MW_CLOCK_MASK | SPI_MW_ORDER_MASK)) {
            if (spidev_get_mode(d, &backup) != 0) {
                LOG(LOG_ERR, "Failed to backup spi mode");
                spidev_cs(d, 1);
                return -1;
            }
            if (spidev_set_mode(d, m->flags & (SPI_MW_CLOCK_MASK | SPI_MW_ORDER_MASK)) != 0) {
                LOG(LOG_ERR, "Failed to set spi mode");
                // The clock may have been switched before the order failed, so the saved mode is
                // written back on this path too.
                spidev_set_mode(d, backup);
                spidev_cs(d, 1);
                return -1;
            }
            switched = true;
        }
        int n = ioctl(d->fd, SPI_IOC_MESSAGE(1), &t);
        // Saved at once, because restoring the mode makes further system calls that can overwrite
        // errno.
        int err = errno;
        // Restored before the result is looked at, so that a failed transfer does not leave the
        // device in the message's mode.
        if (switched && spidev_set_mode(d, backup) != 0) {
            LOG(LOG_ERR, "Failed to restore spi mode");
            spidev_cs(d, 1);
            return -1;
        }
        // The ioctl returns the number of bytes transferred; fewer than requested counts as a
        // failure.
        if (n < (int)m->len) {
            LOG(LOG_ERR, "Failed to control device: %s", n < 0 ? strerror(err) : "short transfer");
            spidev_cs(d, 1);
            return -1;
        }
        if (m->flags & SPI_MSG_CS_CHANGE) {
            if (last) {
                held = true;
            } else if (d->cs) {
                // With a GPIO the pulse has to be made by hand: release, wait, select again. If a
                // step fails, the chip is released before returning.
                if (spidev_cs(d, 1) != 0 || util_sleep_us(SPI_CS_PULSE_US) < 0 || spidev_cs(d, 0) != 0) {
                    spidev_cs(d, 1);
                    return -1;
                }
            }
        }
    }
    // The error paths above have released the chip themselves; this is the normal end of a chunk.
    if (!held && spidev_cs(d, 1) != 0)
        return -1;
    return 0;
}

// Splits the messages into chunks and sends them under one lock, so another thread's transfer
// cannot come between two chunks. The first failing chunk ends the call, and what earlier chunks
// sent or received stays done.
int spi_msg(spi_device *dev, const spi_message *messages, size_t count)
{
    spidev_device *d = spidev(dev);
    assert(messages && count > 0);

    // count entries are enough: a chunk holds the headers and at most one piece of each remaining
    // message.
    spi_message *work = static_cast<spi_message *>(calloc(count, sizeof *work));
    if (!work) {
        LOG(LOG_ERR, "Failed to allocate memory: %s", strerror(errno));
        return -1;
    }
    size_t headers = 0;
    size_t header_bytes = 0;
    // Stops before the last message, which is thus treated as data even if it has the header flag.
    // A header flag after the first unflagged message has no effect here.
    while (headers < count - 1 && (messages[headers].flags & SPI_MSG_HEADER)) {
        header_bytes += messages[headers].len;
        headers++;
    }
    // Leaves at least one byte of data per chunk; with no room left, the loop below could not
    // advance.
    if (header_bytes > SPI_CHUNK_SIZE - 1) {
        LOG(LOG_ERR, "Invalid spi headers: Too long");
        free(work);
        return -1;
    }
    if (spidev_lock(d) != 0) {
        free(work);
        return -1;
    }
    // With a 2-byte header the room is 4094. A 5000-byte message is sent as 4094 and then 906
    // bytes, in chunks of 4096 and 908 bytes.
    const size_t room = SPI_CHUNK_SIZE - header_bytes;
    // The headers stay at the front of work for all chunks; the pieces are written behind them,
    // starting again at index headers.
    memcpy(work, messages, headers * sizeof *work);
    size_t cur = headers;
    uint32_t offset = 0;
    int r = 0;
    while (cur < count && r == 0) {
        size_t n = headers;
        size_t space = room;
        while (cur < count && space > 0) {
            const spi_message *m = &messages[cur];
            spi_message *piece = &work[n++];
            *piece = *m;
            // offset counts the bytes of the current message that earlier chunks took. A null
            // buffer stays null, as adding the offset would turn it into a false address.
            piece->tx_buf = m->tx_buf ? (const uint8_t *)m->tx_buf + offset : nullptr;
            piece->rx_buf = m->rx_buf ? (uint8_t *)m->rx_buf + offset : nullptr;
            uint32_t remaining = m->len - offset;
            // A message that fits exactly is finished here and leaves space at 0, which closes the
            // chunk.
            if (remaining <= space) {
                piece->len = remaining;
                space -= remaining;
                cur++;
                offset = 0;
            } else {
                /* The message goes on in the next chunk: no chip-select change inside it. */
                piece->len = (uint32_t)space;
                piece->flags &= (uint16_t)~SPI_MSG_CS_CHANGE;
                offset += (uint32_t)space;
                space = 0;
            }
        }
        r = spidev_send_chunk(d, work, n);
    }
    pthread_mutex_unlock(&d->mutex);
    free(work);
    return r;
}
