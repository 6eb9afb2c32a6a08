/*
 * Feeds the secure monitor's random words to OpenSSL and adapts a few library calls for the rest
 * of the service. openssl_init registers setup_provider_init; loading that provider gives the
 * library setup_query, which offers setup_rands, whose dispatch table leads to the setup_seed
 * functions. A DRBG in need of seed material reaches setup_seed_get_seed, which draws from
 * rng_source_get, and returns the buffer through setup_seed_clear_seed. setup_wiping_allocator has
 * to run before openssl_init, because the latter makes the library allocate.
 */
#include "setup.h"

#include "log.h"
#include "ose_result.h"
#include "rng_source.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

static const log_module setup_log = {"lib:ossl_addons", 5, 0, 0xFFFFFFFF};

/* The monitor's words are taken as full entropy; the primary DRBG asks for 256 bits. */
#define SETUP_SEED_STRENGTH 256
/* Reported to the library as the longest single generate request; EVP_RAND_generate cuts longer
   ones into pieces, so 10000 bytes reach setup_seed_generate as 4096, 4096 and 1808. */
#define SETUP_SEED_MAX_REQUEST 4096

/* Set only at the end of openssl_init, so after a failure a later call runs the steps again; the
   two handles below keep a provider that did load from being loaded twice. */
static int setup_done;
/* Loaded for the program's life, never unloaded. */
static OSSL_PROVIDER *setup_seed_provider;
static OSSL_PROVIDER *setup_default_provider;

size_t get_entropy_callback(uint8_t **buffer, int entropy, size_t min_len, size_t max_len,
                            int prediction_resistance)
{
    (void)entropy;
    (void)max_len;
    (void)prediction_resistance;
    *buffer = NULL;
    /* Keeps the rounding below within 32 bits: the largest length let through is 4294967292, and
       adding 3 gives exactly UINT32_MAX. */
    if (min_len > UINT32_MAX - 3) {
        LOG_ERROR(&setup_log, "%s invalid min_len parameter: %zu", __func__, min_len);
        return 0;
    }
    /* Rounds up to whole 4-byte words: 45 becomes 48, and 48 stays 48. */
    size_t length = (min_len + 3) & ~(size_t)3;
    /* A length of 0 still gets a 4-byte block. The clearing frees here and in
       cleanup_entropy_callback repeat the same expression, so the size they are given matches the
       allocation; change all of them together. */
    uint8_t *bytes = OPENSSL_secure_zalloc(length ? length : 4);
    if (bytes == NULL) {
        LOG_ERROR(&setup_log, "%s failed to alloc aligned buf", __func__);
        return 0;
    }
    int status = rng_source_get(RNG_SOURCE_MONITOR, bytes, length);
    if (status != 0) {
        LOG_ERROR(&setup_log, "%s: failure (%d).", __func__, status);
        OPENSSL_secure_clear_free(bytes, length ? length : 4);
        return 0;
    }
    *buffer = bytes;
    return length;
}

void cleanup_entropy_callback(uint8_t *buffer, size_t length)
{
    /* length must be the value get_entropy_callback returned, since it tells the free how many
       bytes to clear. */
    if (buffer)
        OPENSSL_secure_clear_free(buffer, length ? length : 4);
}

/* The seed source: no state beyond whether it was instantiated. */
typedef struct setup_seed {
    /* Read only by setup_seed_get_params, to answer the library's question about the state;
       generating and get_seed do not consult it. */
    int state;
} setup_seed;

static void *setup_seed_new(void *provider, void *parent, const OSSL_DISPATCH *parent_calls)
{
    (void)provider;
    (void)parent_calls;
    if (parent != NULL)
        return NULL; /* a seed source is the root of the tree */
    setup_seed *seed = OPENSSL_zalloc(sizeof *seed);
    if (seed)
        seed->state = EVP_RAND_STATE_UNINITIALISED;
    return seed;
}

static void setup_seed_free(void *seed)
{
    OPENSSL_free(seed);
}

/* Nothing is drawn or stored here: each later request goes to the monitor itself, so strength,
   personalisation and parameters have nothing to act on. */
