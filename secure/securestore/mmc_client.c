/*
 * Turns sector reads and writes into messages to the "mmc" service, with one static selection
 * deciding what a sector number means. A caller powers a device with mmc_open, picks a partition
 * with mmc_select, then transfers directly or through the block device from mmc_block_device;
 * without a selection a transfer returns 1. Both directions meet in mmc_transfer, which checks the
 * range, shifts it by the logical partition's start and lends the buffer for one message. The
 * partition table is read over that same path, so mmc_select first falls back to the whole
 * hardware partition.
 */
#include "mmc_client.h"

#include "kernel.h"
#include "log.h"
#include "mmc_protocol.h"
#include "ree.h"

#include <string.h>
#include <unistd.h>

static const log_module mmc_log = {"mmc:lib", 5, 0, 0xFFFFFFFF};

#define MMC_ENOSYS 38
#define MMC_NONE (-1)
#define MMC_TABLE_SECTOR 512u /* logical partitions need 512-byte sectors */
/* Offset of four 16-byte entries, which end at 510, where the two signature bytes start. */
#define MMC_MBR_ENTRIES 446u
#define MMC_MBR_TYPE_GPT 0xEEu
#define MMC_GPT_ENTRY_SIZE 128u
#define MMC_GPT_ENTRIES_MAX 128
#define MMC_MBR_PARTITIONS_MAX 16

/* The partition table of the selected hardware partition, built on first use of a logical
 * partition: GPT entries 1 to 128, or the MBR's four primary entries followed by the logical
 * partitions of its extended boot records, 16 at most. */
typedef struct mmc_table {
    /* Set only after a complete build, and cleared when another hardware partition is selected. */
    int valid;
    int gpt;
    int count;
    /* Indexed by logical partition number minus one. An entry without sectors still takes its
       place, so that the numbers of those behind it do not move. */
    uint64_t first[MMC_GPT_ENTRIES_MAX];
    uint64_t sectors[MMC_GPT_ENTRIES_MAX];
} mmc_table;

typedef struct mmc_client {
    ree_name service;
    uint32_t device;
    int powered;
    int hw_partition;
    /* MMC_NONE when nothing is selected, 0 for the whole hardware partition, from 1 on an entry of
       the table. */
    int logical_partition;
    uint32_t sector_size;
    uint64_t sectors;
    mmc_table table;
} mmc_client;

static mmc_client mmc_state = {{0, MMC_SERVICE_NAME, 0}, 0, 0, MMC_NONE, MMC_NONE, 0, 0, {0, 0, 0, {0}, {0}}};
/* Sectors of the table on their way in: static, so that its address fits a message. */
static uint8_t mmc_table_sector[MMC_TABLE_SECTOR];

/* One message to "mmc" and its status word. */
static int mmc_call(kernel_message *m, const char *what)
{
    /* The answer comes back in the caller's own message, so after a 0 the caller may read further
       words from m, as mmc_select does for the sizes. */
    uint64_t endpoint = ree_lookup(&mmc_state.service);
    if (REE_LOOKUP_IS_FAILED(endpoint)) {
        LOG_ERROR(&mmc_log, "MMC service not found (%d)\n", (int)(uint32_t)(endpoint >> 16));
        return MMC_ENOSYS;
    }
    int status = kernel_sendrec(endpoint, m);
    if (status != 0) {
        LOG_ERROR(&mmc_log, "ipc error (%d)\n", status);
        return status;
    }
    status = (int)ree_word(m, MMC_W_STATUS);
    if (status != 0)
        LOG_ERROR(&mmc_log, "%s: mmc error (%d)\n", what, status);
    return status;
}

static int mmc_power(uint32_t type, uint32_t device)
{
    /* The selection survives only when a table is held for this same device; otherwise the caller
       must select again, even if the power message then fails. The table's valid flag can stay:
       the next mmc_select finds MMC_NONE, asks "mmc" again and clears it. */
    if (!mmc_state.table.valid || device != mmc_state.device) {
        mmc_state.hw_partition = MMC_NONE;
        mmc_state.logical_partition = MMC_NONE;
    }
    kernel_message m;
    memset(&m, 0, sizeof m);
    m.type = type;
    ree_set_word(&m, MMC_W_DEVICE, device);
    int status = mmc_call(&m, "mmc_power");
    if (status == 0) {
        mmc_state.device = device;
        mmc_state.powered = type == MMC_POWER_ON;
    }
    return status;
}

int mmc_open(uint32_t device)
{
    return mmc_power(MMC_POWER_ON, device);
}

int mmc_close(void)
{
    return mmc_power(MMC_POWER_OFF, mmc_state.device);
}

static uint32_t mmc_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint64_t mmc_le64(const uint8_t *p)
{
    return (uint64_t)mmc_le32(p) | (uint64_t)mmc_le32(p + 4) << 32;
}

