/* mmc_client: securestore's way to the eMMC, the outside "mmc" service reached by message.
 * Sectors move between the device and a buffer of this process that "mmc" may read and write:
 * each transfer grants its buffer for its own duration, so no grant outlives the copy.
 * The selection (hardware partition, its sector size and count, a logical partition) is the
 * client's; a transfer counts sectors from the start of the selected partition. Single thread.
 * Results: 0, 1 nothing selected, 22 bad argument, 38 "mmc" not found, the kernel's error,
 * or the service's status. */
#ifndef MMC_CLIENT_H
#define MMC_CLIENT_H

#include "block_device.h"
#include "mmc_protocol.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MMC_HW_PARTITION_MAX 7

int mmc_open(uint32_t device);
int mmc_close(void);
/* Logical partition 0 is the whole hardware partition; 1 and on are the partitions of its table
 * (512-byte sectors only): GPT entries 1 to 128, or the MBR's primary entries 1 to 4 followed by
 * the logical partitions of the extended boot records, 16 in all. A transfer then counts sectors
 * from the partition's start and stays inside it. The table is read on first use and kept while
 * the hardware partition stays selected. */
int mmc_select(int hw_partition, int logical_partition, uint32_t *sector_size, uint64_t *sectors);
int mmc_read(uint64_t owner, uint8_t *buffer, uint64_t first, uint32_t count);
int mmc_write(uint64_t owner, const uint8_t *buffer, uint64_t first, uint32_t count);

/* The selected hardware partition as a block device (sector size and count filled in). */
int mmc_block_device(block_device *device);

#ifdef __cplusplus
}
#endif
#endif