static int setup_seed_instantiate(void *seed, unsigned int strength, int prediction_resistance,
                                  const unsigned char *personal, size_t personal_length,
                                  const OSSL_PARAM params[])
{
    (void)strength;
    (void)prediction_resistance;
    (void)personal;
    (void)personal_length;
    (void)params;
    ((setup_seed *)seed)->state = EVP_RAND_STATE_READY;
    return 1;
}

static int setup_seed_uninstantiate(void *seed)
{
    ((setup_seed *)seed)->state = EVP_RAND_STATE_UNINITIALISED;
    return 1;
}

static int setup_seed_generate(void *seed, unsigned char *out, size_t length, unsigned int strength,
                               int prediction_resistance, const unsigned char *adin, size_t adin_length)
{
    (void)seed;
    (void)strength;
    (void)prediction_resistance;
    (void)adin;
    (void)adin_length;
    /* The words go straight into the caller's buffer. After a failure it may be partly filled, so
       the 0 returned below is what tells the caller to discard it. */
    int status = rng_source_get(RNG_SOURCE_MONITOR, out, length);
    if (status != 0) {
        LOG_ERROR(&setup_log, "%s: failure (%d).", __func__, status);
        return 0;
    }
    return 1;
}

/* There is no internal state to refresh, so offered entropy is ignored and success reported. */
static int setup_seed_reseed(void *seed, int prediction_resistance, const unsigned char *entropy,
                             size_t entropy_length, const unsigned char *adin, size_t adin_length)
{
    (void)seed;
    (void)prediction_resistance;
    (void)entropy;
    (void)entropy_length;
    (void)adin;
    (void)adin_length;
    return 1;
}

/* The caller gets ownership of the buffer until it hands it to setup_seed_clear_seed; a return of
   0 means no seed. */
static size_t setup_seed_get_seed(void *seed, unsigned char **buffer, int entropy, size_t min_len,
                                  size_t max_len, int prediction_resistance,
                                  const unsigned char *adin, size_t adin_length)
{
    (void)seed;
    (void)adin;
    (void)adin_length;
    return get_entropy_callback(buffer, entropy, min_len, max_len, prediction_resistance);
}

static void setup_seed_clear_seed(void *seed, unsigned char *buffer, size_t length)
{
    (void)seed;
    cleanup_entropy_callback(buffer, length);
}

static int setup_seed_enable_locking(void *seed)
{
    (void)seed;
    return 1; /* the service has one thread */
}

/* The EVP layer takes the lock around its operations and gives up when this returns 0, so it has
   to report success although nothing is locked. */
static int setup_seed_lock(void *seed)
{
    (void)seed;
    return 1;
}

static void setup_seed_unlock(void *seed)
{
    (void)seed;
}

static const OSSL_PARAM *setup_seed_gettable(void *seed, void *provider)
{
    (void)seed;
    (void)provider;
    /* Static because the library uses the array after the return. It has to list the same names
       that setup_seed_get_params answers. */
    static const OSSL_PARAM gettable[] = {
        OSSL_PARAM_int(OSSL_RAND_PARAM_STATE, NULL),
        OSSL_PARAM_uint(OSSL_RAND_PARAM_STRENGTH, NULL),
        OSSL_PARAM_size_t(OSSL_RAND_PARAM_MAX_REQUEST, NULL),
        OSSL_PARAM_END,
    };
    return gettable;
}

static int setup_seed_get_params(void *seed, OSSL_PARAM params[])
{
    /* A parameter the caller did not ask for is not found and is skipped; one that was asked for
       but cannot be stored, for example for its type, fails the whole call. */
    OSSL_PARAM *p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STATE);
    if (p != NULL && !OSSL_PARAM_set_int(p, ((setup_seed *)seed)->state))
        return 0;
    p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STRENGTH);
    if (p != NULL && !OSSL_PARAM_set_uint(p, SETUP_SEED_STRENGTH))
        return 0;
    p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_MAX_REQUEST);
    if (p != NULL && !OSSL_PARAM_set_size_t(p, SETUP_SEED_MAX_REQUEST))
        return 0;
    return 1;
}

static int setup_seed_verify_zeroization(void *seed)
{
    (void)seed;
    return 1;
}

