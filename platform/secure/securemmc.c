/* securemmc: the stand-in for the outside "mmc" service. Two hardware partitions, each an image
 * file: 0 the user area (512-byte sectors) and 3 the RPMB partition (256-byte frames). Sectors move
 * between the image and the caller's buffer, which the caller has granted to "mmc" beforehand
 * (the message names the buffer by its address).
 *
 * Fault modes, for the tests of what lies above: --stop-after K writes the first K sectors of
 * all writes together and then no more (the write that crosses K lands in part; it and every
 * later write answer 5, as after a power cut); --fail-writes answers 5 to every write and writes
 * nothing. Reads always work. A test that cuts many times over sets the budget anew with a
 * message of this stand-in's own (securemmc.h)
 * rather than starting the service again. */
#include "kernel.h"
#include "mmc_protocol.h"
#include "securemmc.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define MMC_EIO 5
#define MMC_ENODEV 19
#define MMC_EINVAL 22
#define MMC_CHUNK_BYTES (64u * 1024u) /* sectors move through this buffer */

typedef struct mmc_partition {
    int fd;
    uint32_t sector_size;
    uint64_t sectors;
} mmc_partition;

typedef struct mmc_state {
    mmc_partition part[4]; /* indexed by hardware partition; fd -1: none */
    int powered;
    uint32_t device;
    int fail_writes;
    int64_t write_budget; /* sectors still writable; -1: unbounded */
} mmc_state;

static char mmc_chunk[MMC_CHUNK_BYTES];

static int mmc_open_image(mmc_partition *p, const char *path, uint32_t sector_size)
{
    /* The image itself, never where a link in its place would lead. */
    p->fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (p->fd < 0 || fstat(p->fd, &st) != 0) {
        fprintf(stderr, "securemmc: cannot open %s: %s\n", path, strerror(errno));
        return -1;
    }
    p->sector_size = sector_size;
    p->sectors = (uint64_t)st.st_size / sector_size;
    return 0;
}

static uint32_t mmc_word(const kernel_message *m, size_t byte)
{
    uint32_t w;
    memcpy(&w, (const uint8_t *)m + byte, sizeof w);
    return w;
}

static uint64_t mmc_word64(const kernel_message *m, size_t byte)
{
    uint64_t w;
    memcpy(&w, (const uint8_t *)m + byte, sizeof w);
    return w;
}

/* Reads or writes count sectors from first, chunk by chunk, through the owner's grant. */
static int mmc_transfer(mmc_state *s, const kernel_message *m, int write)
{
    uint32_t address = mmc_word(m, MMC_W_BUFFER), first = mmc_word(m, MMC_W_FIRST), count = mmc_word(m, MMC_W_COUNT);
    uint64_t owner = mmc_word64(m, MMC_W_OWNER);
    uint32_t hw = mmc_word(m, MMC_W_HW);
    if (!s->powered || hw > 3 || s->part[hw].fd < 0)
        return MMC_ENODEV;
    mmc_partition *p = &s->part[hw];
    if ((uint64_t)first + count > p->sectors)
        return MMC_EINVAL;
    if (write && s->fail_writes)
        return MMC_EIO;
    uint32_t per_chunk = MMC_CHUNK_BYTES / p->sector_size;
    for (uint32_t done = 0; done < count;) {
        uint32_t n = count - done < per_chunk ? count - done : per_chunk;
        size_t bytes = (size_t)n * p->sector_size;
        off_t at = (off_t)(first + done) * p->sector_size;
        uint64_t where = (uint64_t)address + (uint64_t)done * p->sector_size;
        int status;
        if (write) {
            status = kernel_copy_from(owner, 0, where, mmc_chunk, bytes);
            if (status != 0)
                return status;
            uint32_t allowed = n;
            if (s->write_budget >= 0 && (int64_t)n > s->write_budget)
                allowed = (uint32_t)s->write_budget;
            size_t landing = (size_t)allowed * p->sector_size;
            if (landing && pwrite(p->fd, mmc_chunk, landing, at) != (ssize_t)landing)
                return MMC_EIO;
            if (s->write_budget >= 0)
                s->write_budget -= allowed;
            if (allowed < n)
                return MMC_EIO; /* the budget ran out: as after a power cut */
        } else {
            if (pread(p->fd, mmc_chunk, bytes, at) != (ssize_t)bytes)
                return MMC_EIO;
            status = kernel_copy_to(owner, 0, where, mmc_chunk, bytes);
            if (status != 0)
                return status;
        }
        done += n;
    }
    return 0;
}

