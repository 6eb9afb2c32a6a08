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
 * set-up is (or already was) in place, else 200; failures are logged. */
int openssl_init(void);

/* length: min_len rounded up to a multiple of 4, filled from the monitor; 0 on failure (and
 * *buffer none). The buffer goes back through cleanup_entropy_callback. */
size_t get_entropy_callback(uint8_t **buffer, int entropy, size_t min_len, size_t max_len,
                            int prediction_resistance);
void cleanup_entropy_callback(uint8_t *buffer, size_t length);

/* The digest a digest context was initialised with (renamed in OpenSSL 3). */
const EVP_MD *setup_md_ctx_md(const EVP_MD_CTX *md_ctx);

/* The cipher a cipher context was initialised with, or none (renamed in OpenSSL 3). */
const EVP_CIPHER *setup_cipher_ctx_cipher(const EVP_CIPHER_CTX *cipher_ctx);

#ifdef __cplusplus
}
#endif
#endif
