/*
 * Runs AES operations for clients by turning commands with typed parameters into calls on OpenSSL
 * cipher contexts that stay registered between commands. ose_ciph_process_command checks family
 * and algorithm, then gives the command to one handler, which parses the parameters, calls the
 * library and fills the response. An init makes or reuses a context and answers with a handle for
 * a new one; updates, finalises, ASN.1 transfers, controls and the cleanup then name that handle,
 * and the context's algorithm must match the command's. A control request carries one
 * ose_ciph_ctrl record through parsing, execution, response and release.
 */
#include "ose_ciphers.h"

#include "am_context.h"
#include "log.h"
#include "ose_pkey_pers_keys.h"
#include "ose_result.h"
#include "ose_tlv.h"
#include "ose_tools.h"
#include "setup.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>

static const log_module ose_ciph_log = {"OSE_CIPH", 5, 0, 0xFFFFFFFF};

/* The high nibble of an identifier picks the key size (0, 1, 2 for 128, 192, 256 bits) and the low
   nibble the mode, so 0x27 is AES-256 with GCM. The mode tests rely on this pattern: a new entry
   must keep it. XTS has no 192-bit row because the mode is defined for 128 and 256 bits only. */
static const ose_tools_algo ose_ciph_algos[] = {
    {0x01, NID_aes_128_ecb},  {0x02, NID_aes_128_cbc},  {0x03, NID_aes_128_ofb128},
    {0x04, NID_aes_128_cfb128}, {0x05, NID_aes_128_cfb1}, {0x06, NID_aes_128_cfb8},
    {0x07, NID_aes_128_gcm},  {0x08, NID_aes_128_ccm},  {0x09, NID_aes_128_ctr},
    {0x0A, NID_aes_128_ocb},  {0x0B, NID_aes_128_cbc_hmac_sha1}, {0x0C, NID_aes_128_cbc_hmac_sha256},
    {0x0D, NID_aes_128_xts},
    {0x11, NID_aes_192_ecb},  {0x12, NID_aes_192_cbc},  {0x13, NID_aes_192_ofb128},
    {0x14, NID_aes_192_cfb128}, {0x15, NID_aes_192_cfb1}, {0x16, NID_aes_192_cfb8},
    {0x17, NID_aes_192_gcm},  {0x18, NID_aes_192_ccm},  {0x19, NID_aes_192_ctr},
    {0x1A, NID_aes_192_ocb},  {0x1B, NID_aes_192_cbc_hmac_sha1}, {0x1C, NID_aes_192_cbc_hmac_sha256},
    {0x21, NID_aes_256_ecb},  {0x22, NID_aes_256_cbc},  {0x23, NID_aes_256_ofb128},
    {0x24, NID_aes_256_cfb128}, {0x25, NID_aes_256_cfb1}, {0x26, NID_aes_256_cfb8},
    {0x27, NID_aes_256_gcm},  {0x28, NID_aes_256_ccm},  {0x29, NID_aes_256_ctr},
    {0x2A, NID_aes_256_ocb},  {0x2B, NID_aes_256_cbc_hmac_sha1}, {0x2C, NID_aes_256_cbc_hmac_sha256},
    {0x2D, NID_aes_256_xts},
};
#define OSE_CIPH_ALGO_COUNT (sizeof ose_ciph_algos / sizeof ose_ciph_algos[0])

/* The low nibble of an identifier is the mode. */
enum ose_ciph_mode { OSE_CIPH_MODE_GCM = 7, OSE_CIPH_MODE_CCM = 8, OSE_CIPH_MODE_OCB = 10 };
/* CCM and OCB take their nonce from a 16-byte block whatever its announced length. */
#define OSE_CIPH_IV_COPY_SIZE 16


/* Predicate for the supported-algorithms query: the table can list a NID for which the library in
   use was built without an implementation. */
static int ose_ciph_available(int32_t nid)
{
    return EVP_get_cipherbynid(nid) != NULL;
}

/* Independent of the key size: 0x08, 0x18 and 0x28 all give 8, which is CCM. */
static int ose_ciph_mode_of(uint8_t algo)
{
    return algo & 0x0F;
}

/* A NID stands for one mode at one key size, so asking for a mode means comparing with its three
   NIDs. */
static int ose_ciph_nid_is(int nid, int n128, int n192, int n256)
{
    return nid == n128 || nid == n192 || nid == n256;
}

/* An unknown identifier and one the library does not implement both give OSE_E_INVALID; in the
   second case *cipher has been set to NULL. The descriptor belongs to the library and is not
   freed. */
int ose_ciph_get_algo_desc(const EVP_CIPHER **cipher, uint8_t algo)
{
    int32_t nid;
    if (cipher == NULL || ose_tools_get_algo_nid(&nid, algo, ose_ciph_algos, OSE_CIPH_ALGO_COUNT) != 0)
        return OSE_E_INVALID;
    *cipher = EVP_get_cipherbynid(nid);
    if (*cipher == NULL) {
        LOG_ERROR(&ose_ciph_log, "Could not find an implementation for requested algorithm (0x%02hhx ~ NID %d)",
                  algo, nid);
        return OSE_E_INVALID;
    }
    return 0;
}

/* Compares NIDs, so key size and mode must both agree: a context set up with 0x02 (AES-128-CBC) is
   refused for a command bearing 0x22 (AES-256-CBC). A context that has no cipher yet fails too,
   which means an init has to come before other work on it. */
int ose_ciph_check_ctx_vs_cmd_id(const uint8_t *cmd, const EVP_CIPHER_CTX *cipher_ctx)
{
    int32_t nid;
    int status = ose_tools_get_algo_nid(&nid, cmd[1], ose_ciph_algos, OSE_CIPH_ALGO_COUNT);
    if (status != 0) {
        LOG_ERROR(&ose_ciph_log, "Failed (%d) to retrieve NID corresponding to provided command ID...", status);
        return OSE_E_FAILED;
    }
    const EVP_CIPHER *cipher = setup_cipher_ctx_cipher(cipher_ctx);
    if (cipher == NULL || EVP_CIPHER_nid(cipher) != nid) {
        LOG_ERROR(&ose_ciph_log, "Command ID algo does not match provided context algo...");
        return OSE_E_FAILED;
    }
    return 0;
}

/* The cipher context the handle at index names, of the command's algorithm. */
static int ose_ciph_get_and_check_ctx(const uint8_t *cmd, size_t index, EVP_CIPHER_CTX **ctx)
{
    void *data;
    int status = ose_tools_get_ctx_structure(cmd, index, AM_CTX_KIND_CIPHER, &data);
    if (status != 0) {
        LOG_ERROR(&ose_ciph_log, "Failed (%d) to retrieve registered cipher context", status);
        return OSE_E_INVALID;
    }
    /* The lookup has settled that the handle names a cipher context; this settles the algorithm.
       *ctx is written only when both hold. */
    if (ose_ciph_check_ctx_vs_cmd_id(cmd, data) != 0) {
        LOG_ERROR(&ose_ciph_log, "Command algo does not match provided context one...");
        return OSE_E_INVALID;
    }
    *ctx = data;
    return 0;
}

/* Least significant byte first whatever the host's order: 0x11223344 is stored as 44 33 22 11.
   References are compared byte by byte, so writer and checker must share this form. */
static void ose_ciph_put_u32le(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}

/* A reference is 16 bytes: the 8-byte handle, the marker, then the CRC-32 of the first 12 bytes,
   both numbers little-endian. Marker and CRC are compared in one go from byte 8. The length is not
   known here, so a caller must make sure that 16 bytes can be read. */
int ose_ciph_is_valid_persistent_asset(const uint8_t *ref)
{
    if (ref == NULL)
        return 0;
    uint8_t expect[8];
    ose_ciph_put_u32le(expect, OSE_CIPH_PERSISTENT_MARKER);
    ose_ciph_put_u32le(expect + 4, ose_tools_crc32(ref, 12, 0));
    return memcmp(ref + 8, expect, sizeof expect) == 0;
}

/* A reference is well-formed by its CRC alone, so anyone can forge one for any persistent
 * handle. Only the AES keys of control 48 may be read or deleted through it: never the
 * public-key family's key table, nor one of its key records (a record is never as short as the
 * longest AES key unless it holds only a small curve's public point, and then it bears its
 * magic). */
static int ose_ciph_is_cipher_key_object(const uint8_t *handle)
{
    /* A handle with no persistent object behind it yields no descriptor and counts as not being a
       cipher key. */
    const am_ctx_desc *desc = am_ctx_get_persistent_desc(handle);
    if (desc == NULL || memcmp(handle, ose_pkey_table_handle, AM_CTX_HANDLE_SIZE) == 0)
        return 0;
    /* The AES key lengths: 16, 24 and 32 bytes, and 64 for AES-256 in XTS mode, which takes two
       32-byte keys. AES-128 in XTS mode needs 32 and is covered by that value. */
    if (desc->size != 16 && desc->size != 24 && desc->size != 32 && desc->size != 64)
        return 0;
    /* An object that ends before the magic could end cannot bear it, so it is accepted on its size
       without being read. */
    if (desc->size < OSE_PKEY_RECORD_MAGIC_AT + sizeof ose_pkey_record_magic)
        return 1;
    /* As large as the longest object the size test lets through. The buffer is supplied here,
       whereas the init passes a null pointer to get a new one. */
    uint8_t bytes[64];
    uint8_t *buffer = bytes;
    size_t size = sizeof bytes;
    int status = am_ctx_get_persistent_ctx_data(handle, &buffer, &size);
    /* A failed read counts as not a key, so an object that cannot be examined is neither used nor
       deleted. */
    int is_key = status == 0 && memcmp(bytes + OSE_PKEY_RECORD_MAGIC_AT, ose_pkey_record_magic,
                                       sizeof ose_pkey_record_magic) != 0;
    /* The bytes read may be a real key, so they are wiped from the stack whatever the verdict. */
    OPENSSL_cleanse(bytes, sizeof bytes);
    return is_key;
}