/* The type argument is dropped in the expansion, so the compiler does not compare a function with
   the signature the library will call it by. Check that by hand when changing either. */
#define SETUP_FN(type, f) (void (*)(void))(f)
static const OSSL_DISPATCH setup_seed_functions[] = {
    {OSSL_FUNC_RAND_NEWCTX, SETUP_FN(OSSL_FUNC_rand_newctx_fn, setup_seed_new)},
    {OSSL_FUNC_RAND_FREECTX, SETUP_FN(OSSL_FUNC_rand_freectx_fn, setup_seed_free)},
    {OSSL_FUNC_RAND_INSTANTIATE, SETUP_FN(OSSL_FUNC_rand_instantiate_fn, setup_seed_instantiate)},
    {OSSL_FUNC_RAND_UNINSTANTIATE, SETUP_FN(OSSL_FUNC_rand_uninstantiate_fn, setup_seed_uninstantiate)},
    {OSSL_FUNC_RAND_GENERATE, SETUP_FN(OSSL_FUNC_rand_generate_fn, setup_seed_generate)},
    {OSSL_FUNC_RAND_RESEED, SETUP_FN(OSSL_FUNC_rand_reseed_fn, setup_seed_reseed)},
    {OSSL_FUNC_RAND_GET_SEED, SETUP_FN(OSSL_FUNC_rand_get_seed_fn, setup_seed_get_seed)},
    {OSSL_FUNC_RAND_CLEAR_SEED, SETUP_FN(OSSL_FUNC_rand_clear_seed_fn, setup_seed_clear_seed)},
    {OSSL_FUNC_RAND_ENABLE_LOCKING, SETUP_FN(OSSL_FUNC_rand_enable_locking_fn, setup_seed_enable_locking)},
    {OSSL_FUNC_RAND_LOCK, SETUP_FN(OSSL_FUNC_rand_lock_fn, setup_seed_lock)},
    {OSSL_FUNC_RAND_UNLOCK, SETUP_FN(OSSL_FUNC_rand_unlock_fn, setup_seed_unlock)},
    {OSSL_FUNC_RAND_GETTABLE_CTX_PARAMS, SETUP_FN(OSSL_FUNC_rand_gettable_ctx_params_fn, setup_seed_gettable)},
    {OSSL_FUNC_RAND_GET_CTX_PARAMS, SETUP_FN(OSSL_FUNC_rand_get_ctx_params_fn, setup_seed_get_params)},
    {OSSL_FUNC_RAND_VERIFY_ZEROIZATION, SETUP_FN(OSSL_FUNC_rand_verify_zeroization_fn, setup_seed_verify_zeroization)},
    {0, NULL},
};

/* The name and the property string must match those openssl_init passes to the fetch and to
   RAND_set_seed_source_type, or the seed source is not found. */
static const OSSL_ALGORITHM setup_rands[] = {
    {SETUP_SEED_SOURCE_NAME, "provider=" SETUP_PROVIDER_NAME, setup_seed_functions,
     "the secure monitor's true random generator"},
    {NULL, NULL, NULL, NULL},
};

static const OSSL_ALGORITHM *setup_query(void *provider, int operation, int *no_cache)
{
    (void)provider;
    *no_cache = 0;
    /* NULL for all other operations leaves digests, ciphers and keys to the default provider. */
    return operation == OSSL_OP_RAND ? setup_rands : NULL;
}

static const OSSL_DISPATCH setup_provider_functions[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, (void (*)(void))setup_query},
    {0, NULL},
};

static int setup_provider_init(const OSSL_CORE_HANDLE *handle, const OSSL_DISPATCH *in,
                               const OSSL_DISPATCH **out, void **provider)
{
    (void)in;
    *out = setup_provider_functions;
    *provider = (void *)handle;
    return 1;
}

const EVP_MD *setup_md_ctx_md(const EVP_MD_CTX *md_ctx)
{
    return EVP_MD_CTX_get0_md(md_ctx);
}

const EVP_CIPHER *setup_cipher_ctx_cipher(const EVP_CIPHER_CTX *cipher_ctx)
{
    return EVP_CIPHER_CTX_get0_cipher(cipher_ctx);
}

