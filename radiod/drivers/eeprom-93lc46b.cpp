/*
 * Gives byte-wise access to a chip that works in 16-bit words, using transfers of a borrowed SPI
 * device. Reads and writes first widen the byte range to whole words in a temporary buffer; a
 * write fills that buffer from the chip when the range leaves part of a word uncovered. Changes to
 * the chip run between a write-enable and a write-disable command, and after each programming step
 * the code polls until the chip reports ready. The open call sets the SPI mode that these
 * transfers rely on.
 */
#include "eeprom-93lc46b.h"
#include "log.h"
#include "sleep.h"


#include <assert.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

/* Second byte of each command; the first, 0x01, carries the start bit. */
#define EEPROM_START 0x01
#define EEPROM_READ 0x80
#define EEPROM_WRITE 0x40
#define EEPROM_EWEN 0x30
#define EEPROM_EWDS 0x00
#define EEPROM_ERAL 0x20

#define EEPROM_COMMAND_GAP_NS 250 /* chip select low time between commands */
#define EEPROM_READY_POLL_US 100
#define EEPROM_READY_POLLS 100

// Reads consecutive words with one command: the chip moves to the next address by itself while the
// clock runs. The word address sits in the low six bits of the second byte, so word 5 gives 0x80 |
// 5 = 0x85.
static int u16_read(eeprom_device *dev, unsigned word, uint8_t *buffer, unsigned words)
{
    // A word address above 63 would spill into the opcode bits and form another command.
    assert(word + words <= EEPROM_93LC46B_WORDS);
    const uint8_t header[2] = {EEPROM_START, (uint8_t)(EEPROM_READ | word)};
    /* The data come out one clock after the dummy zero: sampled in place in SPI mode 1. */
    spi_message m[2] = {
        {header, nullptr, sizeof header, 0, SPI_MSG_HEADER, 0},
        {nullptr, buffer, words * 2u, 0, SPI_MW_MODE1, 0},
    };
    return dev->spi->transfer(dev->spi, m, 2) == 0 ? 0 : -1;
}

// Sends a command that has no data phase, then waits so that the next one finds the chip select
// low for long enough.
static int command(eeprom_device *dev, uint8_t second)
{
    const uint8_t frame[2] = {EEPROM_START, second};
    spi_message m = {frame, nullptr, sizeof frame, 0, 0, 0};
    if (dev->spi->transfer(dev->spi, &m, 1) != 0)
        return -1;
    util_sleep_ns(EEPROM_COMMAND_GAP_NS);
    return 0;
}

// Polls after a programming step. It sends zeros, which hold no start bit, and takes a nonzero
// byte as ready. The sleep comes before each poll, so 100 polls of 100 us allow at least 10 ms
// before the timeout.
static int ready(eeprom_device *dev)
{
    for (int i = 0; i < EEPROM_READY_POLLS; i++) {
        util_sleep_us(EEPROM_READY_POLL_US);
        uint8_t level = 0;
        spi_message m = {nullptr, &level, 1, 0, 0, 0};
        if (dev->spi->transfer(dev->spi, &m, 1) != 0)
            return -1;
        if (level)
            return 0;
    }
    LOG(LOG_ERR, "Failed to check eeprom status: Timeout");
    return -1;
}

eeprom_device *eeprom_open(spi_device *spi)
{
    assert(spi);
    eeprom_device *dev = static_cast<eeprom_device *>(calloc(1, sizeof *dev));
    if (!dev) {
        LOG(LOG_ERR, "Failed to allocate memory: %s", strerror(errno));
        return nullptr;
    }
    dev->close = eeprom_close;
    dev->erase = eeprom_93lc46b_erase;
    dev->read = eeprom_93lc46b_read;
    dev->write = eeprom_93lc46b_write;
    dev->spi = spi;
    // The transfers here are laid out for this mode; the read data alone override the clock group
    // for one message.
    if (spi->set_mode(spi, SPI_MW_DEFAULT) != 0) {
        LOG(LOG_ERR, "Failed to configure spi");
        free(dev);
        return nullptr;
    }
    return dev;
}

