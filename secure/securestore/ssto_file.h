/* ssto_file: securestore's files: an index into the file table with three slots, each naming a
 * block or empty. Slot 0 is the contents, slots 1 and 2 other versions. A write never touches
 * the file's current block: new contents go to new clusters and one entry write switches the
 * slot, so an interruption leaves the previous contents in force (and an allocated handle
 * without references, which the next load frees). The store is loaded on first use and
 * formatted on request; the device keys and the upload password are the caller's.
 * Results: 0, 2 empty slot, 9 bad block, 12, 22, 33 not formatted or interrupted format. */
#ifndef SSTO_FILE_H
#define SSTO_FILE_H

#include "ssto_alloc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SSTO_SLOT_COUNT 3
#define SSTO_SLOT_INFO_SIZE 80
#define SSTO_FILE_INFO_SIZE (SSTO_SLOT_COUNT * SSTO_SLOT_INFO_SIZE)
#define SSTO_OPERATION_FORMAT 2

typedef struct ssto_store {
    ssto_media *media;
    ssto_cache *cache;
    ssto_alloc *alloc;
    int loaded;
} ssto_store;

int ssto_file_load(ssto_store *store);
int ssto_file_format(ssto_store *store);
/* Three 80-byte records: 1 and bytes 1 to 79 of the block's decrypted first sector, or zeros. */
int ssto_file_read_info(ssto_store *store, uint32_t file, uint8_t info[SSTO_FILE_INFO_SIZE]);
/* Slot 0's block, verified, into block (room for the whole block); data at SSTO_BLOCK_DATA. */
int ssto_file_read(ssto_store *store, uint32_t file, uint8_t *block, size_t block_size, size_t *data_length);
/* block: whole clusters, the data at SSTO_BLOCK_DATA; slot byte 1 or 2 names that slot, any
 * other slot 0. */
int ssto_file_write(ssto_store *store, uint8_t *block, size_t block_size, uint32_t file, uint8_t slot_byte,
                    size_t data_length, uint64_t clock);
int ssto_file_update(ssto_store *store, uint32_t file, unsigned from, unsigned to);
/* Every file's slot from to slot to, resumable: the header says it is under way until done. */
int ssto_file_copy_all(ssto_store *store, unsigned from, unsigned to);

#ifdef __cplusplus
}
#endif
#endif