void setup_wipe_block(void *block)
{
    /* The usable size can exceed the requested one (malloc(20) may give 24 bytes), and a caller
       may have written there. The block must still be allocated when its size is asked. */
    if (block != NULL)
        OPENSSL_cleanse(block, malloc_usable_size(block));
}

static void *setup_malloc(size_t size, const char *file, int line)
{
    (void)file;
    (void)line;
    return malloc(size);
}

static void setup_free(void *block, const char *file, int line)
{
    (void)file;
    (void)line;
    setup_wipe_block(block);
    free(block);
}

/* Always a new block: the one left behind is wiped, not handed back with its bytes. */
static void *setup_realloc(void *block, size_t size, const char *file, int line)
{
    if (block == NULL)
        return setup_malloc(size, file, line);
    if (size == 0) {
        setup_free(block, file, line);
        return NULL;
    }
    /* The old block is released only after the copy. If this allocation fails it is left untouched
       and still belongs to the caller, as with realloc. */
    void *moved = malloc(size);
    if (moved == NULL)
        return NULL;
    size_t held = malloc_usable_size(block);
    /* Copies the smaller of the two sizes: from 24 usable bytes, growing to 100 copies 24 and
       shrinking to 10 copies 10. */
    memcpy(moved, block, held < size ? held : size);
    setup_free(block, file, line);
    return moved;
}

int setup_wiping_allocator(void)
{
    /* The three go in together: setup_free and setup_realloc call malloc_usable_size, which is
       valid only for blocks that came from malloc. */
    if (CRYPTO_set_mem_functions(setup_malloc, setup_realloc, setup_free) != 1) {
        LOG_ERROR(&setup_log, "CRYPTO_set_mem_functions failed: the library has allocated already");
        return OSE_E_FAILED;
    }
    return 0;
}

int openssl_init(void)
{
    if (setup_done)
        return 0;
    /* This only makes the name known; setup_provider_init runs when the provider is loaded below. */
    if (OSSL_PROVIDER_add_builtin(NULL, SETUP_PROVIDER_NAME, setup_provider_init) != 1) {
        LOG_ERROR(&setup_log, "OSSL_PROVIDER_add_builtin failed");
        return OSE_E_FAILED;
    }
    /* Loading one provider by hand stops the automatic load of the default one. */
    if (setup_seed_provider == NULL)
        setup_seed_provider = OSSL_PROVIDER_load(NULL, SETUP_PROVIDER_NAME);
    if (setup_default_provider == NULL)
        setup_default_provider = OSSL_PROVIDER_load(NULL, "default");
    if (setup_seed_provider == NULL || setup_default_provider == NULL) {
        LOG_ERROR(&setup_log, "OSSL_PROVIDER_load failed");
        return OSE_E_FAILED;
    }
    /* Without the seed source at hand the library would quietly seed from the operating
     * system: make sure it can be fetched before naming it. */
    EVP_RAND *seed = EVP_RAND_fetch(NULL, SETUP_SEED_SOURCE_NAME, "provider=" SETUP_PROVIDER_NAME);
    if (seed == NULL) {
        LOG_ERROR(&setup_log, "EVP_RAND_fetch of the seed source failed");
        return OSE_E_FAILED;
    }
    /* The fetch was only a probe. The library fetches the source again by name when it builds its
       DRBGs, so this reference is dropped. */
    EVP_RAND_free(seed);
    if (RAND_set_seed_source_type(NULL, SETUP_SEED_SOURCE_NAME, "provider=" SETUP_PROVIDER_NAME) != 1) {
        LOG_ERROR(&setup_log, "RAND_set_seed_source_type failed");
        return OSE_E_FAILED;
    }
    setup_done = 1;
    return 0;
}

int setup_pkey_digest_init(EVP_MD_CTX *md_ctx, EVP_PKEY *key)
{
    char name[64];
    /* The call gives 1 for an advisory and 2 for a mandatory default digest; both are accepted. */
    if (md_ctx == NULL || key == NULL || EVP_PKEY_get_default_digest_name(key, name, sizeof name) < 1) {
        LOG_ERROR(&setup_log, "The key has no default digest");
        return 0;
    }
    const EVP_MD *md = EVP_get_digestbyname(name);
    if (md == NULL) {
        LOG_ERROR(&setup_log, "No implementation of the key's default digest %s", name);
        return 0;
    }
    return EVP_DigestInit_ex(md_ctx, md, NULL);
}

