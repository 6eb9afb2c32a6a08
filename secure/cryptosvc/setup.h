/* setup: the one unit that knows which OpenSSL it builds against.
 *
 * OpenSSL 1.1.1 let a program replace the entropy callbacks of its master DRBG; OpenSSL 3 has no
 * RAND_DRBG. Its DRBGs instead draw their seed from a parent "seed source" algorithm, and the
 * library lets a program name which one (RAND_set_seed_source_type) before the first DRBG is
 * made. So openssl_init registers a built-in provider, "ose-seed", whose only algorithm is the
 * seed source "OSE-SEED"; its get_seed and clear_seed are get_entropy_callback and
 * cleanup_entropy_callback, which take the secure monitor's true random words (rng_source 3).
 * The primary DRBG then seeds and reseeds only from the monitor: when the monitor fails, the
 * DRBG fails, with no silent fall-back to another source. The default provider is loaded
 * beside it for every algorithm. Single thread, as the service. */
#ifndef SETUP_H
#define SETUP_H

#include <openssl/evp.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SETUP_PROVIDER_NAME "ose-seed"
#define SETUP_SEED_SOURCE_NAME "OSE-SEED"

/* Installs the seed source once; must run before anything draws random bytes. 0 when the
 * set-up is (or already was) in place, else OSE_E_FAILED; failures are logged. */
int openssl_init(void);

/* Makes OpenSSL wipe every block it gives back (freed, or left behind by a realloc): its decoders
 * and encoders pass a private key through buffers of their own that they free as they are, and a
 * key's scalar would stay in the heap after the key is freed. The library takes an allocator only
 * before its first allocation: the program's first step. 0, or OSE_E_FAILED (logged) when the
 * library has allocated already. */
int setup_wiping_allocator(void);

/* Wipes the whole of a block that malloc gave (its usable size), before it goes back; accepts
 * none. */
void setup_wipe_block(void *block);

/* length: min_len rounded up to a multiple of 4, filled from the monitor; 0 on failure (and
 * *buffer none). The buffer goes back through cleanup_entropy_callback. */
size_t get_entropy_callback(uint8_t **buffer, int entropy, size_t min_len, size_t max_len,
                            int prediction_resistance);
void cleanup_entropy_callback(uint8_t *buffer, size_t length);

/* The digest a digest context was initialised with (renamed in OpenSSL 3). */
const EVP_MD *setup_md_ctx_md(const EVP_MD_CTX *md_ctx);

/* The cipher a cipher context was initialised with, or none (renamed in OpenSSL 3). */
const EVP_CIPHER *setup_cipher_ctx_cipher(const EVP_CIPHER_CTX *cipher_ctx);

/* Public-key operations that OpenSSL 3 names or runs differently.
 *
 * A digest context bound to a key context cannot be finalised for signing under OpenSSL 3, so
 * signing over a digest context is done in two steps: the digest context is a plain one of the
 * key's default digest, and its final step digests a copy (the context can still be read again)
 * and signs or verifies that digest with the key context, which must be initialised for it.
 * Results as EVP_DigestSignFinal and EVP_DigestVerifyFinal. */
int setup_pkey_digest_init(EVP_MD_CTX *md_ctx, EVP_PKEY *key);
int setup_pkey_digest_sign(EVP_PKEY_CTX *ctx, EVP_MD_CTX *md_ctx, uint8_t *sig, size_t *sig_length);
int setup_pkey_digest_verify(EVP_PKEY_CTX *ctx, EVP_MD_CTX *md_ctx, const uint8_t *sig, size_t sig_length);

/* EVP_PKEY_CTX_ctrl as the elliptic-curve method of OpenSSL 1.1.1 answered it: the digest-init
 * control, which OpenSSL 3 no longer translates, gives 1 once an operation is set (-1 before). */
int setup_pkey_ctx_ctrl(EVP_PKEY_CTX *ctx, int key_type, int operation, int command, int p1, void *p2);

/* Provider keys hold no EC_KEY: the parameters are coded with the key-parameter calls and the
 * public point set through the encoded-public-key call. i2d semantics; set: 1 on success. */
int setup_pkey_i2d_params(const EVP_PKEY *key, uint8_t **out);
EVP_PKEY *setup_pkey_d2i_params(int key_type, EVP_PKEY **key, const uint8_t **in, long length);
int setup_pkey_set_public(EVP_PKEY *key, const uint8_t *point, size_t length);

/* Non-zero when a key type is implemented (OpenSSL 3: by a key manager of a loaded provider). */
int setup_pkey_type_available(int nid);

/* 1 equal, 0 different, negative not comparable (renamed in OpenSSL 3). */
int setup_pkey_eq(const EVP_PKEY *a, const EVP_PKEY *b);
int setup_pkey_parameters_eq(const EVP_PKEY *a, const EVP_PKEY *b);

#ifdef __cplusplus
}
#endif
#endif
