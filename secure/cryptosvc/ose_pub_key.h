/* ose_pub_key: the public-key family (family byte 4) of cryptosvc, elliptic-curve keys only:
 * operation contexts (kind AM_CTX_KIND_PKEY, context handles) and keys (kind AM_CTX_KIND_KEY, key
 * handles) created, used and freed by command; signing over a digest context of the digest
 * family; key encodings, comparisons and checks; keys stored under a label, at most 32. Private
 * keys come in (PKCS#8) and go to storage, but never back to the client.
 * Every failure inside an operation reaches the client as status OSE_E_FAILED. */
#ifndef OSE_PUB_KEY_H
#define OSE_PUB_KEY_H

#include <openssl/evp.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum ose_pkey_op {
    OSE_PKEY_INIT = 1,
    OSE_PKEY_COPY = 4,
    OSE_PKEY_CLEANUP = 5,
    OSE_PKEY_CTRL = 9,
    OSE_PKEY_PARAMGEN_INIT = 12,
    OSE_PKEY_PARAMGEN = 13,
    OSE_PKEY_KEYGEN_INIT = 14,
    OSE_PKEY_KEYGEN = 15,
    OSE_PKEY_SIGN_INIT = 16,
    OSE_PKEY_SIGN = 17,
    OSE_PKEY_VERIFY_INIT = 18,
    OSE_PKEY_VERIFY = 19,
    OSE_PKEY_SIGNCTX_INIT = 20,
    OSE_PKEY_SIGNCTX = 21,
    OSE_PKEY_VERIFYCTX_INIT = 22,
    OSE_PKEY_VERIFYCTX = 23,
    OSE_PKEY_DERIVE_INIT = 24,
    OSE_PKEY_DERIVE = 25,
    OSE_PKEY_PUB_ENCODE = 33,
    OSE_PKEY_PUB_CMP = 34,
    OSE_PKEY_PRIV_DECODE = 36,
    OSE_PKEY_PRIV_ENCODE = 37,
    OSE_PKEY_SIZE = 39,
    OSE_PKEY_BITS = 40,
    OSE_PKEY_SECURITY_BITS = 41,
    OSE_PKEY_PARAM_MISSING = 44,
    OSE_PKEY_PARAM_COPY = 45,
    OSE_PKEY_PARAM_CMP = 46,
    OSE_PKEY_FREE = 49,
    OSE_PKEY_CHECK = 56,
    OSE_PKEY_PUB_CHECK = 57,
    OSE_PKEY_PARAM_CHECK = 58,
    OSE_PKEY_IMPORT_PUB_KEY = 59,
    OSE_PKEY_EXPORT_PUB_KEY = 60,
    OSE_PKEY_PERS_STORE_KEY = 61,
    OSE_PKEY_LOAD_PERS_KEY = 62,
    OSE_PKEY_DELETE_PERS_KEY = 63,
};

/* The parts a key is encoded in: the public point (SEC 1 octets), the DER ECParameters, the
 * DER ECPrivateKey. */
enum ose_pkey_part { OSE_PKEY_PART_PUBLIC = 0, OSE_PKEY_PART_PARAMS = 1, OSE_PKEY_PART_PRIVATE = 2 };

/* The family handler: 0, else the status written in the error response (OSE_E_INVALID or
 * OSE_E_FAILED, ose_result.h). */
int ose_pkey_process_command(const uint8_t *cmd, uint8_t *resp, size_t area_size);

int ose_pkey_get_algo_nid(int32_t *nid, uint8_t algo);
int ose_pkey_get_and_check_ctx(const uint8_t *cmd, size_t index, EVP_PKEY_CTX **ctx);
int ose_pkey_get_and_check_pkey_st(const uint8_t *cmd, size_t index, EVP_PKEY **key);

/* One part into a new buffer (the caller wipes and frees it): 0; OSE_E_NOT_FOUND when the key has
 * no such part; OSE_E_NO_MEMORY, OSE_E_INVALID or OSE_E_FAILED. */
int ose_pkey_der_encode_key_part(EVP_PKEY *key, int part, uint8_t **buffer, size_t *length);
/* The parameters, then the public point, into a key: 0, OSE_E_INVALID or OSE_E_FAILED. */
int ose_pkey_der_decode_key_part(EVP_PKEY *key, int part, int key_type, const uint8_t *data, size_t length);

/* The fixed handle of the table of stored keys, and the magic every key record bears at its
 * offset: what another family needs to recognise these objects and leave them alone. */
extern const uint8_t ose_pkey_table_handle[8];
extern const uint8_t ose_pkey_record_magic[8];
#define OSE_PKEY_RECORD_MAGIC_AT 16

/* Keys stored under a label: the table of labels, set up by the family's first command (it
 * needs the asset store, so until the maintenance command every command fails with status 200). A
 * stored table that cannot be read (size, magic, CRC or count wrong) is replaced by an empty one
 * at set-up, with a log line: the labels are lost, but the family works again. Load gives a new
 * buffer the caller frees: 0, OSE_E_NOT_FOUND none stored, OSE_E_BAD_MESSAGE unreadable,
 * OSE_E_FAILED not retrieved. */
int ose_pkey_set_up_pers_keys_table(void);
int ose_pkey_load_pers_keys_table(uint8_t **table);

#ifdef __cplusplus
}
#endif
#endif
