/* ose_pub_key: the public-key family (family byte 4) of cryptosvc, elliptic-curve keys only:
 * operation contexts (kind AM_CTX_KIND_PKEY, context handles) and keys (kind AM_CTX_KIND_KEY, key
 * handles) created, used and freed by command; signing over a digest context of the digest
 * family; key encodings (their parts: ose_pkey_der), comparisons and checks; the commands that
 * keep keys under a label (the table and records: ose_pkey_pers_keys). Private keys come in
 * (PKCS#8) and go to storage, but never back to the client.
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

/* The family handler: 0, else the status written in the error response (OSE_E_INVALID or
 * OSE_E_FAILED, ose_result.h). */
int ose_pkey_process_command(const uint8_t *cmd, uint8_t *resp, size_t area_size);

int ose_pkey_get_algo_nid(int32_t *nid, uint8_t algo);
int ose_pkey_get_and_check_ctx(const uint8_t *cmd, size_t index, EVP_PKEY_CTX **ctx);
int ose_pkey_get_and_check_pkey_st(const uint8_t *cmd, size_t index, EVP_PKEY **key);

#ifdef __cplusplus
}
#endif
#endif
