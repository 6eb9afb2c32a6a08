/* mmc_protocol: the messages of the outside "mmc" service, the eMMC's driver in the secure world.
 * What its clients send (securestore's mmc_client) fixes them; whatever takes the service's place
 * answers them (on this machine platform/secure's securemmc). One send-receive of a 64-byte
 * message a request; words not named are 0; word n is the little-endian word at byte n (64-bit
 * where said). The answer is the same message with the status at word 20: 0, or the service's
 * error number, whose values are the service's.
 *
 *   type            request words                               answer words
 *   1 power on      20 device                                   20 status
 *   2 power off     20 device                                   20 status
 *   3 select        20 hardware partition                       20 status, 36 sector size,
 *                                                               40 partition bytes (64-bit)
 *   4 read sectors  20 buffer address, 24 its owner (64-bit),   20 status
 *                   32 first sector of the hardware partition,
 *                   36 sector count, 40 0xFFFFFFFF (64-bit),
 *                   48 hardware partition
 *   5 write sectors as 4                                        20 status
 *
 * The buffer lies in its owner's memory, which has granted it to "mmc" beforehand. */
#ifndef SECURE_MMC_PROTOCOL_H
#define SECURE_MMC_PROTOCOL_H

#define MMC_SERVICE_NAME "mmc"

enum mmc_request {
    MMC_POWER_ON = 1,
    MMC_POWER_OFF = 2,
    MMC_SELECT = 3,
    MMC_READ = 4,
    MMC_WRITE = 5,
};

/* Word offsets. */
#define MMC_W_STATUS 20
#define MMC_W_DEVICE 20
#define MMC_W_PARTITION 20
#define MMC_W_SECTOR_SIZE 36
#define MMC_W_PART_BYTES 40
#define MMC_W_BUFFER 20
#define MMC_W_OWNER 24
#define MMC_W_FIRST 32
#define MMC_W_COUNT 36
#define MMC_W_LIMIT 40
#define MMC_W_HW 48

/* Hardware partitions: the user area (512-byte sectors) and the RPMB partition (256-byte frames). */
#define MMC_PART_USER 0
#define MMC_PART_RPMB 3
/* A device number with this bit is reached through a remote host, which serves only the user
 * area and the RPMB partition. */
#define MMC_DEVICE_REMOTE_HOST (1u << 31)

#endif