/* The command's parameters as a list, when their count is in [min, max]; the list is the
 * caller's to free. */
static int ose_ciph_build_param_list(const uint8_t *cmd, uint32_t min, uint32_t max, const char *expected,
                                     ose_tlv_param **list)
{
    ose_cmd_header h;
    ose_tlv_read_cmd_header(cmd, &h);
    /* The count is judged before anything is built, so a command refused here has allocated no
       list. The text in expected only words the log and has to be kept in step with min and max by
       hand. */
    if (h.nb_params < min || h.nb_params > max) {
        LOG_ERROR(&ose_ciph_log, "Invalid nb_params for the command (%lu, expected between %s)",
                  (unsigned long)h.nb_params, expected);
        return OSE_E_INVALID;
    }
    int status = ose_tlv_add_cmd_params_to_list(cmd, list);
    if (status != 0) {
        LOG_ERROR(&ose_ciph_log, "Failed (%d) to build a parameters list from received command", status);
        return OSE_E_INVALID;
    }
    return 0;
}

/* The cipher context a handle descriptor of the list names. */
static int ose_ciph_ctx_from_param(const ose_tlv_param *d, EVP_CIPHER_CTX **ctx)
{
    /* The payload's length is not looked at here: both callers first require OSE_TLV_HANDLE_SIZE.
       The algorithm is not compared either; do_cipher does that next, while init leaves it out so
       that a context can be set up again for another algorithm. */
    void *data;
    uint32_t size;
    int found = am_ctx_get_transient_ctx_data(d->payload, AM_CTX_KIND_CIPHER, &data, &size);
    if (found != 0) {
        LOG_ERROR(&ose_ciph_log, "Failed (%d) to retrieve registered context from the handle", found);
        return OSE_E_INVALID;
    }
    *ctx = data;
    return 0;
}

/* Init */

typedef struct ose_ciph_init_params {
    /* Handed to EVP_CipherInit_ex as received: 1 encrypts, 0 decrypts, -1 keeps the direction the
       context already has. */
    int32_t enc;
    /* Borrowed from the parameter's payload, null when the command has none. It holds either the
       key itself or, in its first 16 bytes, a persistent reference. */
    const uint8_t *key;
    uint32_t key_length;
    const uint8_t *iv;
    uint32_t iv_length;
    EVP_CIPHER_CTX *ctx; /* the client's context, or none for a new one */
} ose_ciph_init_params;

/* The direction flag must come first; a key, an IV and a context handle may follow in any order,
   each at most once. *p must arrive zeroed, since a null key or IV pointer is what marks one as
   not yet seen. */
static int ose_ciph_get_init_cmd_params(const uint8_t *cmd, const EVP_CIPHER *cipher, ose_ciph_init_params *p)
{
    ose_tlv_param *list = NULL;
    int status = ose_ciph_build_param_list(cmd, 1, 4, "1 and 4", &list);
    if (status != 0)
        return status;
    status = OSE_E_INVALID;
    if (ose_tlv_get_int_from_param_desc(list, &p->enc) != 0) {
        LOG_ERROR(&ose_ciph_log, "Failed to retrieve enc flag from the command");
        goto done;
    }
    int have_handle = 0;
    for (const ose_tlv_param *d = list->next; d != NULL; d = d->next) {
        if (d->type == OSE_TLV_KEY) {
            if (p->key != NULL) {
                LOG_ERROR(&ose_ciph_log, "There is more than one key in this command");
                goto done;
            }
            /* Holds for a reference as well, which therefore arrives padded to the key length: for
               AES-256-CBC the field is 32 bytes, with the reference in the first 16; for
               AES-128-CBC the reference fills it exactly. */
            if (d->length != (uint32_t)EVP_CIPHER_key_length(cipher)) {
                LOG_ERROR(&ose_ciph_log, "Key size is not valid (%lu, expected %d)", (unsigned long)d->length,
                          EVP_CIPHER_key_length(cipher));
                goto done;
            }
            p->key = d->payload;
            p->key_length = d->length;
        } else if (d->type == OSE_TLV_IV) {
            if (p->iv != NULL) {
                LOG_ERROR(&ose_ciph_log, "There is more than one IV in this command");
                goto done;
            }
            /* No length check yet: what is acceptable depends on the mode and on whether the
               context keeps its cipher, which ose_ciph_pre_process_iv works out later. */
            p->iv = d->payload;
            p->iv_length = d->length;
        } else if (d->type == OSE_TLV_CTX_HANDLE) {
            if (have_handle) {
                LOG_ERROR(&ose_ciph_log, "There is more than one context handle in this command");
                goto done;
            }
            have_handle = 1;
            if (d->length != OSE_TLV_HANDLE_SIZE) {
                LOG_ERROR(&ose_ciph_log, "Failed to retrieve provided context handle");
                goto done;
            }
            if (ose_ciph_ctx_from_param(d, &p->ctx) != 0)
                goto done;
        } else {
            LOG_ERROR(&ose_ciph_log, "Invalid parameter type (%hhu)", (uint8_t)d->type);
            goto done;
        }
    }
    status = 0;
done:
    /* The key and IV pointers in *p are used after this call, so the code counts on the payloads
       outliving the list that led to them. */
    ose_tlv_free_param_list(&list);
    return status;
}

/* The stored key when the key bytes begin with a persistent reference: *stored is then a new
 * buffer of the key's length (wiped and freed by the caller), else none. */
static int ose_ciph_get_key_if_persistent(const ose_ciph_init_params *p, const EVP_CIPHER *cipher, uint8_t **stored)
{
    *stored = NULL;
    /* The length test has to stand before the format test, which reads 16 bytes. An ordinary key
       passes on unchanged with *stored null, unless its bytes 8 to 15 happen to equal the marker
       and the matching CRC. */
    if (p->key == NULL || p->key_length < OSE_CIPH_PERSISTENT_REF_SIZE || !ose_ciph_is_valid_persistent_asset(p->key))
        return 0;
    /* The handle is the start of the reference, so the key pointer doubles as the handle. With
       *stored null and size 0 the fetch returns a new buffer and its length. */
    size_t size = 0;
    int status = ose_ciph_is_cipher_key_object(p->key) ? am_ctx_get_persistent_ctx_data(p->key, stored, &size) : OSE_E_NOT_FOUND;
    if (status != 0) {
        LOG_ERROR(&ose_ciph_log, "Failed (%d) to retrieve persistent data", status);
        LOG_ERROR(&ose_ciph_log, "Failed (%d) to get persistent key", status);
        return OSE_E_FAILED;
    }
    /* A well-formed reference can name a key of another size: one made for AES-128 holds 16 bytes
       and is refused by an AES-256 command, which expects 32. The wipe uses the fetched size, not
       the expected one. */
    if (size != (size_t)EVP_CIPHER_key_length(cipher)) {
        LOG_ERROR(&ose_ciph_log, "Fetched persistent key size (%zu) does not match expected one (%d)", size,
                  EVP_CIPHER_key_length(cipher));
        OPENSSL_clear_free(*stored, size);
        *stored = NULL;
        return OSE_E_INVALID;
    }
    return 0;
}