static int mmc_handle(mmc_state *s, kernel_message *m)
{
    uint32_t device = mmc_word(m, MMC_W_DEVICE); /* the partition for a selection */
    switch (m->type) {
    case MMC_POWER_ON:
        if ((device & ~MMC_DEVICE_REMOTE_HOST) != 0)
            return MMC_ENODEV;
        s->powered = 1;
        s->device = device;
        return 0;
    case MMC_POWER_OFF:
        if (!s->powered || device != s->device)
            return MMC_ENODEV;
        s->powered = 0;
        return 0;
    case MMC_SELECT: {
        if (!s->powered || device > 3 || s->part[device].fd < 0)
            return MMC_ENODEV;
        uint32_t size = s->part[device].sector_size;
        uint64_t bytes = s->part[device].sectors * size;
        memcpy((uint8_t *)m + MMC_W_SECTOR_SIZE, &size, sizeof size);
        memcpy((uint8_t *)m + MMC_W_PART_BYTES, &bytes, sizeof bytes);
        return 0;
    }
    case MMC_READ:
        return mmc_transfer(s, m, 0);
    case MMC_WRITE:
        return mmc_transfer(s, m, 1);
    case SECUREMMC_SET_BUDGET: {
        int32_t budget = (int32_t)device;
        if (budget < -1 || s->fail_writes)
            return MMC_EINVAL;
        s->write_budget = budget;
        return 0;
    }
    default:
        return MMC_EINVAL;
    }
}

static void mmc_usage(void)
{
    fprintf(stderr, "usage: securemmc --user IMAGE --rpmb IMAGE [--stop-after SECTORS | --fail-writes]\n");
}

int main(int argc, char **argv)
{
    mmc_state s = {.write_budget = -1};
    for (int i = 0; i < 4; ++i)
        s.part[i].fd = -1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--user") == 0 && i + 1 < argc) {
            if (mmc_open_image(&s.part[MMC_PART_USER], argv[++i], 512) != 0)
                return 1;
        } else if (strcmp(argv[i], "--rpmb") == 0 && i + 1 < argc) {
            if (mmc_open_image(&s.part[MMC_PART_RPMB], argv[++i], 256) != 0)
                return 1;
        } else if (strcmp(argv[i], "--stop-after") == 0 && i + 1 < argc) {
            s.write_budget = strtoll(argv[++i], NULL, 0);
        } else if (strcmp(argv[i], "--fail-writes") == 0) {
            s.fail_writes = 1;
        } else {
            mmc_usage();
            return 2;
        }
    }
    if (s.write_budget < -1 || (s.write_budget >= 0 && s.fail_writes)) {
        mmc_usage();
        return 2;
    }
    setenv("SECURE_PROCESS_NAME", MMC_SERVICE_NAME, 1);
    uint64_t self;
    if (kernel_self(&self) != 0) {
        fprintf(stderr, "securemmc: no kernel\n");
        return 1;
    }
    fprintf(stderr, "securemmc: ready\n");
    for (;;) {
        kernel_message m;
        int status = kernel_receive(KERNEL_ANY, &m, KERNEL_NO_TIMEOUT);
        if (status != 0) {
            fprintf(stderr, "securemmc: receive failed (%d)\n", status);
            return 1;
        }
        if (m.source & KERNEL_NOTIFY_BIT)
            continue;
        uint64_t client = kernel_source_endpoint(m.source);
        int32_t result = mmc_handle(&s, &m);
        if (result != 0 && result != MMC_ENODEV)
            fprintf(stderr, "securemmc: request %" PRIu32 " from %#" PRIx64 " failed (%d)\n",
                    m.type, client, result);
        memcpy((uint8_t *)&m + MMC_W_STATUS, &result, sizeof result);
        (void)kernel_send(client, &m);
    }
}