/* The chip reads and writes whole 16-bit words: the words that cover a byte range, and a buffer
 * of their size (null after logging). */
static uint8_t *word_span(eeprom_device *dev, unsigned offset, const void *buffer, size_t length, unsigned *first,
                          unsigned *words)
{
    (void)dev;
    (void)buffer;
    assert(dev && dev->spi);
    assert(buffer && length);
    assert(offset + length <= EEPROM_93LC46B_SIZE);
    *first = offset / 2;
    *words = (unsigned)((offset + length - 1) / 2) - *first + 1;
    // Offset 3 with length 4 covers bytes 3 to 6: first is 1, words is 6 / 2 - 1 + 1 = 3, and the
    // buffer has 6 bytes. The caller's data then start at tmp + 3 % 2, the second byte. The caller
    // frees the buffer.
    uint8_t *tmp = static_cast<uint8_t *>(malloc(*words * 2u));
    if (!tmp)
        LOG(LOG_ERR, "Failed to allocate memory: %s", strerror(errno));
    return tmp;
}

int eeprom_93lc46b_read(eeprom_device *dev, unsigned offset, uint8_t *buffer, size_t length)
{
    unsigned first, words;
    uint8_t *tmp = word_span(dev, offset, buffer, length, &first, &words);
    if (!tmp)
        return -1;
    int r = u16_read(dev, first, tmp, words);
    if (r == 0)
        memcpy(buffer, tmp + offset % 2, length);
    free(tmp);
    return r;
}

int eeprom_93lc46b_write(eeprom_device *dev, unsigned offset, const uint8_t *buffer, size_t length)
{
    unsigned first, words;
    uint8_t *tmp = word_span(dev, offset, buffer, length, &first, &words);
    if (!tmp)
        return -1;
    /* A range that does not cover whole words keeps the other byte of its end words. */
    if (length < words * 2u && u16_read(dev, first, tmp, words) != 0) {
        free(tmp);
        return -1;
    }
    memcpy(tmp + offset % 2, buffer, length);
    // Enabled after the read above, so a failed read leaves the chip write-protected.
    if (command(dev, EEPROM_EWEN) != 0) {
        free(tmp);
        return -1;
    }
    int r = 0;
    // The chip programs one word per command, so a failure part of the way leaves the earlier
    // words already changed.
    for (unsigned i = 0; i < words && r == 0; i++) {
        const uint8_t header[2] = {EEPROM_START, (uint8_t)(EEPROM_WRITE | (first + i))};
        spi_message m[2] = {
            {header, nullptr, sizeof header, 0, SPI_MSG_HEADER, 0},
            {tmp + 2 * i, nullptr, 2, 0, 0, 0},
        };
        if (dev->spi->transfer(dev->spi, m, 2) != 0) {
            r = -1;
            break;
        }
        // The chip select must go low after the data before the chip shows its busy state on the
        // data line.
        util_sleep_ns(EEPROM_COMMAND_GAP_NS);
        r = ready(dev);
    }
    // Runs after a failed word too, so that the chip does not stay writable; a failure here also
    // fails the write.
    if (command(dev, EEPROM_EWDS) != 0)
        r = -1;
    free(tmp);
    return r;
}

// Erases the whole chip with one command. The result tells of the erase and its ready poll, not of
// the closing write-disable.
int eeprom_93lc46b_erase(eeprom_device *dev)
{
    assert(dev && dev->spi);
    if (command(dev, EEPROM_EWEN) != 0)
        return -1;
    int r = command(dev, EEPROM_ERAL);
    if (r == 0)
        r = ready(dev);
    command(dev, EEPROM_EWDS);
    return r;
}

// Frees the record alone; the SPI device stays open for its owner.
void eeprom_close(eeprom_device *dev)
{
    free(dev);
}
