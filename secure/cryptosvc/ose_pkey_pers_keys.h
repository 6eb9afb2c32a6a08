/* ose_pkey_pers_keys: the public-key family's keys kept across restarts under a text label, at
 * most 32. Two kinds of persistent objects of the asset store: one table that maps labels to
 * record handles (under the fixed handle "PKEY MAP"), and one record per stored key holding its
 * encoded parts (ose_pkey_der), under a random handle. Both are little-endian and closed by a
 * CRC-32; the table is read again from storage by every operation, no copy of it stays in memory.
 *
 * A store writes the record first and the table second, a delete removes the record first: a cut
 * between the two leaves a record no label names, or a label whose record is gone, which a delete
 * then removes. Failures are logged where they are found (module "OSE_PKEY"); the family's
 * operations (ose_pub_key) check the command's label and answer the client. */
#ifndef OSE_PKEY_PERS_KEYS_H
#define OSE_PKEY_PERS_KEYS_H

#include <openssl/evp.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OSE_PKEY_PERS_MAX 32
/* A label's room in the table: at most 31 characters and the zero that ends them. */
#define OSE_PKEY_LABEL_SIZE 32

/* The fixed handle of the table of stored keys, and the magic every key record bears at its
 * offset: what another family needs to recognise these objects and leave them alone. */
extern const uint8_t ose_pkey_table_handle[8];
extern const uint8_t ose_pkey_record_magic[8];
#define OSE_PKEY_RECORD_MAGIC_AT 16

/* The table of labels, set up by the family's first command (it needs the asset store, so until
 * the maintenance command every command fails with status 200). A stored table that cannot be
 * read (size, magic, CRC or count wrong) is replaced by an empty one at set-up, with a log line:
 * the labels are lost, but the family works again. Set-up: 0, OSE_E_NO_MEMORY or OSE_E_FAILED.
 * Load gives a new buffer the caller frees: 0, OSE_E_NOT_FOUND none stored, OSE_E_BAD_MESSAGE
 * unreadable, OSE_E_FAILED not retrieved. */
int ose_pkey_set_up_pers_keys_table(void);
int ose_pkey_load_pers_keys_table(uint8_t **table);

/* A label (at most 31 characters, checked by the caller) and its key. Store keeps a copy of the
 * key: 0; OSE_E_INVALID when the label is present; OSE_E_FAILED otherwise. Load gives a new key
 * the caller frees: 0; OSE_E_NOT_FOUND when the label is absent; OSE_E_FAILED otherwise. Delete:
 * 0; OSE_E_INVALID when the label is absent; OSE_E_FAILED otherwise. */
int ose_pkey_pers_keys_store_key(EVP_PKEY *key, const char *label);
int ose_pkey_pers_keys_load_key(EVP_PKEY **key, const char *label);
int ose_pkey_pers_keys_delete_key(const char *label);

#ifdef __cplusplus
}
#endif
#endif