/* The IV the init passes: the command's, or a zero-filled 16-byte copy (*copy) for CCM and OCB. */
static int ose_ciph_pre_process_iv(const ose_ciph_init_params *p, const EVP_CIPHER *cipher, int same_cipher,
                                   const uint8_t **iv, uint8_t **copy)
{
    *iv = p->iv;
    *copy = NULL;
    /* Without an IV the library gets a null pointer and leaves the IV for a later init, so there
       is no length to judge. */
    if (p->iv == NULL)
        return 0;
    int nid;
    /* With the cipher kept, the context's own settings count, since controls may have changed
       them; otherwise the coming init starts from the defaults of the new cipher. */
    if (same_cipher) {
        if (setup_cipher_ctx_cipher(p->ctx) == NULL) {
            LOG_ERROR(&ose_ciph_log, "Context has never been initialized and no algo descriptor provided...");
            return OSE_E_INVALID;
        }
        nid = EVP_CIPHER_CTX_nid(p->ctx);
    } else {
        nid = EVP_CIPHER_nid(cipher);
    }
    /* ECB uses no IV, so one that was sent anyway goes through without a length check. */
    if (ose_ciph_nid_is(nid, NID_aes_128_ecb, NID_aes_192_ecb, NID_aes_256_ecb))
        return 0;
    if (ose_ciph_nid_is(nid, NID_aes_128_ccm, NID_aes_192_ccm, NID_aes_256_ccm) ||
        ose_ciph_nid_is(nid, NID_aes_128_ocb, NID_aes_192_ocb, NID_aes_256_ocb)) {
        /* The library reads as many bytes as the context's nonce length says, not as many as were
           sent. With 7 bytes sent and a nonce length of 12, the copy supplies the 7 bytes and 5
           zeros, where the payload itself would be read past its end. More than 16 bytes would not
           fit the copy. */
        if (p->iv_length > OSE_CIPH_IV_COPY_SIZE) {
            LOG_ERROR(&ose_ciph_log, "Provided IV size is too large...");
            return OSE_E_INVALID;
        }
        *copy = OPENSSL_zalloc(OSE_CIPH_IV_COPY_SIZE);
        if (*copy == NULL) {
            LOG_ERROR(&ose_ciph_log, "Failed to allocate memory to store a copy oh the IV...");
            return OSE_E_NO_MEMORY;
        }
        memcpy(*copy, p->iv, p->iv_length);
        *iv = *copy;
        return 0;
    }
    /* Only a context that keeps its GCM cipher takes the length from the IV itself. A first init
       falls through to the check below and needs the default 12 bytes. A client that wants a
       16-byte IV therefore sends one init without an IV, then a second on the same handle with it. */
    if (same_cipher && ose_ciph_nid_is(nid, NID_aes_128_gcm, NID_aes_192_gcm, NID_aes_256_gcm)) {
        if (p->iv_length > INT_MAX || EVP_CIPHER_CTX_ctrl(p->ctx, EVP_CTRL_AEAD_SET_IVLEN, (int)p->iv_length, NULL) != 1) {
            LOG_ERROR(&ose_ciph_log, "Failed (%d) to modify IV size...", OSE_E_FAILED);
            return OSE_E_FAILED;
        }
        return 0;
    }
    /* The remaining cases need an exact match: CBC expects 16 bytes, so 12 are refused instead of
       letting the library read beyond them. */
    int expected = same_cipher ? EVP_CIPHER_CTX_iv_length(p->ctx) : EVP_CIPHER_iv_length(cipher);
    if (expected < 0 || p->iv_length != (uint32_t)expected) {
        LOG_ERROR(&ose_ciph_log, "Provided IV size does not match the algo default one...");
        return OSE_E_INVALID;
    }
    return 0;
}

/* Resolves the algorithm, parses the parameters, fetches a stored key if one is referenced, finds
   or makes the context, settles the IV, then calls the library. A key or IV may be missing, so a
   client can spread the set-up over several inits on one handle. From the stored key on, failures
   go through done, which releases what was acquired here. */
static int ose_ciph_process_init(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    const EVP_CIPHER *cipher;
    int status = ose_ciph_get_algo_desc(&cipher, cmd[1]);
    if (status != 0) {
        LOG_ERROR(&ose_ciph_log, "Failed (%d) to retreive an implementation for requested cmd_id.algo (0x%02hhx)",
                  status, cmd[1]);
        return OSE_E_INVALID;
    }
    ose_ciph_init_params p = {0};
    status = ose_ciph_get_init_cmd_params(cmd, cipher, &p);
    if (status != 0) {
        LOG_ERROR(&ose_ciph_log, "Failed to get init command parameters (%d)", status);
        return OSE_E_INVALID;
    }
    uint8_t *stored_key = NULL;
    status = ose_ciph_get_key_if_persistent(&p, cipher, &stored_key);
    if (status != 0)
        return status;
    const uint8_t *key = stored_key ? stored_key : p.key;
    EVP_CIPHER_CTX *ctx = p.ctx;
    const uint8_t *handle = NULL;
    uint8_t *iv_copy = NULL;
    if (ctx == NULL) {
        ctx = EVP_CIPHER_CTX_new();
        if (ctx == NULL) {
            LOG_ERROR(&ose_ciph_log, "Failed to allocate a cipher context");
            status = OSE_E_NO_MEMORY;
            goto done;
        }
        /* Registered before the library is called, so that from here on a non-null handle marks a
           context made by this request and tells done to undo it. */
        status = am_ctx_register_transient(&handle, ctx, 0, AM_CTX_KIND_CIPHER);
        if (status != 0) {
            LOG_ERROR(&ose_ciph_log, "Failed to register the cipher context (%d)", status);
            /* The clean-up at done goes by the handle, and registration gave none, so the context
               is freed on the spot. */
            EVP_CIPHER_CTX_free(ctx);
            ctx = NULL;
            status = OSE_E_FAILED;
            goto done;
        }
    }
    const EVP_CIPHER *current = setup_cipher_ctx_cipher(ctx);
    /* True only for a context the client named, already holding this very algorithm. It decides
       how the IV is judged and whether the init names the cipher again. */
    int same_cipher = p.ctx != NULL && current != NULL && EVP_CIPHER_nid(current) == EVP_CIPHER_nid(cipher);
    const uint8_t *iv;
    /* Must follow the line that sets same_cipher, which reads a null p.ctx as a new context. The
       IV step below needs the real one. */
    p.ctx = ctx;
    status = ose_ciph_pre_process_iv(&p, cipher, same_cipher, &iv, &iv_copy);
    if (status != 0) {
        LOG_ERROR(&ose_ciph_log, "Failed (%d) to pre process the IV", status);
        goto done;
    }
    /* Naming the cipher again would put lengths set by earlier controls, such as the IV length,
       back to their defaults; NULL keeps them. A null key or IV leaves that part of the context
       for another init. */
    if (EVP_CipherInit_ex(ctx, same_cipher ? NULL : cipher, NULL, key, iv, p.enc) != 1) {
        LOG_ERROR(&ose_ciph_log, "Failed to initialise cipher context (%d)", OSE_E_FAILED);
        status = OSE_E_FAILED;
        goto done;
    }
    /* The handle goes into the answer only when this request created the context; for a reused one
       the client has it already. */
    status = ose_tlv_prepare_empty_response(resp, cmd);
    if (status != 0)
        LOG_ERROR(&ose_ciph_log, "Failed to set up an empty response (%d)", status);
    else if (handle != NULL &&
             (status = ose_tlv_add_param_to_resp(resp, area_size, handle, AM_CTX_HANDLE_SIZE, OSE_TLV_CTX_HANDLE)) != 0)
        LOG_ERROR(&ose_ciph_log, "Failed to add the handle as a response parameter (%d)", status);
done:
    /* Undoes only a context made here. One named by the client has no handle in this function, so
       it stays registered even when the init failed. Deregistering comes first, so the manager
       does not name a freed context. */
    if (status != 0 && handle != NULL) {
        int undone = am_ctx_deregister(handle);
        if (undone != 0)
            LOG_WARNING(&ose_ciph_log, "Warning: Failed to deregister the cipher context (%d)", undone);
        EVP_CIPHER_CTX_free(ctx);
    }
    /* p.key_length is the right size for the wipe: the parser held it to the cipher's key length,
       and the fetch held the stored key to the same. */
    if (stored_key != NULL)
        OPENSSL_clear_free(stored_key, p.key_length);
    OPENSSL_free(iv_copy);
    return status;
}

/* Cleanup */

static int ose_ciph_process_cleanup(const uint8_t *cmd, uint8_t *resp)
{
    /* The handle must be the first parameter. The lookup asks for the cipher kind, so a handle to
       another kind of context is not freed by this command. */
    const uint8_t *handle;
    int status = ose_tlv_get_ctx_handle_from_cmd(cmd, 0, &handle);
    if (status != 0) {
        LOG_ERROR(&ose_ciph_log, "Failed to fetch a handle (pos 0) from the command (%d)", status);
        return OSE_E_INVALID;
    }
    void *data;
    uint32_t size;
    status = am_ctx_get_transient_ctx_data(handle, AM_CTX_KIND_CIPHER, &data, &size);
    if (status != 0) {
        LOG_ERROR(&ose_ciph_log, "Failed (%d) to retrieve context data corresponding to the handle", status);
        return OSE_E_INVALID;
    }
    /* Checked before anything is freed: a cleanup that names another algorithm leaves the context
       in place. */
    if (ose_ciph_check_ctx_vs_cmd_id(cmd, data) != 0) {
        LOG_ERROR(&ose_ciph_log, "Command algo does not match provided context one...");
        return OSE_E_INVALID;
    }
    EVP_CIPHER_CTX_free(data);
    status = am_ctx_deregister(handle);
    if (status != 0) {
        LOG_ERROR(&ose_ciph_log, "Failed to deregister the cipher context (%d)", status);
        return status;
    }
    status = ose_tlv_prepare_empty_response(resp, cmd);
    if (status != 0)
        LOG_ERROR(&ose_ciph_log, "Failed to set up an empty response (%d)", status);
    return status;
}

/* Do cipher */

typedef struct ose_ciph_do_params {
    /* Borrowed from the context manager; it stays registered after the command, whatever its
       result. */
    EVP_CIPHER_CTX *ctx;
    /* Only the value 1 turns block padding off; with any other value it is on. */
    int32_t no_padding;
    const uint8_t *data; /* none: finalise, or (total_length) announce a CCM length */
    uint32_t length;
    /* Set when length is an announcement and not the size of data, which is null in that case. */
    int total_length_only;
} ose_ciph_do_params;

/* Here the positions are fixed: handle, padding flag, then an optional third parameter. Data there
   means an update, an integer announces the total length for CCM, and nothing means finalise, or
   an empty update when the AAD flag is set. */