/* This process's endpoint, the owner of every buffer it lends "mmc": asked of the kernel once
 * (again in a forked child, which has an endpoint of its own), not on every transfer. */
static int mmc_self(uint64_t *self)
{
    static uint64_t known;
    static pid_t known_in;
    if (known == 0 || known_in != getpid()) {
        int status = kernel_self(&known);
        if (status != 0) {
            /* Zero stands for "not known", so a failed query is repeated on the next call. */
            known = 0;
            return status;
        }
        known_in = getpid();
    }
    *self = known;
    return 0;
}

/* Replaces the one static sector, so pointers into it show new contents after each call. The
   sector number is absolute only while logical partition 0 is selected. */
static int mmc_read_table_sector(uint64_t sector)
{
    uint64_t self;
    int status = mmc_self(&self);
    return status != 0 ? status : mmc_read(self, mmc_table_sector, sector, 1);
}

static int mmc_table_add(mmc_table *t, uint64_t first, uint64_t sectors)
{
    /* A full table drops the entry; for the callers that is no error. */
    if (t->count == MMC_MBR_PARTITIONS_MAX)
        return 0;
    t->first[t->count] = first;
    t->sectors[t->count] = sectors;
    ++t->count;
    return 1;
}

static int mmc_gpt_build(mmc_table *t)
{
    int status = mmc_read_table_sector(1);
    if (status != 0) {
        LOG_ERROR(&mmc_log, "failed to read GPT (%d)\n", status);
        return status;
    }
    uint32_t entries = mmc_le32(mmc_table_sector + 80);
    const uint32_t per_sector = MMC_TABLE_SECTOR / MMC_GPT_ENTRY_SIZE;
    t->gpt = 1;
    for (uint32_t e = 0; e < entries && e < MMC_GPT_ENTRIES_MAX; ++e) {
        /* Four entries share a sector, so one is read at every fourth entry. Entry 5, counted from
           0, lies in sector 2 + 5 / 4 = 3 at offset 128. */
        if (e % per_sector == 0 && (status = mmc_read_table_sector(2 + e / per_sector)) != 0) {
            LOG_ERROR(&mmc_log, "failed to read GPT (%d)\n", status);
            return status;
        }
        const uint8_t *entry = mmc_table_sector + (e % per_sector) * MMC_GPT_ENTRY_SIZE;
        static const uint8_t none[16];
        /* First and last sector both zero mark the end of the list. */
        if (memcmp(entry + 32, none, sizeof none) == 0)
            break;
        uint64_t first = mmc_le64(entry + 32), last = mmc_le64(entry + 40);
        t->first[t->count] = (uint32_t)first;
        /* The last sector belongs to the partition: 34 to 2047 gives 2014 sectors. A reversed
           range gets 0, which mmc_select reports as undefined. */
        t->sectors[t->count] = last >= first ? last - first + 1 : 0;
        ++t->count;
    }
    return 0;
}

static int mmc_mbr_signed(void)
{
    if (mmc_table_sector[510] == 0x55 && mmc_table_sector[511] == 0xAA)
        return 1;
    LOG_ERROR(&mmc_log, "no MBR detected\n");
    return 0;
}

/* The logical partitions of one extended partition, record after record. */
static int mmc_ebr_chain(mmc_table *t, uint64_t extended)
{
    uint64_t record = extended;
    /* Each pass adds an entry, even an empty one, so a chain that links back to itself ends when
       the table is full. */
    while (t->count < MMC_MBR_PARTITIONS_MAX) {
        int status = mmc_read_table_sector(record);
        if (status != 0) {
            LOG_ERROR(&mmc_log, "failed to read EBR (%d)\n", status);
            return status;
        }
        if (!mmc_mbr_signed())
            return 22;
        const uint8_t *own = mmc_table_sector + MMC_MBR_ENTRIES, *next = own + 16;
        uint32_t count = mmc_le32(own + 12);
        mmc_table_add(t, record + mmc_le32(own + 8), count ? count - 1 : 0);
        static const uint8_t none[16];
        if (memcmp(next, none, sizeof none) == 0)
            return 0;
        /* Links count from the start of the extended partition, but a record's own partition
           counts from that record. With the extended partition at 1000, a link of 500 leads to
           record 1500, and a start of 63 there means sector 1563. */
        record = extended + mmc_le32(next + 8);
    }
    return 0;
}

