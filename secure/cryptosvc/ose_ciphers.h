/* ose_ciphers: the cipher family (family byte 2) of cryptosvc: AES contexts created, keyed,
 * fed, finalised, controlled and freed by command, each under a context handle of kind
 * AM_CTX_KIND_CIPHER, and the persistent AES keys that controls 48 and 49 keep in the asset
 * store through the registry (am_ctx_set_store), named by 16-byte references. */
#ifndef OSE_CIPHERS_H
#define OSE_CIPHERS_H

#include <openssl/evp.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum ose_ciph_op {
    OSE_CIPH_INIT = 1,
    OSE_CIPH_CLEANUP = 5,
    OSE_CIPH_DO_CIPHER = 6,
    OSE_CIPH_SET_ASN1_PARAMS = 7,
    OSE_CIPH_GET_ASN1_PARAMS = 8,
    OSE_CIPH_CTRL = 9,
};

/* Command byte 2: the data of a do-cipher is additional authenticated data. */
#define OSE_CIPH_FLAG_AAD 0x01

/* The family's own control types beside OpenSSL's EVP_CTRL_ numbers. */
#define OSE_CIPH_CTRL_GENERATE_PERSISTENT_KEY 48
#define OSE_CIPH_CTRL_DELETE_PERSISTENT_KEY 49

/* Persistent key reference: handle (8), marker (4, little-endian), CRC-32 of the first 12 (4). */
#define OSE_CIPH_PERSISTENT_REF_SIZE 16
#define OSE_CIPH_PERSISTENT_MARKER 0xBA5FA5EFu

/* Bounds of what a control allocates for the library to write: an AEAD tag is at most 16 bytes
 * and OpenSSL keeps at most 128 bytes of a GCM IV, so larger requests only cost memory. */
#define OSE_CIPH_TAG_MAX 16
#define OSE_CIPH_IV_GEN_MAX 128
/* Multi-block TLS encryption: the library splits the input over 4 or 8 records, each of which
 * grows by at most a header (5), an explicit IV (16), a SHA-1 MAC (20) and padding (16). The
 * input is bounded by eight records of TLS's largest fragment. */
#define OSE_CIPH_MB_RECORD_OVERHEAD (5 + 16 + 20 + 16)
#define OSE_CIPH_MB_LEN_MAX (8u * 16384u)

/* The family handler: 0, else the status written in the error response (OSE_E_INVALID or
 * OSE_E_FAILED, ose_result.h). */
int ose_ciph_process_command(const uint8_t *cmd, uint8_t *resp, size_t area_size);

int ose_ciph_get_algo_desc(const EVP_CIPHER **cipher, uint8_t algo);
int ose_ciph_check_ctx_vs_cmd_id(const uint8_t *cmd, const EVP_CIPHER_CTX *cipher_ctx);

/* Operation 9: OpenSSL's cipher controls and the persistent-key controls. */
int ose_ciph_process_ctrl(const uint8_t *cmd, uint8_t *resp, size_t area_size);

/* 1 when the 16 bytes are a well-formed persistent key reference (marker and CRC), else 0. */
int ose_ciph_is_valid_persistent_asset(const uint8_t *ref);

#ifdef __cplusplus
}
#endif
#endif