static int ose_ciph_get_do_cipher_params(const uint8_t *cmd, ose_ciph_do_params *p)
{
    ose_tlv_param *list = NULL;
    int status = ose_ciph_build_param_list(cmd, 2, 3, "2 or 3", &list);
    if (status != 0)
        return status;
    status = OSE_E_INVALID;
    if (list == NULL || list->type != OSE_TLV_CTX_HANDLE || list->length != OSE_TLV_HANDLE_SIZE) {
        LOG_ERROR(&ose_ciph_log, "Built parameters list is not valid (handle step)");
        goto done;
    }
    if (ose_ciph_ctx_from_param(list, &p->ctx) != 0)
        goto done;
    /* Needed here because the shared helper resolves the handle without comparing algorithms. */
    if (ose_ciph_check_ctx_vs_cmd_id(cmd, p->ctx) != 0) {
        LOG_ERROR(&ose_ciph_log, "Command algo does not match provided context one...");
        goto done;
    }
    const ose_tlv_param *flag = list->next;
    if (flag == NULL || flag->type != OSE_TLV_POS_INT || flag->length != 4) {
        LOG_ERROR(&ose_ciph_log, "Wrong parameter: type is %hhu (exp. %u) and size is %lu (exp. %zu)",
                  (uint8_t)(flag ? flag->type : 0), OSE_TLV_POS_INT, (unsigned long)(flag ? flag->length : 0),
                  (size_t)4);
        goto done;
    }
    p->no_padding = (int32_t)ose_tlv_get_u32(flag->payload);
    const ose_tlv_param *input = flag->next;
    if (input != NULL) {
        if (input->type == OSE_TLV_DATA) {
            /* EVP_CipherUpdate takes its input length as an int; a larger value would turn
               negative in the cast. */
            if (input->length > OSE_TLV_INT_MAX) {
                LOG_ERROR(&ose_ciph_log, "Data size (%lu) is too large to fit in positive range of an int",
                          (unsigned long)input->length);
                goto done;
            }
            /* The pointer, not the length, later tells an update from a finalise. */
            p->data = input->payload;
            p->length = input->length;
        } else if (input->type == OSE_TLV_POS_INT) {
            if (input->length != 4) {
                LOG_ERROR(&ose_ciph_log, "Wrong parameter: size is %lu (exp. %zu)", (unsigned long)input->length,
                          (size_t)4);
                goto done;
            }
            /* CCM has to know the total message length before it takes AAD, hence the AAD flag and
               the mode test. 0x28 with the flag passes; 0x27 is GCM and is refused, as it needs no
               such announcement. */
            if (!(cmd[2] & OSE_CIPH_FLAG_AAD) || ose_ciph_mode_of(cmd[1]) != OSE_CIPH_MODE_CCM) {
                LOG_ERROR(&ose_ciph_log, "Wrong parameter: only data size has been provided but used mode is not consistent");
                goto done;
            }
            uint32_t total = ose_tlv_get_u32(input->payload);
            if (total > OSE_TLV_INT_MAX) {
                LOG_ERROR(&ose_ciph_log, "Data size (%lu) is too large to fit in positive range of an int",
                          (unsigned long)total);
                goto done;
            }
            p->length = total;
            p->total_length_only = 1;
        } else {
            LOG_ERROR(&ose_ciph_log, "Wrong parameter: type is %hhu (exp. %u or %u)", (uint8_t)input->type,
                      OSE_TLV_DATA, OSE_TLV_POS_INT);
            goto done;
        }
        if (input->next != NULL) {
            LOG_ERROR(&ose_ciph_log, "Too many parameters (%lu), do_cipher expects only 2 or 3",
                      (unsigned long)ose_tlv_get_u32(cmd + 8));
            goto done;
        }
    }
    status = 0;
done:
    ose_tlv_free_param_list(&list);
    return status;
}

/* One call covers an update, a finalise, an AAD feed and the CCM length announcement. What
   separates them is whether there is an output buffer (none with the AAD flag) and whether there
   is input data. */
static int ose_ciph_process_do_cipher(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    ose_ciph_do_params p = {0};
    int status = ose_ciph_get_do_cipher_params(cmd, &p);
    if (status != 0) {
        LOG_ERROR(&ose_ciph_log, "Failed (%d) to retrieve do_cipher command parameters", status);
        return OSE_E_INVALID;
    }
    int aad = (cmd[2] & OSE_CIPH_FLAG_AAD) != 0;
    uint8_t *out = NULL, *in_place = NULL;
    size_t out_size = 0;
    if (aad) {
        int mode = ose_ciph_mode_of(cmd[1]);
        /* Of the modes in the table, only these three take AAD through an update with no output.
           The test runs before anything is allocated. */
        if (mode != OSE_CIPH_MODE_GCM && mode != OSE_CIPH_MODE_CCM && mode != OSE_CIPH_MODE_OCB) {
            LOG_ERROR(&ose_ciph_log, "Requested algo (%hhu) does not support AAD processing", cmd[1]);
            return OSE_E_INVALID;
        }
    } else {
        /* An update can release a block held back from earlier calls on top of its own input, and
           a finalise, where length is 0, adds at most one 16-byte block. A 5-byte update thus gets
           37 bytes and a finalise 32. The length was bounded by the parser, so the sum does not
           wrap. */
        out_size = (size_t)p.length + 32;
        /* The output goes straight to its place in the response when the area can take the
         * largest output; only otherwise to a buffer of its own, whose copy may then not fit. */
        if ((status = ose_tlv_prepare_empty_response(resp, cmd)) == 0)
            in_place = ose_tlv_resp_next_payload(resp, area_size, out_size);
        /* in_place is null when the response could not be prepared or its area cannot take
           out_size bytes; out then points to a private buffer. */
        out = in_place ? in_place : OPENSSL_zalloc(out_size);
        if (out == NULL) {
            LOG_ERROR(&ose_ciph_log, "Failed to allocate space to store the output (%lu bytes)", (unsigned long)out_size);
            return OSE_E_NO_MEMORY;
        }
    }
    /* The flag comes with each command and is applied each time, so the value sent with the
       finalise is the one that decides about the last block. */
    EVP_CIPHER_CTX_set_padding(p.ctx, p.no_padding != 1);
    /* Fed as AAD, the library counts the bytes it took as its output length; there is no output
     * buffer, so nothing goes into the response. */
    int produced = 0;
    /* Finalise needs both a buffer and no data. With the AAD flag out is null, so the update
       branch is taken: with data it feeds AAD, and with a null pointer and a length it announces
       the CCM total. */
    int result;
    if (p.data == NULL && !p.total_length_only && out != NULL)
        result = EVP_CipherFinal_ex(p.ctx, out, &produced);
    else
        result = EVP_CipherUpdate(p.ctx, out, &produced, p.data, (int)p.length);
    /* A finalise that finds a wrong tag or bad padding while decrypting also lands here. The size
       test that follows applies only with a buffer: 20 bytes of AAD give a produced count of 20
       against an out_size of 0, which is no error. */
    if (result != 1) {
        LOG_ERROR(&ose_ciph_log, "Failed to process cipher update (%d)", OSE_E_FAILED);
        status = OSE_E_FAILED;
    } else if (produced < 0 || (out != NULL && (size_t)produced > out_size)) {
        LOG_ERROR(&ose_ciph_log, "Generated output size (%d bytes) is not valid", produced);
        status = OSE_E_INVALID;
    } else if ((status = ose_tlv_prepare_empty_response(resp, cmd)) != 0) {
        LOG_ERROR(&ose_ciph_log, "Failed to set up an empty response (%d)", status);
    } else if (out != NULL && produced > 0 &&
               (status = ose_tlv_add_param_to_resp(resp, area_size, out, (size_t)produced, OSE_TLV_DATA)) != 0) {
        LOG_ERROR(&ose_ciph_log, "Failed to add generated output to the response (%d)", status);
    }
    /* Memory inside the response is not this function's to free. A private buffer may hold plain
       text, so it is wiped; with AAD out is null and the call does nothing. */
    if (in_place == NULL)
        OPENSSL_clear_free(out, out_size);
    return status;
}

/* ASN.1 parameters */

static int ose_ciph_process_set_asn1_parameters(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    /* Exports the context's parameters as DER; for CBC that is the IV in an OCTET STRING. The
       encoder runs twice, first with no buffer to learn the size, then into a buffer of exactly
       that size. */
    EVP_CIPHER_CTX *ctx;
    int status = ose_ciph_get_and_check_ctx(cmd, 0, &ctx);
    if (status != 0)
        return status;
    ASN1_TYPE *type = ASN1_TYPE_new();
    uint8_t *der = NULL;
    int size = 0;
    /* A failed allocation of the type is turned into result 0 and so shares the error path of a
       cipher that cannot export its parameters. */
    int result = type ? EVP_CIPHER_param_to_asn1(ctx, type) : 0;
    if (result < 1) {
        LOG_ERROR(&ose_ciph_log, "Failed (%d) to populate a ASN1_TYPE with parameters", result);
        status = OSE_E_FAILED;
    } else if ((size = i2d_ASN1_TYPE(type, NULL)) <= 0) {
        LOG_ERROR(&ose_ciph_log, "Failed to get the size needed for encoded data (%d)", size);
        status = OSE_E_FAILED;
    } else if ((der = OPENSSL_malloc((size_t)size)) == NULL) {
        LOG_ERROR(&ose_ciph_log, "Failed to allocate data (%lu bytes) to store DER-encoded data", (unsigned long)size);
        status = OSE_E_NO_MEMORY;
    } else {
        /* i2d_ASN1_TYPE moves the pointer it is given past the bytes it wrote; der must keep the
           start, which is sent and later freed. */
        uint8_t *at = der;
        int written = i2d_ASN1_TYPE(type, &at);
        if (written <= 0) {
            LOG_ERROR(&ose_ciph_log, "Failed to encode ASN1_TYPE structure (%d)", written);
            status = OSE_E_FAILED;
        } else if (written != size) {
            LOG_ERROR(&ose_ciph_log, "Encoded data size (%d) does not match expected one (%lu)", written,
                      (unsigned long)size);
            status = OSE_E_FAILED;
        } else if ((status = ose_tlv_prepare_empty_response(resp, cmd)) != 0 ||
                   (status = ose_tlv_add_param_to_resp(resp, area_size, der, (size_t)size, OSE_TLV_DER)) != 0) {
            LOG_ERROR(&ose_ciph_log, "Failed to add encoded data as a response parameter (%d)", status);
        }
    }
    OPENSSL_free(der);
    ASN1_TYPE_free(type);
    return status;
}

