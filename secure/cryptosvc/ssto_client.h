/* ssto_client: cryptosvc's side of securestore ("ssto"). Each request lends securestore the
 * memory it reads or writes (a grant revoked after the answer), sends one 64-byte message by
 * send-receive and gives securestore's status. securestore's endpoint is looked up at the first
 * request and kept, a failed lookup too; when a request finds securestore's process gone, its name
 * is looked up again and the request sent once more (securestore may have been started again).
 * Buffers travel as 32-bit addresses: they must lie below
 * 4 GiB (static data of a secure program). Writes no log. Single thread.
 * Results: 0, a kernel error, SSTO_CLIENT_NO_STORE (19, no securestore), OSE_E_INVALID (22, bad
 * arguments, ose_result.h), SSTO_CLIENT_OVERFLOW (75, a size that does not fit), or securestore's
 * status (2: the file has never been written). */
#ifndef SSTO_CLIENT_H
#define SSTO_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SSTO_CLIENT_BUFFER_SIZE 8192
#define SSTO_CLIENT_WRITE_LIMIT 65536 /* a write of this size or more is 75 */
#define SSTO_CLIENT_NO_STORE 19
#define SSTO_CLIENT_GONE 3 /* the kernel's answer for an endpoint whose process has ended */
#define SSTO_CLIENT_OVERFLOW 75
#define SSTO_CLIENT_BACKUP_SLOT 1 /* the file's slot that save and restore copy to and from */

/* securestore's request types. */
enum ssto_command {
    SSTO_INFO = 1,
    SSTO_READ = 2,
    SSTO_WRITE = 3,
    SSTO_SAVE_SLOT = 4,
    SSTO_RESTORE_SLOT = 5,
    SSTO_FORMAT = 8,
};

/* The information on a file into the internal buffer: *buffer names it, *size the answer's. */
int ssto_client_info(uint16_t file, uint8_t **buffer, size_t *size);

/* A file's contents. *buffer given: into it, *size its room (non-zero); none: into the internal
 * buffer, which *buffer then names (valid until the next request that uses it). On 0, *size is
 * the stored length; a file longer than the room gives 75 and leaves both outs alone. */
int ssto_client_read(uint16_t file, uint8_t **buffer, size_t *size);

/* Replaces the file's contents as a whole (old or new after an interruption). */
int ssto_client_write(uint16_t file, const uint8_t *data, size_t size);

/* Copies the file's current contents to its slot slot, and back. */
int ssto_client_save_slot(uint16_t file, uint8_t slot);
int ssto_client_restore_slot(uint16_t file, uint8_t slot);

/* Formats the store with this upload password (sent without a terminator). */
int ssto_client_format(const uint8_t *password, size_t length);

#ifdef __cplusplus
}
#endif
#endif
