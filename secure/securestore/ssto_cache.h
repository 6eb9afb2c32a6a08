/* ssto_cache: securestore's metadata (window sectors 16 to 65: header, password sector, file and
 * handle tables) kept in memory and written through to the medium, and the one-cluster staging
 * buffer behind it. A sector is read from the medium once and then served from memory; a write
 * marks its sectors valid only when it reached the medium, so after a failed write the next read
 * reloads what the medium holds. Offsets count from the start of sector 16. Single thread.
 * Results: 0, 2 empty handle entry, 22 outside the tables, or the medium's error. */
#ifndef SSTO_CACHE_H
#define SSTO_CACHE_H

#include "ssto_media.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SSTO_CACHE_SIZE ((SSTO_METADATA_SECTORS + SSTO_CLUSTER_SECTORS) * SSTO_SECTOR_SIZE)
#define SSTO_HEADER_OFFSET 0u

typedef struct ssto_cache {
    const ssto_media *media;
    uint8_t memory[SSTO_CACHE_SIZE]; /* the metadata image, then the staging cluster */
    uint8_t valid[SSTO_METADATA_SECTORS];
} ssto_cache;

/* The program grants memory to the "mmc" service before the first transfer. */
void ssto_cache_init(ssto_cache *cache, const ssto_media *media);
void ssto_cache_invalidate(ssto_cache *cache);
uint8_t *ssto_cache_staging(ssto_cache *cache);

int ssto_cache_read_through(ssto_cache *cache, size_t offset, size_t length);
int ssto_cache_write_through(ssto_cache *cache, size_t offset, size_t length);

int ssto_cache_header_get(ssto_cache *cache, ssto_header *header);
int ssto_cache_header_put(ssto_cache *cache, const ssto_header *header);
/* file below the header's file count. */
int ssto_cache_file_entry_get(ssto_cache *cache, uint32_t file, uint16_t slots[3]);
int ssto_cache_file_entry_put(ssto_cache *cache, uint32_t file, const uint16_t slots[3]);
/* handle below the handle capacity; 0xFFFF (an empty slot) gives 2. */
int ssto_cache_handle_entry_get(ssto_cache *cache, uint32_t handle, uint16_t *first_cluster,
                                uint16_t *cluster_count);
int ssto_cache_handle_entry_put(ssto_cache *cache, uint32_t handle, uint16_t first_cluster,
                                uint16_t cluster_count);

#ifdef __cplusplus
}
#endif
#endif