static int mmc_mbr_build(mmc_table *t)
{
    /* A copy, because following a chain reads other sectors into mmc_table_sector. */
    uint8_t primary[4][16];
    memcpy(primary, mmc_table_sector + MMC_MBR_ENTRIES, sizeof primary);
    /* All four go in before any chain is followed, empty ones included, so logical partitions are
       numbered from 5. */
    for (int i = 0; i < 4; ++i)
        mmc_table_add(t, mmc_le32(primary[i] + 8), mmc_le32(primary[i] + 12));
    for (int i = 0; i < 4; ++i) {
        /* The mask ignores the top bit: types 0x05 and 0x85 both count as extended. */
        if ((primary[i][4] & 0x7F) != 5)
            continue;
        int status = mmc_ebr_chain(t, mmc_le32(primary[i] + 8));
        if (status != 0)
            return status;
    }
    return 0;
}

static int mmc_table_build(void)
{
    mmc_table *t = &mmc_state.table;
    memset(t, 0, sizeof *t);
    int status = mmc_read_table_sector(0);
    if (status != 0) {
        LOG_ERROR(&mmc_log, "failed to read MBR (%d)\n", status);
        return status;
    }
    if (mmc_table_sector[MMC_MBR_ENTRIES + 4] == MMC_MBR_TYPE_GPT)
        status = mmc_gpt_build(t);
    else
        status = mmc_mbr_signed() ? mmc_mbr_build(t) : 22;
    /* After a failure the table stays invalid, and the next selection of a logical partition
       builds it again. */
    t->valid = status == 0;
    return status;
}

int mmc_select(int hw_partition, int logical_partition, uint32_t *sector_size, uint64_t *sectors)
{
    if ((mmc_state.device & MMC_DEVICE_REMOTE_HOST) && hw_partition != MMC_PART_USER &&
        hw_partition != MMC_PART_RPMB) {
        LOG_ERROR(&mmc_log, "FIXME: mmc remote host support user & rpmb partition\n");
        return 22;
    }
    if (hw_partition < 0 || hw_partition > MMC_HW_PARTITION_MAX || logical_partition < 0 || !sector_size ||
        !sectors) {
        LOG_ERROR(&mmc_log, "bad selection %d/%d\n", hw_partition, logical_partition);
        return 22;
    }
    if (hw_partition != mmc_state.hw_partition) {
        kernel_message m;
        memset(&m, 0, sizeof m);
        m.type = MMC_SELECT;
        ree_set_word(&m, MMC_W_PARTITION, (uint32_t)hw_partition);
        int status = mmc_call(&m, "mmc_select_hwpart");
        uint32_t size = ree_word(&m, MMC_W_SECTOR_SIZE);
        /* A size of zero would be the divisor below, so it counts as a failure. The previous
           selection is still untouched here. */
        if (status == 0 && size == 0)
            status = 22;
        if (status != 0) {
            LOG_ERROR(&mmc_log, "failed to select hwpart %d, errno %d\n", hw_partition, status);
            return status;
        }
        mmc_state.hw_partition = hw_partition;
        mmc_state.sector_size = size;
        mmc_state.sectors = ree_word64(&m, MMC_W_PART_BYTES) / size;
        /* The table described the hardware partition selected before. */
        mmc_state.table.valid = 0;
    }
    /* Needed before the table is read: MMC_NONE would make mmc_transfer refuse, and an older
       logical partition would shift the sectors. The outputs get the whole partition's values now,
       and keep them if a later step fails. */
    mmc_state.logical_partition = 0;
    *sector_size = mmc_state.sector_size;
    *sectors = mmc_state.sectors;
    if (logical_partition == 0)
        return 0;
    /* A partition table needs 512-byte sectors: the selection is dropped and said so, rather
     * than the whole hardware partition answered for a partition of it. */
    if (mmc_state.sector_size != MMC_TABLE_SECTOR) {
        LOG_ERROR(&mmc_log, "failed to read MBR\n");
        mmc_state.logical_partition = MMC_NONE;
        return 22;
    }
    if (!mmc_state.table.valid) {
        int status = mmc_table_build();
        if (status != 0) {
            mmc_state.logical_partition = MMC_NONE;
            return status;
        }
    }
    const mmc_table *t = &mmc_state.table;
    /* A number beyond the table gives a count of 0 and so ends as undefined. */
    uint64_t first = logical_partition <= t->count ? t->first[logical_partition - 1] : 0;
    uint64_t count = logical_partition <= t->count ? t->sectors[logical_partition - 1] : 0;
    const char *fault = NULL;
    if (count == 0)
        fault = "undefined partition\n";
    else if (first + count < first)
        fault = "corrupted MBR (low_sec + size overflow)\n";
    else if (first + count > mmc_state.sectors)
        fault = "corrupted MBR (invalid range)\n";
    if (fault) {
        LOG_ERROR(&mmc_log, "%s", fault);
        mmc_state.logical_partition = MMC_NONE;
        return 22;
    }
    mmc_state.logical_partition = logical_partition;
    *sectors = count;
    return 0;
}