/* The reverse of the export: parameter 1 holds the DER, and its decoded contents, for CBC the IV,
   are loaded into the context named by parameter 0. */
static int ose_ciph_process_get_asn1_parameters(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    EVP_CIPHER_CTX *ctx;
    int status = ose_ciph_get_and_check_ctx(cmd, 0, &ctx);
    if (status != 0)
        return status;
    const uint8_t *der;
    uint32_t length;
    status = ose_tlv_get_param_from_cmd(&der, &length, 1, OSE_TLV_DER, cmd);
    if (status != 0) {
        LOG_ERROR(&ose_ciph_log, "Failed (%d) to retrieve DER-encoded data", status);
        return OSE_E_INVALID;
    }
    /* The decoder advances der, which is harmless because the pointer is local and not read again. */
    ASN1_TYPE *type = d2i_ASN1_TYPE(NULL, &der, (long)length);
    if (type == NULL) {
        LOG_ERROR(&ose_ciph_log, "Failed to decode DER-encoded ASN1_TYPE structure (%d)", OSE_E_FAILED);
        return OSE_E_FAILED;
    }
    int result = EVP_CIPHER_asn1_to_param(ctx, type);
    /* Freed before the result is judged, so both outcomes release it; the context has taken what
       it needs by then. */
    ASN1_TYPE_free(type);
    if (result < 1) {
        LOG_ERROR(&ose_ciph_log, "Failed to set parameters from an ASN1_TYPE structure (%d)", result);
        return OSE_E_FAILED;
    }
    /* The library's own result travels back as an integer parameter, so the client's wrapper can
       return the same value. */
    if ((status = ose_tlv_prepare_empty_response(resp, cmd)) != 0 ||
        (status = ose_tlv_add_int_to_resp_params(resp, area_size, result)) != 0)
        LOG_ERROR(&ose_ciph_log, "Failed (%d) to add get_asn1_params returned value to response", status);
    return status;
}

/* Controls */

/* What a control's pointer argument is: a byte buffer, a new cipher context, a multi-block
 * record, or nothing. */
typedef struct ose_ciph_ctrl {
    /* An EVP_CTRL_ code of the library, or one of the two codes defined here for generating and
       deleting a stored key. */
    int32_t type;
    /* Stays 0 for controls that take no argument. For the multi-block AAD control the client's
       value is replaced by the size of the library's record. */
    int32_t arg;
    uint8_t *buffer; /* byte controls; size bytes */
    /* The size the control asked for. It can be 0 although buffer is then one byte long. */
    size_t size;
    /* Destination of a context copy. It belongs to this record until it is registered. */
    EVP_CIPHER_CTX *copy;
    /* While set, the copy belongs to the context manager, and releasing this record must leave it
       alone. */
    int copy_registered;
    /* Owned here together with its out buffer, whereas its inp field only borrows the command's
       payload. */
    EVP_CTRL_TLS1_1_MULTIBLOCK_PARAM *mb;
    /* Capacity of the record's out buffer: the upper bound for the length the library reports, and
       the number of bytes wiped on release. */
    size_t mb_out_size;
} ose_ciph_ctrl;

/* Tells the parser whether an integer follows the control type. The answer has to be right for
   each type: a control wrongly left out would have its argument taken for the next parameter or
   refused as left over. */
static int ose_ciph_ctrl_takes_arg(int32_t type)
{
    switch (type) {
    case EVP_CTRL_SET_KEY_LENGTH:
    case EVP_CTRL_AEAD_SET_IVLEN:
    case EVP_CTRL_AEAD_GET_TAG:
    case EVP_CTRL_AEAD_SET_TAG:
    case EVP_CTRL_AEAD_SET_IV_FIXED:
    case EVP_CTRL_GCM_IV_GEN:
    case EVP_CTRL_CCM_SET_L:
    case EVP_CTRL_AEAD_TLS1_AAD:
    case EVP_CTRL_AEAD_SET_MAC_KEY:
    case EVP_CTRL_GCM_SET_IV_INV:
    case EVP_CTRL_TLS1_1_MULTIBLOCK_AAD:
    case EVP_CTRL_TLS1_1_MULTIBLOCK_MAX_BUFSIZE:
        return 1;
    default:
        return 0;
    }
}

/* Controls whose pointer argument is a copy of the command's type 2 parameter of arg bytes. */
static int ose_ciph_ctrl_copies_data(int32_t type)
{
    /* These five also appear in ose_ciph_ctrl_takes_arg, so arg has been read before its value is
       compared with the length of the data. A 16-byte tag comes as arg 16 followed by 16 bytes of
       data. */
    return type == EVP_CTRL_AEAD_SET_TAG || type == EVP_CTRL_AEAD_SET_IV_FIXED || type == EVP_CTRL_AEAD_TLS1_AAD ||
           type == EVP_CTRL_AEAD_SET_MAC_KEY || type == EVP_CTRL_GCM_SET_IV_INV;
}

/* A closed list, because a type without special treatment is passed to EVP_CIPHER_CTX_ctrl with a
   pointer chosen for it here; a control with other needs would get the wrong one. */
static int ose_ciph_ctrl_is_known(int32_t type)
{
    return ose_ciph_ctrl_takes_arg(type) || type == EVP_CTRL_INIT || type == EVP_CTRL_RAND_KEY ||
           type == EVP_CTRL_COPY || type == EVP_CTRL_TLS1_1_MULTIBLOCK_ENCRYPT ||
           type == EVP_CTRL_TLS1_1_MULTIBLOCK_DECRYPT || type == OSE_CIPH_CTRL_GENERATE_PERSISTENT_KEY ||
           type == OSE_CIPH_CTRL_DELETE_PERSISTENT_KEY;
}

/* The cursor moves on only after the value was read, so on failure it still stands at the
   offending parameter. */
static int ose_ciph_fetch_ctrl_arg(const ose_tlv_param **cursor, int32_t *value)
{
    if (*cursor == NULL) {
        LOG_ERROR(&ose_ciph_log, "Parameters list is empty");
        return OSE_E_INVALID;
    }
    int status = ose_tlv_get_int_from_param_desc(*cursor, value);
    if (status != 0)
        return status;
    *cursor = (*cursor)->next;
    return 0;
}

/* Prepares the pointer argument: a byte buffer, an empty context or a zeroed multi-block record.
   It does not release what it made when a later step fails; the parser does that on its way out. */
static int ose_ciph_ctrl_allocate_ptr(EVP_CIPHER_CTX *ctx, ose_ciph_ctrl *c)
{
    size_t size;
    switch (c->type) {
    case EVP_CTRL_RAND_KEY:
        /* The library writes a key of this length into the buffer, so the size comes from the
           context and not from the client. */
        size = (size_t)EVP_CIPHER_CTX_key_length(ctx);
        break;
    case OSE_CIPH_CTRL_GENERATE_PERSISTENT_KEY:
    case OSE_CIPH_CTRL_DELETE_PERSISTENT_KEY:
        size = OSE_CIPH_PERSISTENT_REF_SIZE;
        break;
    case EVP_CTRL_GCM_IV_GEN:
        /* The library reads 0 as a request for the whole IV and would write that many bytes, more
           than a buffer sized from arg could hold. */
        if (c->arg <= 0) {
            LOG_ERROR(&ose_ciph_log, "Limitation: arg <= 0 is not suported with EVP_CTRL_GCM_IV_GEN");
            return OSE_E_INVALID;
        }
        /* fall through */
    case EVP_CTRL_AEAD_GET_TAG:
    case EVP_CTRL_AEAD_SET_TAG:
    case EVP_CTRL_AEAD_SET_IV_FIXED:
    case EVP_CTRL_AEAD_TLS1_AAD:
    case EVP_CTRL_AEAD_SET_MAC_KEY:
    case EVP_CTRL_GCM_SET_IV_INV: {
        /* OpenSSL 3's GCM writes a fixed IV part and an invocation part at the IV's end without
         * checking them against the IV's length: longer ones would overrun the context. */
        int32_t bound = c->type == EVP_CTRL_AEAD_GET_TAG ? OSE_CIPH_TAG_MAX
                        : c->type == EVP_CTRL_GCM_IV_GEN ? OSE_CIPH_IV_GEN_MAX
                        : c->type == EVP_CTRL_AEAD_SET_IV_FIXED || c->type == EVP_CTRL_GCM_SET_IV_INV
                            ? EVP_CIPHER_CTX_iv_length(ctx)
                            : INT32_MAX;
        /* Must come before the conversion to size_t, where -1 would become the largest possible
           size. It also shuts out the library's special use of -1 with a fixed IV part. */
        if (c->arg < 0) {
            LOG_ERROR(&ose_ciph_log, "Provided size (%d) is not valid should be positive and fit in %zu bytes", c->arg,
                      sizeof(int32_t));
            return OSE_E_NO_MEMORY;
        }
        /* With the usual 12-byte GCM IV, a fixed part of 4 bytes passes and one of 13 is refused. */
        if (c->arg > bound) {
            LOG_ERROR(&ose_ciph_log, "Provided size (%d) is above the bound (%d) of this control", c->arg, bound);
            return OSE_E_INVALID;
        }
        size = (size_t)c->arg;
        break;
    }
    case EVP_CTRL_COPY:
        /* The copy needs an empty context as its destination and no byte buffer, so the function
           returns before the common allocation. */
        c->copy = EVP_CIPHER_CTX_new();
        if (c->copy == NULL) {
            LOG_ERROR(&ose_ciph_log, "Failed to allocate space for cipher context");
            return OSE_E_NO_MEMORY;
        }
        return 0;
    case EVP_CTRL_TLS1_1_MULTIBLOCK_AAD:
    case EVP_CTRL_TLS1_1_MULTIBLOCK_ENCRYPT:
        /* Zeroed, so that out is null and the release can run even if parsing stops before the
           output buffer exists. */
        c->mb = OPENSSL_zalloc(sizeof *c->mb);
        if (c->mb == NULL) {
            LOG_ERROR(&ose_ciph_log, "Failed to allocate space for TLS MB PARAM structure");
            return OSE_E_NO_MEMORY;
        }
        return 0;
    default:
        LOG_ERROR(&ose_ciph_log, "%d is not a supported value for type argument", c->type);
        return OSE_E_INVALID;
    }
    /* One byte stands in for none: a zero-length control still gets a pointer. */
    c->buffer = OPENSSL_zalloc(size ? size : 1);
    if (c->buffer == NULL) {
        LOG_ERROR(&ose_ciph_log, "Failed to allocate space for p_ptr byte array");
        return OSE_E_NO_MEMORY;
    }
    /* Keeps the asked-for size, 0 included; ose_ciph_free_ctrl_ptr applies the same one-byte rule
       when it wipes. */
    c->size = size;
    return 0;
}