/* The digest of what a digest context has been fed so far; the context itself stays open. */
static int setup_pkey_digest_of(EVP_MD_CTX *md_ctx, uint8_t *digest, unsigned int *length)
{
    EVP_MD_CTX *copy = EVP_MD_CTX_new();
    /* Finalising ends a context, hence the copy. Each step runs only if the one before succeeded,
       and the free below accepts a copy that was never made. */
    int done = copy != NULL && EVP_MD_CTX_copy_ex(copy, md_ctx) == 1 && EVP_DigestFinal_ex(copy, digest, length) == 1;
    EVP_MD_CTX_free(copy);
    if (!done)
        LOG_ERROR(&setup_log, "Failed to finalise a copy of the digest context");
    return done;
}

int setup_pkey_digest_sign(EVP_PKEY_CTX *ctx, EVP_MD_CTX *md_ctx, uint8_t *sig, size_t *sig_length)
{
    /* A size query: *sig_length receives the largest signature size, and the digest context is not
       touched. In the signing call below it holds the buffer's size going in and the signature's
       length coming out. */
    if (sig == NULL)
        return EVP_PKEY_sign(ctx, NULL, sig_length, NULL, 0);
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length;
    if (!setup_pkey_digest_of(md_ctx, digest, &length))
        return -1;
    int result = EVP_PKEY_sign(ctx, sig, sig_length, digest, length);
    OPENSSL_cleanse(digest, sizeof digest);
    return result;
}

int setup_pkey_digest_verify(EVP_PKEY_CTX *ctx, EVP_MD_CTX *md_ctx, const uint8_t *sig, size_t sig_length)
{
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length;
    if (!setup_pkey_digest_of(md_ctx, digest, &length))
        return -1;
    /* 1 is a match, 0 a signature that does not match, and a negative value an error, as is the -1
       above. Callers must compare with 1, since an error also counts as true. */
    return EVP_PKEY_verify(ctx, sig, sig_length, digest, length);
}

int setup_pkey_ctx_ctrl(EVP_PKEY_CTX *ctx, int key_type, int operation, int command, int p1, void *p2)
{
    if (command == EVP_PKEY_CTRL_DIGESTINIT)
        return EVP_PKEY_CTX_get_operation(ctx) == EVP_PKEY_OP_UNDEFINED ? -1 : 1;
    return EVP_PKEY_CTX_ctrl(ctx, key_type, operation, command, p1, p2);
}

int setup_pkey_i2d_params(const EVP_PKEY *key, uint8_t **out)
{
    return i2d_KeyParams(key, out);
}

EVP_PKEY *setup_pkey_d2i_params(int key_type, EVP_PKEY **key, const uint8_t **in, long length)
{
    /* Moves *in past the bytes read. The resulting key has parameters but no public point;
       setup_pkey_set_public adds that, and needs the parameters to be there first. */
    return d2i_KeyParams(key_type, key, in, length);
}

int setup_pkey_set_public(EVP_PKEY *key, const uint8_t *point, size_t length)
{
    return EVP_PKEY_set1_encoded_public_key(key, point, length);
}

int setup_pkey_eq(const EVP_PKEY *a, const EVP_PKEY *b)
{
    /* Types that differ give a negative result, so test for 1 and not for non-zero; the same holds
       for setup_pkey_parameters_eq. */
    return EVP_PKEY_eq(a, b);
}

int setup_pkey_parameters_eq(const EVP_PKEY *a, const EVP_PKEY *b)
{
    return EVP_PKEY_parameters_eq(a, b);
}

int setup_pkey_type_available(int nid)
{
    const char *name = OBJ_nid2sn(nid);
    /* An unknown number has no name and skips the fetch. The free accepts NULL, and after it the
       pointer is only compared with NULL, not followed. */
    EVP_KEYMGMT *keymgmt = name ? EVP_KEYMGMT_fetch(NULL, name, NULL) : NULL;
    EVP_KEYMGMT_free(keymgmt);
    return keymgmt != NULL;
}