static int mmc_transfer(uint64_t owner, const uint8_t *buffer, uint64_t first, uint32_t count, int write)
{
    if (mmc_state.hw_partition == MMC_NONE || mmc_state.logical_partition == MMC_NONE) {
        LOG_ERROR(&mmc_log, "unconfigured access to the mmc device\n");
        return 1;
    }
    if (count == 0)
        return 0;
    /* The zero count has returned already, so count - 1 cannot wrap by itself. */
    if (first + count - 1 < first) {
        LOG_ERROR(&mmc_log, "invalid transfer of %u sectors from %llu\n", count, (unsigned long long)first);
        return 22;
    }
    if (mmc_state.logical_partition > 0) {
        const mmc_table *t = &mmc_state.table;
        if (!t->valid || mmc_state.logical_partition > t->count) {
            LOG_ERROR(&mmc_log, "partition table is unexpectedly invalid\n");
            return 22;
        }
        /* Tested before the shift, while first is still relative: in a partition of 100 sectors, 2
           from 98 pass and 3 do not. */
        if (first + count - 1 >= t->sectors[mmc_state.logical_partition - 1]) {
            LOG_ERROR(&mmc_log, "invalid sector range\n");
            return 22;
        }
        first += t->first[mmc_state.logical_partition - 1];
    }
    uint32_t address;
    /* The message carries the buffer address and the first sector in 32-bit words, so what does
       not fit is refused rather than cut. */
    if (first + count - 1 < first || first + count > UINT32_MAX || kernel_address32(buffer, &address) != 0) {
        LOG_ERROR(&mmc_log, "invalid transfer of %u sectors from %llu\n", count, (unsigned long long)first);
        return 22;
    }
    uint64_t endpoint = ree_lookup(&mmc_state.service);
    if (REE_LOOKUP_IS_FAILED(endpoint)) {
        LOG_ERROR(&mmc_log, "MMC service not found (%d)\n", (int)(uint32_t)(endpoint >> 16));
        return MMC_ENOSYS;
    }
    /* "mmc" writes into a read's buffer and reads a write's; the grant lasts one transfer. */
    uint32_t grant;
    uint32_t rights = write ? KERNEL_GRANT_READ : KERNEL_GRANT_WRITE;
    /* The cast keeps the product in 64 bits: 8388608 sectors of 512 bytes would come to 0 in 32. */
    int status = kernel_grant(endpoint, rights, buffer, (uint64_t)count * mmc_state.sector_size, &grant);
    if (status != 0) {
        LOG_ERROR(&mmc_log, "unable to set authorisations for %llx(%d)\n", (unsigned long long)address, status);
        return status;
    }
    kernel_message m;
    memset(&m, 0, sizeof m);
    m.type = write ? MMC_WRITE : MMC_READ;
    ree_set_word(&m, MMC_W_BUFFER, address);
    ree_set_word64(&m, MMC_W_OWNER, owner);
    ree_set_word(&m, MMC_W_FIRST, (uint32_t)first);
    ree_set_word(&m, MMC_W_COUNT, count);
    ree_set_word64(&m, MMC_W_LIMIT, 0xFFFFFFFFu);
    ree_set_word(&m, MMC_W_HW, (uint32_t)mmc_state.hw_partition);
    status = mmc_call(&m, "mmc_transfer");
    (void)kernel_revoke(grant);
    return status;
}

int mmc_read(uint64_t owner, uint8_t *buffer, uint64_t first, uint32_t count)
{
    return mmc_transfer(owner, buffer, first, count, 0);
}

int mmc_write(uint64_t owner, const uint8_t *buffer, uint64_t first, uint32_t count)
{
    return mmc_transfer(owner, buffer, first, count, 1);
}

/* The device callbacks ignore self and use the current selection, with this process as owner of
   the buffer. */
static int mmc_device_read(void *self, uint64_t first, uint32_t count, uint8_t *buffer)
{
    (void)self;
    uint64_t owner;
    int status = mmc_self(&owner);
    return status != 0 ? status : mmc_read(owner, buffer, first, count);
}

static int mmc_device_write(void *self, uint64_t first, uint32_t count, const uint8_t *buffer)
{
    (void)self;
    uint64_t owner;
    int status = mmc_self(&owner);
    return status != 0 ? status : mmc_write(owner, buffer, first, count);
}

int mmc_block_device(block_device *device)
{
    if (mmc_state.hw_partition == MMC_NONE) {
        LOG_ERROR(&mmc_log, "unconfigured access to the mmc device\n");
        return 1;
    }
    device->self = &mmc_state;
    /* Sizes are copied now, but transfers follow the selection of their own moment, so selecting
       another partition later also redirects a device already handed out. */
    device->sector_size = mmc_state.sector_size;
    device->sectors = mmc_state.sectors;
    device->read = mmc_device_read;
    device->write = mmc_device_write;
    return 0;
}
