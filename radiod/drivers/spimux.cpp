/*
 * Presents one shared spi_device as several, each a heap record cast to and from its leading
 * spi_device. A transfer on a target's device goes to the shared device as one call, with the
 * target number placed in front of the caller's messages. Speed and mode set on a target are only
 * stored in its record and travel as per-message values, so targets do not change each other's
 * settings. Records point at the shared device and not at the spimux, so that device must stay
 * open until the last target is done.
 */
#include "spimux.h"
#include "log.h"


#include <assert.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

typedef struct spimux_target {
    spi_device ops; /* first: the record is used through its operations */
    spi_device *spi;
    uint8_t target; /* sent as the header byte */
    uint32_t speed; /* 0: the underlying device's */
    uint16_t mode;  /* 0: the underlying device's */
} spimux_target;

// The cast relies on ops being the first member, so dev must come from spimux_get_spi.
static spimux_target *mux_target(spi_device *dev)
{
    assert(dev);
    return (spimux_target *)dev;
}

/* Each group of `over` that is present replaces the same group of `base`. */
static uint16_t merge_groups(uint16_t base, uint16_t over)
{
    // Each row is the bit that marks a group present, then the mask copied when it is. With over
    // == 0 no row matches and base is returned unchanged.
    static const uint16_t groups[3][2] = {{0x01, SPI_MW_CLOCK_MASK}, {0x08, SPI_MW_ORDER_MASK}, {0x20, SPI_MW_WORD_MASK}};
    for (int i = 0; i < 3; i++)
        if (over & groups[i][0])
            base = (uint16_t)((base & ~groups[i][1]) | (over & groups[i][1]));
    return base;
}

spimux *spimux_open(spi_device *spi)
{
    assert(spi);
    spimux *mux = static_cast<spimux *>(calloc(1, sizeof *mux));
    if (!mux) {
        LOG(LOG_ERR, "Failed to allocate memory: %s", strerror(errno));
        return nullptr;
    }
    mux->close = spimux_close;
    mux->get_spi = spimux_get_spi;
    mux->spi = spi;
    // Targets that set no mode of their own fall back to this one. On failure only the spimux is
    // freed; the caller still owns spi.
    if (spi->set_mode(spi, SPI_MW_DEFAULT) != 0) {
        LOG(LOG_ERR, "Failed to configure spi");
        free(mux);
        return nullptr;
    }
    return mux;
}

spi_device *spimux_get_spi(spimux *mux, uint8_t target)
{
    assert(mux);
    // Zeroed memory leaves speed and mode at 0, so a new target inherits both. The spimux keeps no
    // list of targets: the caller closes each one.
    spimux_target *t = static_cast<spimux_target *>(calloc(1, sizeof *t));
    if (!t) {
        LOG(LOG_ERR, "Failed to allocate memory: %s", strerror(errno));
        return nullptr;
    }
    t->ops.close = spimux_target_close;
    t->ops.get_speed = spi_spimux_get_speed;
    t->ops.set_speed = spi_spimux_set_speed;
    t->ops.get_mode = spi_spimux_get_mode;
    t->ops.set_mode = spi_spimux_set_mode;
    t->ops.transfer = spi_spimux_msg;
    t->spi = mux->spi;
    t->target = target;
    return &t->ops;
}

void spimux_close(spimux *mux)
{
    free(mux);
}

int spi_spimux_get_speed(spi_device *dev, uint32_t *hz)
{
    spimux_target *t = mux_target(dev);
    assert(hz);
    if (t->speed) {
        *hz = t->speed;
        return 0;
    }
    return t->spi->get_speed(t->spi, hz);
}

int spi_spimux_set_speed(spi_device *dev, uint32_t hz)
{
    // Nothing is sent here; the value goes out with the next transfer, and 0 returns the target to
    // the underlying speed.
    mux_target(dev)->speed = hz;
    return 0;
}

int spi_spimux_get_mode(spi_device *dev, uint16_t *mode)
{
    spimux_target *t = mux_target(dev);
    assert(mode);
    // The underlying mode is read on each call, so a change made there shows in the groups this
    // target leaves unset.
    uint16_t base;
    if (t->spi->get_mode(t->spi, &base) != 0)
        return -1;
    *mode = merge_groups(base, t->mode);
    return 0;
}

int spi_spimux_set_mode(spi_device *dev, uint16_t mode)
{
    mux_target(dev)->mode = mode;
    return 0;
}

int spi_spimux_msg(spi_device *dev, const spi_message *messages, size_t count)
{
    spimux_target *t = mux_target(dev);
    assert(messages && count > 0);
    // One extra slot in front for the target byte: two caller messages become three.
    spi_message *all = static_cast<spi_message *>(calloc(count + 1, sizeof *all));
    if (!all) {
        LOG(LOG_ERR, "Failed to allocate memory: %s", strerror(errno));
        return -1;
    }
    all[0].tx_buf = &t->target;
    all[0].len = 1;
    all[0].speed_hz = t->speed;
    // Marked as a header so that the underlying driver repeats it when it splits a long transfer
    // into chunks.
    all[0].flags = (uint16_t)(t->mode | SPI_MSG_HEADER);
    for (size_t i = 0; i < count; i++) {
        // Copies the descriptor, not the data: received bytes land directly in the caller's
        // buffers.
        all[i + 1] = messages[i];
        if (!all[i + 1].speed_hz)
            all[i + 1].speed_hz = t->speed;
        // A group set in the message wins over the target's. The flags are then rebuilt from the
        // merged groups and the two named message flags; other bits are dropped.
        uint16_t groups = merge_groups(t->mode & SPI_MW_GROUPS, messages[i].flags & SPI_MW_GROUPS);
        all[i + 1].flags = (uint16_t)(groups | (messages[i].flags & (SPI_MSG_CS_CHANGE | SPI_MSG_HEADER)));
    }
    int r = t->spi->transfer(t->spi, all, count + 1);
    free(all);
    return r;
}

int spimux_target_close(spi_device *dev)
{
    free(mux_target(dev));
    return 0;
}