/* Reads a full unsigned 32-bit value and leaves its range to the caller. The cursor moves only
   when type and length were right. */
static int ose_ciph_fetch_mb_u32(const ose_tlv_param **cursor, uint32_t *value)
{
    const ose_tlv_param *d = *cursor;
    if (d == NULL) {
        LOG_ERROR(&ose_ciph_log, "Not enough parameters in the list");
        return OSE_E_INVALID;
    }
    if (d->type != OSE_TLV_POS_INT || d->length != 4) {
        LOG_ERROR(&ose_ciph_log, "Wrong parameter: type is %hhu (exp. %u) and size is %lu (exp. %zu)", (uint8_t)d->type,
                  OSE_TLV_POS_INT, (unsigned long)d->length, (size_t)4);
        return OSE_E_INVALID;
    }
    *value = ose_tlv_get_u32(d->payload);
    *cursor = d->next;
    return 0;
}

/* Length, input of that length, interleave; for the encryption also the output buffer. The
 * library writes up to n + 57 bytes per record (OSE_CIPH_MB_RECORD_OVERHEAD) and knows only
 * 4 or 8 records, so the output is sized from that, in 64 bits, over a bounded input. */
static int ose_ciph_fetch_ctrl_tls11_mb_param_ptr(const ose_tlv_param **cursor, ose_ciph_ctrl *c)
{
    uint32_t length, interleave;
    int status = ose_ciph_fetch_mb_u32(cursor, &length);
    if (status != 0)
        return status;
    const ose_tlv_param *input = *cursor;
    if (input == NULL) {
        LOG_ERROR(&ose_ciph_log, "Not enough parameters in the list");
        return OSE_E_INVALID;
    }
    /* The length is stated twice, as an integer and by the data parameter itself. They must agree,
       since the library reads len bytes from inp. */
    if (input->type != OSE_TLV_DATA || input->length != length) {
        LOG_ERROR(&ose_ciph_log, "Wrong parameter: type is %hhu (exp. %u) and size is %lu (exp. %zu)",
                  (uint8_t)input->type, OSE_TLV_DATA, (unsigned long)input->length, (size_t)length);
        return OSE_E_INVALID;
    }
    *cursor = input->next;
    if ((status = ose_ciph_fetch_mb_u32(cursor, &interleave)) != 0)
        return status;
    /* Only the pointer is kept: the input stays in the command and must not be freed with the
       record. */
    c->mb->inp = input->payload;
    c->mb->len = length;
    c->mb->interleave = interleave;
    /* The AAD control produces no records, so out stays null and the checks on the encryption's
       output do not apply. */
    if (c->type != EVP_CTRL_TLS1_1_MULTIBLOCK_ENCRYPT)
        return 0;
    if (interleave != 4 && interleave != 8) {
        LOG_ERROR(&ose_ciph_log, "Interleave (%lu) is not valid (expected 4 or 8)", (unsigned long)interleave);
        return OSE_E_INVALID;
    }
    if (length > OSE_CIPH_MB_LEN_MAX) {
        LOG_ERROR(&ose_ciph_log, "Input length (%lu) is above the bound (%u)", (unsigned long)length,
                  OSE_CIPH_MB_LEN_MAX);
        return OSE_E_INVALID;
    }
    /* At 57 bytes of overhead, 8192 bytes in 4 records get 8192 + 4 * 57 = 8420 bytes. The bounds
       on interleave and length must stay ahead of this line, because the result is narrowed to
       size_t for the allocation. */
    uint64_t size = (uint64_t)length + (uint64_t)interleave * OSE_CIPH_MB_RECORD_OVERHEAD;
    c->mb->out = OPENSSL_zalloc((size_t)size);
    if (c->mb->out == NULL) {
        LOG_ERROR(&ose_ciph_log, "Failed to allocate space for TLS MB PARAM out field");
        LOG_ERROR(&ose_ciph_log, "Failed to allocate TLS MB PARAM out field");
        return OSE_E_NO_MEMORY;
    }
    c->mb_out_size = (size_t)size;
    return 0;
}

/* Fills what ose_ciph_ctrl_allocate_ptr made, so it must run after it. On success the cursor
   stands behind the consumed parameters, which lets the parser spot surplus ones. */
static int ose_ciph_fetch_ctrl_ptr(const ose_tlv_param **cursor, ose_ciph_ctrl *c)
{
    const ose_tlv_param *d = *cursor;
    if (d == NULL) {
        LOG_ERROR(&ose_ciph_log, "No parameters in the list");
        return OSE_E_INVALID;
    }
    if (ose_ciph_ctrl_copies_data(c->type)) {
        /* The buffer was allocated with arg bytes, so this equality is what keeps the copy inside
           it. */
        if (d->type != OSE_TLV_DATA || d->length != (uint32_t)c->arg) {
            LOG_ERROR(&ose_ciph_log, "Parameter is not valid: type is %hhu (exp. %u) and size is %lu (exp. %d)",
                      (uint8_t)d->type, OSE_TLV_DATA, (unsigned long)d->length, c->arg);
            return OSE_E_INVALID;
        }
        memcpy(c->buffer, d->payload, d->length);
    } else if (c->type == OSE_CIPH_CTRL_DELETE_PERSISTENT_KEY) {
        if (d->type != OSE_TLV_KEY || d->length < OSE_CIPH_PERSISTENT_REF_SIZE) {
            LOG_ERROR(&ose_ciph_log, "Parameter is not valid: type is %hhu (exp. %u) and size is %lu (exp. <= %zu)",
                      (uint8_t)d->type, OSE_TLV_KEY, (unsigned long)d->length, (size_t)OSE_CIPH_PERSISTENT_REF_SIZE);
            return OSE_E_INVALID;
        }
        /* The parameter may be as long as a key, with the reference at its start; only the
           reference is taken. */
        memcpy(c->buffer, d->payload, OSE_CIPH_PERSISTENT_REF_SIZE);
        /* Looks at the form alone. Whether the handle names a cipher key is decided when the
           deletion runs. */
        if (!ose_ciph_is_valid_persistent_asset(c->buffer)) {
            LOG_ERROR(&ose_ciph_log, "Parameter is not valid: it is not a valid persistent asset reference");
            return OSE_E_INVALID;
        }
    } else if (c->type == EVP_CTRL_TLS1_1_MULTIBLOCK_AAD || c->type == EVP_CTRL_TLS1_1_MULTIBLOCK_ENCRYPT) {
        /* Returns directly because the helper consumes three parameters and has already moved the
           cursor. */
        return ose_ciph_fetch_ctrl_tls11_mb_param_ptr(cursor, c);
    } else {
        LOG_ERROR(&ose_ciph_log, "Provided type (%d) is not supported", c->type);
        return OSE_E_INVALID;
    }
    *cursor = d->next;
    return 0;
}

/* Releases what a control request acquired, whichever step it reached. The pointers are cleared at
   the end, so a second call on the same record does nothing. */
