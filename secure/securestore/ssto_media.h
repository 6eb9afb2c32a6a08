/* ssto_media: securestore's layout on its medium, in the storage profile of the build
 * (ssto_profile.h): the window, the metadata header, the file and handle table entries, the
 * encrypted and signed blocks of data clusters, the token sector and the password sector.
 *
 * A block is read whole and its MAC checked before anything of it is decrypted or used: no field
 * of an unverified block (its length above all) reaches the caller, and a block that fails after
 * decryption fails with one message, whatever the cause. Results: 0, 9 bad signature or
 * contents, 12 no room, 22 bad argument, or the device's error. */
#ifndef SSTO_MEDIA_H
#define SSTO_MEDIA_H

#include "block_device.h"
#include "ssto_crypto.h"
#include "ssto_profile.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ssto_header {
    uint32_t magic;
    uint16_t total_clusters;
    uint16_t handle_capacity;
    uint16_t file_count;
    uint16_t free_clusters;
    uint16_t highest_handle;
    uint16_t free_handles;
    uint8_t operation;
} ssto_header;

typedef struct ssto_media {
    block_device *device;
    ssto_keys *keys;
    uint64_t window_first;   /* partition sector of window sector 0 */
    uint64_t window_sectors;
} ssto_media;

/* Checks the device against the profile (sector size, room for the window) and sets the window. */
int ssto_media_configure(ssto_media *media, block_device *device, ssto_keys *keys);
uint32_t ssto_media_total_clusters(const ssto_media *media);
/* Window sectors; 22 for a range outside the window. */
int ssto_media_read(const ssto_media *media, uint64_t first, uint32_t count, uint8_t *buffer);
int ssto_media_write(const ssto_media *media, uint64_t first, uint32_t count, const uint8_t *buffer);

/* The header sector's image (SSTO_SECTOR_SIZE bytes) and back. */
void ssto_media_header_encode(const ssto_header *header, uint8_t *sector);
void ssto_media_header_decode(const uint8_t *sector, ssto_header *header);
/* A formatted header for this medium: every cluster and handle free. */
void ssto_media_header_formatted(const ssto_media *media, ssto_header *header);

/* Entries within the metadata image (window sectors 16 to 65 back to back). */
#define SSTO_METADATA_SIZE (SSTO_METADATA_SECTORS * SSTO_SECTOR_SIZE)
size_t ssto_media_file_entry_offset(uint32_t file);
size_t ssto_media_handle_entry_offset(uint32_t handle);
void ssto_media_file_entry_get(const uint8_t *metadata, uint32_t file, uint16_t slots[3]);
void ssto_media_file_entry_put(uint8_t *metadata, uint32_t file, const uint16_t slots[3]);
void ssto_media_handle_entry_get(const uint8_t *metadata, uint32_t handle, uint16_t *first_cluster,
                                 uint16_t *cluster_count);
void ssto_media_handle_entry_put(uint8_t *metadata, uint32_t handle, uint16_t first_cluster,
                                 uint16_t cluster_count);

/* The first window sector of a cluster, and a block's IV. */
uint32_t ssto_media_cluster_sector(uint32_t cluster);

/* block holds the data at SSTO_BLOCK_DATA and has room for the whole block (block_size >=
 * cluster_count clusters); it is encrypted and signed in place and written. */
int ssto_media_block_write(const ssto_media *media, uint32_t first_cluster, uint32_t cluster_count,
                           uint8_t *block, size_t block_size, size_t data_length, uint64_t clock);
/* Reads the whole block into block (block_size >= its size), checks its MAC, decrypts it, and
 * gives the data length (the data at SSTO_BLOCK_DATA). */
int ssto_media_block_read(const ssto_media *media, uint32_t first_cluster, uint32_t cluster_count,
                          uint8_t *block, size_t block_size, size_t *data_length);

/* The first sector of a block, bytes 32 on decrypted, its MAC not checked: what the slot
 * information shows of a block (it does not use any of it). */
int ssto_media_block_header_read(const ssto_media *media, uint32_t first_cluster, uint32_t cluster_count,
                                 uint8_t sector[SSTO_SECTOR_SIZE]);

/* The token sector: sector holds SSTO_SECTOR_SIZE bytes, the token at SSTO_BLOCK_DATA. */
int ssto_media_token_write(const ssto_media *media, uint8_t *sector, size_t data_length, uint64_t clock);
int ssto_media_token_read(const ssto_media *media, uint8_t *sector, size_t *data_length);

/* The password sector (encrypted, not signed). password of SSTO_PASSWORD_MAX bytes on read. */
int ssto_media_password_write(const ssto_media *media, const uint8_t *password, size_t length);
int ssto_media_password_read(const ssto_media *media, uint8_t *password, size_t *length);

#ifdef __cplusplus
}
#endif
#endif
