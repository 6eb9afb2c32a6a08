/* am_ssto: the asset store. It keeps the bytes of cryptosvc's persistent objects in five files of
 * securestore: 16 the CTRL record (geometry and transaction state), 17 the handles table (16 bytes
 * per entry, the entry's position is the object's 16-bit index), 18 to 20 data slots of 8192
 * bytes tiled by free and allocated blocks. Saving and releasing a block, and the compaction at
 * start, are transactions: each file they change is backed up (securestore's slot 1) at its first
 * write and listed in the CTRL record, whose single write is the commit; the next start restores
 * the listed files of a transaction that did not commit, so every change is all or nothing. An
 * operation whose own undo failed (securestore gone) leaves that undo to the next operation on a
 * block, which does it first and fails while it cannot. Updating a block in place is one file
 * write, whole or not at all.
 * Single thread; the storage operations' internal buffer is the working copy of one data slot and
 * holds nothing between calls. Results (ose_result.h): 0, OSE_E_NOT_FOUND, OSE_E_NO_MEMORY,
 * OSE_E_INVALID, OSE_E_FAILED, each failure logged where found. */
#ifndef AM_SSTO_H
#define AM_SSTO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AM_SSTO_CTRL_SLOT 16
#define AM_SSTO_CTRL_SIZE 44
#define AM_SSTO_HANDLE_ENTRY_SIZE 16
#define AM_SSTO_SLOT_MAX 8192 /* the largest handles table or data slot the store takes */
#define AM_SSTO_MARKER_SIZE 16
#define AM_SSTO_NO_INDEX 0xFFFF
#define AM_SSTO_RBK_MAX 4

extern const uint8_t am_ssto_marker[AM_SSTO_MARKER_SIZE]; /* "*** AM SSTO ***" and a NUL */

enum am_ssto_handle_type { AM_SSTO_UNUSED_HANDLE = 0, AM_SSTO_FREE_BLOCK = 1, AM_SSTO_ALLOCATED_BLOCK = 2 };

/* The four operations on securestore's files the store is built on. read: *buffer none gives the
 * operations' own internal buffer of AM_SSTO_SLOT_MAX bytes (which *buffer then names); a given
 * buffer takes at most *size bytes, a longer file failing. OSE_E_NOT_FOUND (2, securestore's
 * status): never written. backup copies the
 * file's contents aside, restore puts that copy back. All are given whole files. */
typedef struct am_ssto_ops {
    int (*read)(uint16_t slot, uint8_t **buffer, size_t *size);
    int (*write)(uint16_t slot, const uint8_t *data, size_t size);
    int (*backup)(uint16_t slot);
    int (*restore)(uint16_t slot);
} am_ssto_ops;

/* Called at initialisation for every stored object: its 8-byte asset handle, index, size. */
typedef int (*am_ssto_register_cb)(const uint8_t **handle, const uint16_t *index, uint32_t size);

/* Once per run: reads (or formats) the store, undoes an unfinished transaction, registers every
 * object and compacts the data slots. A second call after success gives 0 at once. */
int am_ssto_init(am_ssto_register_cb register_cb, const am_ssto_ops *ops);

/* Whether the medium still holds the store that was set up: 0 when its CTRL record is the one
 * in memory (or nothing was set up yet), OSE_E_NOT_FOUND when it is gone or another (securestore
 * was formatted from the normal world: every object went with it), OSE_E_FAILED when it cannot be
 * read (the store is left as it is). */
int am_ssto_check_medium(void);

/* Forgets the store that was set up, so that the next am_ssto_init sets it up from the medium. */
void am_ssto_reset(void);

/* A new object of size bytes under the 8-byte asset handle; *index names it. */
int am_ssto_save_block(uint16_t *index, const uint8_t *data, size_t size, const uint8_t *handle);

/* size bytes at offset of an object, rewritten in one file write. */
int am_ssto_update_block(uint16_t index, const uint8_t *data, size_t size, size_t offset);

/* *size bytes (0: to the block's end) from offset into buffer; *size is then the count. */
int am_ssto_read_block(uint16_t index, uint8_t *buffer, size_t *size, size_t offset);

int am_ssto_release_block(uint16_t index);

/* 0 when index names an allocated block of an initialised store, else OSE_E_INVALID or
 * OSE_E_FAILED. */
int am_ssto_check_init_and_handle(uint16_t index);

/* Transactions of the store's own operations (no nesting); the reference is always 0. */
int am_ssto_transaction_start(uint32_t *reference);
int am_ssto_transaction_commit(uint32_t reference);
int am_ssto_transaction_abort(uint32_t reference);
int am_ssto_push_slot_via_transaction(uint16_t slot, const uint8_t *data, size_t size);
int am_ssto_is_present_in_rbk(uint16_t slot);

#ifdef __cplusplus
}
#endif
#endif