static void ose_ciph_free_ctrl_ptr(ose_ciph_ctrl *c)
{
    /* Buffers may hold a key, a tag or a reference: wiped before they go back. */
    if (c->buffer)
        OPENSSL_clear_free(c->buffer, c->size ? c->size : 1);
    if (c->mb) {
        /* out is reached through the record and has to go first; with no out buffer the call has
           nothing to do. */
        OPENSSL_clear_free(c->mb->out, c->mb_out_size);
        OPENSSL_free(c->mb);
    }
    /* A registered copy lives on under its handle. If the registration was undone, the flag has
       been cleared and the copy is freed here. */
    if (c->copy && !c->copy_registered)
        EVP_CIPHER_CTX_free(c->copy);
    c->buffer = NULL;
    c->mb = NULL;
    c->copy = NULL;
}

/* Reads the parameters in fixed order: handle, control type, arg where the type takes one, then
   the pointer's contents. *c must arrive zeroed. On failure the record is released here; on
   success that falls to the caller. */
static int ose_ciph_parse_ctrl_cmd_params(const uint8_t *cmd, EVP_CIPHER_CTX **ctx, ose_ciph_ctrl *c)
{
    int status = ose_ciph_get_and_check_ctx(cmd, 0, ctx);
    if (status != 0)
        return status;
    ose_tlv_param *list = NULL;
    if ((status = ose_tlv_add_cmd_params_to_list(cmd, &list)) != 0) {
        LOG_ERROR(&ose_ciph_log, "Failed (%d) to build a parameters list from received command", status);
        return OSE_E_INVALID;
    }
    status = OSE_E_INVALID;
    const ose_tlv_param *cursor;
    if (list == NULL || list->type != OSE_TLV_CTX_HANDLE) {
        LOG_ERROR(&ose_ciph_log, "Built parameters list is not valid (handle step)");
        goto done;
    }
    cursor = list->next;
    if (cursor == NULL || ose_tlv_get_int_from_param_desc(cursor, &c->type) != 0) {
        LOG_ERROR(&ose_ciph_log, "Built parameters list is not valid (type step)");
        goto done;
    }
    cursor = cursor->next;
    /* Refused before arg is read, since how the remaining parameters are read depends on the type. */
    if (!ose_ciph_ctrl_is_known(c->type)) {
        LOG_ERROR(&ose_ciph_log, "Provided type (%d) is not supported", c->type);
        goto done;
    }
    /* A successful fetch leaves status at 0, so the failures after this point set it again before
       they jump to done. */
    if (ose_ciph_ctrl_takes_arg(c->type) && (status = ose_ciph_fetch_ctrl_arg(&cursor, &c->arg)) != 0) {
        LOG_ERROR(&ose_ciph_log, "Failed (%d) to fetch arg parameter from the command", status);
        goto done;
    }
    /* OpenSSL 3 takes arg as the largest fragment and asserts, ending the process, on 0. */
    if (c->type == EVP_CTRL_TLS1_1_MULTIBLOCK_MAX_BUFSIZE && c->arg < 1) {
        LOG_ERROR(&ose_ciph_log, "Fragment size (%d) is not valid, must be positive", c->arg);
        status = OSE_E_INVALID;
        goto done;
    }
    /* The library checks arg against the size of the record it is given: 16 bytes on the 32-bit
     * target, 32 on a 64-bit build. */
    if (c->type == EVP_CTRL_TLS1_1_MULTIBLOCK_AAD)
        c->arg = (int32_t)sizeof(EVP_CTRL_TLS1_1_MULTIBLOCK_PARAM);
    /* The six types listed first have no pointer argument, so the library gets null for them. The
       others need one prepared. */
    switch (c->type) {
    case EVP_CTRL_INIT:
    case EVP_CTRL_SET_KEY_LENGTH:
    case EVP_CTRL_AEAD_SET_IVLEN:
    case EVP_CTRL_CCM_SET_L:
    case EVP_CTRL_TLS1_1_MULTIBLOCK_DECRYPT:
    case EVP_CTRL_TLS1_1_MULTIBLOCK_MAX_BUFSIZE:
        break;
    default:
        /* A copy of the command's data is made only once the data is there: arg alone would
         * make the service allocate what the client names, up to 2 GiB. */
        if (ose_ciph_ctrl_copies_data(c->type) &&
            (cursor == NULL || cursor->type != OSE_TLV_DATA || cursor->length != (uint32_t)c->arg)) {
            LOG_ERROR(&ose_ciph_log, "Parameter is not valid: type is %hhu (exp. %u) and size is %lu (exp. %d)",
                      (uint8_t)(cursor ? cursor->type : 0), OSE_TLV_DATA,
                      (unsigned long)(cursor ? cursor->length : 0), c->arg);
            status = OSE_E_INVALID;
            goto done;
        }
        if ((status = ose_ciph_ctrl_allocate_ptr(*ctx, c)) != 0) {
            LOG_ERROR(&ose_ciph_log, "Failed (%d) to allocate ressources for p_ptr", status);
            goto done;
        }
        /* The remaining types use the pointer for output only, such as a tag, a generated key or a
           copied context, so the command carries nothing to fill it with. */
        if (ose_ciph_ctrl_copies_data(c->type) || c->type == OSE_CIPH_CTRL_DELETE_PERSISTENT_KEY ||
            c->type == EVP_CTRL_TLS1_1_MULTIBLOCK_AAD || c->type == EVP_CTRL_TLS1_1_MULTIBLOCK_ENCRYPT) {
            if ((status = ose_ciph_fetch_ctrl_ptr(&cursor, c)) != 0) {
                LOG_ERROR(&ose_ciph_log, "Failed (%d) to get pointer argument parameter contents from the command",
                          status);
                goto done;
            }
        }
        break;
    }
    status = OSE_E_INVALID;
    /* Each step moved the cursor past what it used, so anything left was not expected:
       EVP_CTRL_INIT followed by an integer fails here. */
    if (cursor != NULL) {
        LOG_ERROR(&ose_ciph_log, "There are unexpected parameters in the command");
        goto done;
    }
    status = 0;
done:
    ose_tlv_free_param_list(&list);
    if (status != 0)
        ose_ciph_free_ctrl_ptr(c);
    return status;
}

/* Makes a key that fits the context, stores it and writes its 16-byte reference to ref. The key
   itself does not go back to the client. ref needs room for the full 16 bytes. */
static int ose_ciph_generate_persistent_key(EVP_CIPHER_CTX *ctx, uint8_t *ref)
{
    /* A length of 0 or less leaves key null and ends in the same error as a failed allocation. */
    int length = EVP_CIPHER_CTX_key_length(ctx);
    uint8_t *key = length > 0 ? OPENSSL_zalloc((size_t)length) : NULL;
    if (key == NULL) {
        LOG_ERROR(&ose_ciph_log, "Can't allocate %d bytes", length);
        return OSE_E_NO_MEMORY;
    }
    int status = 0;
    int result = EVP_CIPHER_CTX_rand_key(ctx, key);
    const uint8_t *handle = NULL;
    if (result != 1) {
        LOG_ERROR(&ose_ciph_log, "Failed (%d) to generate the key", result);
        status = OSE_E_FAILED;
    } else if ((status = am_ctx_save_and_register_persistent(&handle, key, (size_t)length)) != 0) {
        LOG_ERROR(&ose_ciph_log, "Failed (%d) to save and register the key", status);
    } else {
        /* Builds the layout that ose_ciph_is_valid_persistent_asset checks. The order matters: the
           CRC covers handle and marker, so both must be in place before it is computed. */
        memcpy(ref, handle, AM_CTX_HANDLE_SIZE);
        ose_ciph_put_u32le(ref + 8, OSE_CIPH_PERSISTENT_MARKER);
        ose_ciph_put_u32le(ref + 12, ose_tools_crc32(ref, 12, 0));
    }
    /* Wiped on success as well: from here on the key is meant to exist only in the storage. */
    OPENSSL_clear_free(key, (size_t)length);
    return status;
}

static int ose_ciph_delete_persistent_key(const uint8_t *ref)
{
    /* The parser has checked the form of the reference; this looks at the object behind it, so the
       deletion cannot reach the public-key family's objects. */
    if (!ose_ciph_is_cipher_key_object(ref)) {
        LOG_ERROR(&ose_ciph_log, "Provided reference does not name a persistent cipher key");
        return OSE_E_INVALID;
    }
    return am_ctx_release_and_deregister_persistent(ref); /* its failures are logged there */
}

/* Answers in the library's manner, where 1 or more is success. The two stored-key functions return
   0 on success, hence the comparison that turns 0 into 1. */
static int ose_ciph_execute_ctrl(EVP_CIPHER_CTX *ctx, ose_ciph_ctrl *c)
{
    switch (c->type) {
    case EVP_CTRL_SET_KEY_LENGTH:
        return EVP_CIPHER_CTX_set_key_length(ctx, c->arg);
    case EVP_CTRL_RAND_KEY:
        return EVP_CIPHER_CTX_rand_key(ctx, c->buffer);
    case EVP_CTRL_COPY:
        return EVP_CIPHER_CTX_copy(c->copy, ctx);
    case OSE_CIPH_CTRL_GENERATE_PERSISTENT_KEY:
        return ose_ciph_generate_persistent_key(ctx, c->buffer) == 0;
    case OSE_CIPH_CTRL_DELETE_PERSISTENT_KEY:
        return ose_ciph_delete_persistent_key(c->buffer) == 0;
    default: {
        /* The allocation step sets at most one of buffer and mb, so this picks the one present, or
           null for a control that has no pointer argument. */
        void *ptr = c->buffer ? (void *)c->buffer : (void *)c->mb;
        return EVP_CIPHER_CTX_ctrl(ctx, c->type, c->arg, ptr);
    }
    }
}

