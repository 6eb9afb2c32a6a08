#include "mmc_client.h"

#include "kernel.h"
#include "log.h"
#include "ree.h"

#include <string.h>

static const log_module mmc_log = {"mmc:lib", 5, 0, 0};

#define MMC_NAME "mmc"
#define MMC_POWER_ON 1u
#define MMC_POWER_OFF 2u
#define MMC_SELECT 3u
#define MMC_READ 4u
#define MMC_WRITE 5u
#define MMC_PART_USER 0
#define MMC_PART_RPMB 3
#define MMC_W_STATUS 20
#define MMC_W_SECTOR_SIZE 36
#define MMC_W_PART_BYTES 40
#define MMC_W_BUFFER 20
#define MMC_W_OWNER 24
#define MMC_W_FIRST 32
#define MMC_W_COUNT 36
#define MMC_W_LIMIT 40
#define MMC_W_HW 48
#define MMC_ENOSYS 38
#define MMC_NONE (-1)

typedef struct mmc_client {
    ree_name service;
    uint32_t device;
    int powered;
    int hw_partition;
    int logical_partition;
    uint32_t sector_size;
    uint64_t sectors;
} mmc_client;

static mmc_client mmc_state = {{0, MMC_NAME, 0}, 0, 0, MMC_NONE, MMC_NONE, 0, 0};

/* One message to "mmc" and its status word. */
static int mmc_call(kernel_message *m, const char *what)
{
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
    if (device != mmc_state.device) {
        mmc_state.hw_partition = MMC_NONE;
        mmc_state.logical_partition = MMC_NONE;
    }
    kernel_message m;
    memset(&m, 0, sizeof m);
    m.type = type;
    ree_set_word(&m, 20, device);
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
    if (logical_partition != 0) {
        LOG_ERROR(&mmc_log, "logical partition %d not supported\n", logical_partition);
        return 22;
    }
    if (hw_partition != mmc_state.hw_partition) {
        kernel_message m;
        memset(&m, 0, sizeof m);
        m.type = MMC_SELECT;
        ree_set_word(&m, 20, (uint32_t)hw_partition);
        int status = mmc_call(&m, "mmc_select_hwpart");
        uint32_t size = ree_word(&m, MMC_W_SECTOR_SIZE);
        if (status == 0 && size == 0)
            status = 22;
        if (status != 0) {
            LOG_ERROR(&mmc_log, "failed to select hwpart %d, errno %d\n", hw_partition, status);
            return status;
        }
        mmc_state.hw_partition = hw_partition;
        mmc_state.sector_size = size;
        mmc_state.sectors = ree_word64(&m, MMC_W_PART_BYTES) / size;
    }
    mmc_state.logical_partition = 0;
    *sector_size = mmc_state.sector_size;
    *sectors = mmc_state.sectors;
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
    uint32_t address;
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

static int mmc_device_read(void *self, uint64_t first, uint32_t count, uint8_t *buffer)
{
    (void)self;
    uint64_t owner;
    int status = kernel_self(&owner);
    return status != 0 ? status : mmc_read(owner, buffer, first, count);
}

static int mmc_device_write(void *self, uint64_t first, uint32_t count, const uint8_t *buffer)
{
    (void)self;
    uint64_t owner;
    int status = kernel_self(&owner);
    return status != 0 ? status : mmc_write(owner, buffer, first, count);
}

int mmc_block_device(block_device *device)
{
    if (mmc_state.hw_partition == MMC_NONE) {
        LOG_ERROR(&mmc_log, "unconfigured access to the mmc device\n");
        return 1;
    }
    device->self = &mmc_state;
    device->sector_size = mmc_state.sector_size;
    device->sectors = mmc_state.sectors;
    device->read = mmc_device_read;
    device->write = mmc_device_write;
    return 0;
}
