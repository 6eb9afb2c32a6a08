/* ose_pkey_der: the three parts an elliptic-curve key is encoded in, each on its own: what the
 * public-key family exports and imports, and what a stored key's record holds. Nothing here
 * registers or answers anything; a failure is logged where it is found (module "OSE_PKEY"). */
#ifndef OSE_PKEY_DER_H
#define OSE_PKEY_DER_H

#include <openssl/evp.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The parts a key is encoded in: the public point (SEC 1 octets), the DER ECParameters, the
 * DER ECPrivateKey. */
enum ose_pkey_part { OSE_PKEY_PART_PUBLIC = 0, OSE_PKEY_PART_PARAMS = 1, OSE_PKEY_PART_PRIVATE = 2 };

/* One part into a new buffer (the caller wipes and frees it): 0; OSE_E_NOT_FOUND when the key has
 * no such part; OSE_E_NO_MEMORY, OSE_E_INVALID or OSE_E_FAILED. */
int ose_pkey_der_encode_key_part(EVP_PKEY *key, int part, uint8_t **buffer, size_t *length);
/* The parameters, then the public point, into a key: 0, OSE_E_INVALID or OSE_E_FAILED. */
int ose_pkey_der_decode_key_part(EVP_PKEY *key, int part, int key_type, const uint8_t *data, size_t length);

#ifdef __cplusplus
}
#endif
#endif