/* Collects the answer as a parameter list, the library's result first and then what the control
   produced, and writes the response only if each part could be added. The status is that of the
   first step that failed. */
static int ose_ciph_prepare_ctrl_resp(const uint8_t *cmd, uint8_t *resp, size_t area_size, ose_ciph_ctrl *c,
                                      int result)
{
    ose_tlv_param *list = NULL;
    uint8_t result_bytes[4];
    ose_ciph_put_u32le(result_bytes, (uint32_t)result);
    int status = ose_tlv_add_pos_uint32_to_param_list(&list, result_bytes, sizeof result_bytes);
    if (status != 0) {
        LOG_ERROR(&ose_ciph_log, "Failed (%d) to add ctrl returned valueto the response parameters", status);
        return OSE_E_FAILED;
    }
    uint8_t interleave[4];
    const uint8_t *handle = NULL;
    switch (c->type) {
    case EVP_CTRL_RAND_KEY:
    case OSE_CIPH_CTRL_GENERATE_PERSISTENT_KEY:
    case EVP_CTRL_AEAD_GET_TAG:
    case EVP_CTRL_AEAD_TLS1_AAD:
    case EVP_CTRL_GCM_IV_GEN: {
        uint8_t type = c->type == EVP_CTRL_GCM_IV_GEN ? OSE_TLV_IV
                       : c->type == EVP_CTRL_AEAD_GET_TAG || c->type == EVP_CTRL_AEAD_TLS1_AAD ? OSE_TLV_DATA
                                                                                                : OSE_TLV_KEY;
        /* Sends size bytes, the amount the buffer was allocated for: for a tag this is arg, for a
           generated stored key the reference and not the key. */
        if ((status = ose_tlv_add_param_to_list(&list, type, (uint32_t)c->size, c->buffer)) != 0)
            LOG_ERROR(&ose_ciph_log, "Failed (%d) to add the buffer contents to parameters list", status);
        break;
    }
    case EVP_CTRL_COPY:
        /* Left until the copy has succeeded, so that a failed copy never receives a handle. */
        if ((status = am_ctx_register_transient(&handle, c->copy, 0, AM_CTX_KIND_CIPHER)) != 0) {
            LOG_ERROR(&ose_ciph_log, "Failed to register the cipher context (%d)", status);
            break;
        }
        /* From here the manager holds the copy; the flag keeps ose_ciph_free_ctrl_ptr from freeing
           a context that a handle still names. */
        c->copy_registered = 1;
        if ((status = ose_tlv_add_param_to_list(&list, OSE_TLV_CTX_HANDLE, AM_CTX_HANDLE_SIZE, handle)) != 0)
            LOG_ERROR(&ose_ciph_log, "Failed (%d) to add the cipher context to parameters list", status);
        break;
    case EVP_CTRL_TLS1_1_MULTIBLOCK_AAD:
        /* The library chooses the interleave during the AAD control and writes it into the record;
           the client needs it for the encryption that follows. */
        ose_ciph_put_u32le(interleave, c->mb->interleave);
        if ((status = ose_tlv_add_pos_uint32_to_param_list(&list, interleave, sizeof interleave)) != 0)
            LOG_ERROR(&ose_ciph_log, "Failed (%d) to add interleave field to parameters list", status);
        break;
    case EVP_CTRL_TLS1_1_MULTIBLOCK_ENCRYPT:
        /* For this control the result is the number of bytes written, and just as many are read
           from out for the response. It is therefore held to the buffer's size first. */
        if (result < 1 || (size_t)result > c->mb_out_size) {
            LOG_ERROR(&ose_ciph_log, "out field size (%d bytes) is not valid, should be > 0", result);
            status = OSE_E_INVALID;
        } else if ((status = ose_tlv_add_param_to_list(&list, OSE_TLV_DATA, (uint32_t)result, c->mb->out)) != 0) {
            LOG_ERROR(&ose_ciph_log, "Failed (%d) to add out filed to parameters list", status);
        }
        break;
    default:
        break;
    }
    if (status == 0 && (status = ose_tlv_prepare_resp_from_param_list(resp, cmd, area_size, list)) != 0)
        LOG_ERROR(&ose_ciph_log, "Failed (%d) build the response", status);
    ose_tlv_free_param_list(&list);
    /* The client will not learn the handle, so it is withdrawn. Clearing the flag gives the copy
       back to the record, and the caller's release then frees it. */
    if (status != 0 && c->copy_registered) {
        int undone = am_ctx_deregister(handle);
        if (undone != 0)
            LOG_WARNING(&ose_ciph_log, "Warning: Failed to deregister the cipher context (%d)", undone);
        c->copy_registered = 0;
    }
    return status;
}

int ose_ciph_process_ctrl(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    EVP_CIPHER_CTX *ctx;
    /* Zeroed because the release and the choice of pointer both read a null field as not in use. */
    ose_ciph_ctrl c = {0};
    int status = ose_ciph_parse_ctrl_cmd_params(cmd, &ctx, &c);
    if (status != 0) {
        LOG_ERROR(&ose_ciph_log, "Failed (%d) to fetch command parameters", status);
        return OSE_E_FAILED;
    }
    int result = ose_ciph_execute_ctrl(ctx, &c);
    /* The library reports failure as 0 or as a negative value, for instance when the cipher does
       not know the control. */
    if (result < 1) {
        LOG_ERROR(&ose_ciph_log, "Execution of ctrl function failed (%d)", result);
        ose_ciph_free_ctrl_ptr(&c);
        return OSE_E_FAILED;
    }
    /* The record must live until the response is complete, since the answer is built from its
       buffers. */
    status = ose_ciph_prepare_ctrl_resp(cmd, resp, area_size, &c, result);
    if (status != 0) {
        LOG_ERROR(&ose_ciph_log, "Failed (%d) to set up a response", status);
        /* A stored key whose reference could not be delivered would stay in the storage with
           nobody able to name it, so it is removed again. The reference begins with the handle, so
           the buffer serves as one. */
        if (c.type == OSE_CIPH_CTRL_GENERATE_PERSISTENT_KEY) {
            int undone = am_ctx_release_and_deregister_persistent(c.buffer);
            if (undone != 0)
                LOG_ERROR(&ose_ciph_log, "Release and deregister persistent operation failed (%d)", undone);
            OPENSSL_cleanse(c.buffer, c.size);
        }
        status = OSE_E_FAILED;
    }
    ose_ciph_free_ctrl_ptr(&c);
    return status;
}

/* The family handler */

int ose_ciph_process_command(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    /* A command that fails this check returns at once; the exits after it go through
       ose_tools_close_response. */
    int status = ose_tools_check_family(cmd, resp, area_size, OSE_FAMILY_CIPH);
    if (status != 0)
        return status;
    ose_cmd_header h;
    ose_tlv_read_cmd_header(cmd, &h);
    /* Answered before the algorithm check, because the query is about the table as a whole and not
       about one entry. */
    if (h.op == OSE_TOOLS_SUPPORTED_ALGOS_OP) {
        status = ose_tools_process_get_supported_algos(cmd, resp, area_size, ose_ciph_algos, OSE_CIPH_ALGO_COUNT,
                                                       ose_ciph_available);
        if (status != 0) {
            LOG_ERROR(&ose_ciph_log, "Failed to process get supported algos for ciphers (%d)", status);
            status = OSE_E_FAILED;
        }
        return ose_tools_close_response(cmd, resp, area_size, status);
    }
    /* Refuses an identifier that is not in the table once for the handlers. Whether the library
       implements it is a separate matter, found out by the init. */
    if (ose_tools_is_algo_supported(ose_ciph_algos, OSE_CIPH_ALGO_COUNT, h.algo) == NULL) {
        LOG_ERROR(&ose_ciph_log, "Requested cipher algorithm (0x%02hhx) is not supported", h.algo);
        return ose_tools_close_response(cmd, resp, area_size, OSE_E_INVALID);
    }
    const char *name;
    switch (h.op) {
    case OSE_CIPH_INIT:
        name = "init";
        status = ose_ciph_process_init(cmd, resp, area_size);
        break;
    case OSE_CIPH_CLEANUP:
        name = "cleanup";
        status = ose_ciph_process_cleanup(cmd, resp);
        break;
    case OSE_CIPH_DO_CIPHER:
        name = "do_cipher command";
        status = ose_ciph_process_do_cipher(cmd, resp, area_size);
        break;
    case OSE_CIPH_SET_ASN1_PARAMS:
        name = "set_asn1_params";
        status = ose_ciph_process_set_asn1_parameters(cmd, resp, area_size);
        break;
    case OSE_CIPH_GET_ASN1_PARAMS:
        name = "get_asn1_params";
        status = ose_ciph_process_get_asn1_parameters(cmd, resp, area_size);
        break;
    case OSE_CIPH_CTRL:
        name = "ctrl";
        status = ose_ciph_process_ctrl(cmd, resp, area_size);
        break;
    default:
        LOG_ERROR(&ose_ciph_log, "Command ID operation not supported (0x%02hhx)", h.op);
        return ose_tools_close_response(cmd, resp, area_size, OSE_E_INVALID);
    }
    /* The handlers' different codes end up in the log; the closing step gets OSE_E_FAILED for each
       of them. */
    if (status != 0) {
        LOG_ERROR(&ose_ciph_log, "Failed to process cipher %s (%d)", name, status);
        status = OSE_E_FAILED;
    }
    return ose_tools_close_response(cmd, resp, area_size, status);
}
