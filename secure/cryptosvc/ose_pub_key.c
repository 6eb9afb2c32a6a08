#include "ose_pub_key.h"

#include "am_context.h"
#include "log.h"
#include "ose_digests.h"
#include "ose_result.h"
#include "ose_tlv.h"
#include "ose_tools.h"
#include "setup.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>

static const log_module ose_pkey_log = {"OSE_PKEY", 10, 0, 0xFFFFFFFF};

static const ose_tools_algo ose_pkey_algos[] = {{0x01, NID_X9_62_id_ecPublicKey}};
#define OSE_PKEY_ALGO_COUNT (sizeof ose_pkey_algos / sizeof ose_pkey_algos[0])

/* Control commands a client may pass (OpenSSL's public numbers). */
enum {
    OSE_PKEY_CTRL_MD = EVP_PKEY_CTRL_MD,
    OSE_PKEY_CTRL_PEER_KEY = EVP_PKEY_CTRL_PEER_KEY,
    OSE_PKEY_CTRL_DIGESTINIT = EVP_PKEY_CTRL_DIGESTINIT,
    OSE_PKEY_CTRL_EC_CURVE_NID = EVP_PKEY_CTRL_EC_PARAMGEN_CURVE_NID,
};

static int ose_pkey_available(int32_t nid)
{
    return setup_pkey_type_available(nid);
}

int ose_pkey_get_algo_nid(int32_t *nid, uint8_t algo)
{
    return ose_tools_get_algo_nid(nid, algo, ose_pkey_algos, OSE_PKEY_ALGO_COUNT);
}

static int ose_pkey_check_nb_params(const uint8_t *cmd, uint32_t min, uint32_t max)
{
    ose_cmd_header h;
    ose_tlv_read_cmd_header(cmd, &h);
    if (h.nb_params < min || h.nb_params > max) {
        LOG_ERROR(&ose_pkey_log, "Invalid number of parameters!");
        return OSE_E_INVALID;
    }
    return 0;
}

static uint32_t ose_pkey_nb_params(const uint8_t *cmd)
{
    return ose_tlv_get_u32(cmd + 8);
}

int ose_pkey_get_and_check_ctx(const uint8_t *cmd, size_t index, EVP_PKEY_CTX **ctx)
{
    void *data;
    int status = ose_tools_get_ctx_structure(cmd, index, AM_CTX_KIND_PKEY, &data);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to retrieve registered context...", status);
        return OSE_E_INVALID;
    }
    int32_t nid;
    if (ose_pkey_get_algo_nid(&nid, cmd[1]) != 0) {
        LOG_ERROR(&ose_pkey_log, "Command algo does not match provided context one...");
        return OSE_E_INVALID;
    }
    *ctx = data;
    return 0;
}

int ose_pkey_get_and_check_pkey_st(const uint8_t *cmd, size_t index, EVP_PKEY **key)
{
    void *data;
    int status = ose_tools_get_key_structure(cmd, index, AM_CTX_KIND_KEY, &data);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to retrieve registered asymmetric key structure...", status);
        return OSE_E_INVALID;
    }
    int32_t nid;
    status = ose_pkey_get_algo_nid(&nid, cmd[1]);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to retrieve NID corresponding to provided command ID...", status);
        return OSE_E_INVALID;
    }
    if (EVP_PKEY_id(data) != nid) {
        LOG_ERROR(&ose_pkey_log, "Command algo does not match provided key structure one...");
        *key = NULL;
        return OSE_E_INVALID;
    }
    *key = data;
    return 0;
}

/* Every operation's context or key, with the caller's failure line. */
static int ose_pkey_ctx_at(const uint8_t *cmd, size_t index, EVP_PKEY_CTX **ctx)
{
    int status = ose_pkey_get_and_check_ctx(cmd, index, ctx);
    if (status != 0)
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to get registered context (or is invalid)!", status);
    return status;
}

static int ose_pkey_key_at(const uint8_t *cmd, size_t index, const char *which, EVP_PKEY **key)
{
    int status = ose_pkey_get_and_check_pkey_st(cmd, index, key);
    if (status != 0)
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to get registered asymmetric key%s structure (or is invalid)!", status,
                  which);
    return status;
}

/* Registers a new object of the family and answers with its handle alone. On failure the
 * registration is undone; the object stays the caller's to free. */
static int ose_pkey_register_and_respond(uint8_t *resp, const uint8_t *cmd, size_t area_size, void *object,
                                         uint8_t kind, const char *what)
{
    const uint8_t *handle = NULL;
    int status = am_ctx_register_transient(&handle, object, 0, kind);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to register the %s", status, what);
        return OSE_E_FAILED;
    }
    status = ose_tlv_prepare_empty_response(resp, cmd);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to set up an empty response", status);
    } else {
        uint8_t type = kind == AM_CTX_KIND_KEY ? OSE_TLV_KEY_HANDLE : OSE_TLV_CTX_HANDLE;
        status = ose_tlv_add_param_to_resp(resp, area_size, handle, AM_CTX_HANDLE_SIZE, type);
        if (status != 0)
            LOG_ERROR(&ose_pkey_log, "Failed (%d) to add %s handle as a response parameter", status, what);
    }
    if (status == 0)
        return 0;
    int undone = am_ctx_deregister(handle);
    if (undone != 0)
        LOG_WARNING(&ose_pkey_log, "Warning: Failed (%d) to deregister %s", undone, what);
    return OSE_E_FAILED;
}

static int ose_pkey_respond_empty(uint8_t *resp, const uint8_t *cmd)
{
    int status = ose_tlv_prepare_empty_response(resp, cmd);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to set up an empty response", status);
        return OSE_E_FAILED;
    }
    return 0;
}

static int ose_pkey_respond_int(uint8_t *resp, const uint8_t *cmd, size_t area_size, int32_t value,
                                const char *what)
{
    int status = ose_pkey_respond_empty(resp, cmd);
    if (status != 0)
        return status;
    status = ose_tlv_add_int_to_resp_params(resp, area_size, value);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to add %s returned value to the response", status, what);
        return OSE_E_FAILED;
    }
    return 0;
}

/* init, copy, cleanup */

static int ose_pkey_process_init(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    if (ose_pkey_check_nb_params(cmd, 0, 1) != 0)
        return OSE_E_INVALID;
    EVP_PKEY *key = NULL;
    int status;
    if (ose_pkey_nb_params(cmd) == 1 && (status = ose_pkey_get_and_check_pkey_st(cmd, 0, &key)) != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to get registered public key structure!", status);
        return OSE_E_INVALID;
    }
    int32_t nid;
    status = ose_pkey_get_algo_nid(&nid, cmd[1]);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to get requested algo NID (not supported)!", status);
        return OSE_E_INVALID;
    }
    EVP_PKEY_CTX *ctx = key ? EVP_PKEY_CTX_new(key, NULL) : EVP_PKEY_CTX_new_id(nid, NULL);
    if (ctx == NULL) {
        LOG_ERROR(&ose_pkey_log, "Context failed to be created!");
        return OSE_E_FAILED;
    }
    status = ose_pkey_register_and_respond(resp, cmd, area_size, ctx, AM_CTX_KIND_PKEY, "PKEY context");
    if (status != 0)
        EVP_PKEY_CTX_free(ctx);
    return status;
}

static int ose_pkey_process_copy(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    EVP_PKEY_CTX *ctx;
    if (ose_pkey_check_nb_params(cmd, 1, 1) != 0 || ose_pkey_ctx_at(cmd, 0, &ctx) != 0)
        return OSE_E_INVALID;
    EVP_PKEY_CTX *copy = EVP_PKEY_CTX_dup(ctx);
    if (copy == NULL) {
        LOG_ERROR(&ose_pkey_log, "Failed to copy source context!");
        return OSE_E_FAILED;
    }
    int status = ose_pkey_register_and_respond(resp, cmd, area_size, copy, AM_CTX_KIND_PKEY, "newly copied PKEY context");
    if (status != 0)
        EVP_PKEY_CTX_free(copy);
    return status;
}

/* Deregisters what the handle at 0 names (its context or key freed already); what names the
 * registration in the log: "the PKEY context", "the PKEY structure from asset manager". */
static int ose_pkey_release_at_0(const uint8_t *cmd, uint8_t *resp, uint8_t handle_type, const char *what)
{
    const uint8_t *handle;
    int status = ose_tlv_get_handle_from_cmd(cmd, 0, handle_type, &handle);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to fetch a handle (pos: 0) from the command", status);
        return OSE_E_FAILED;
    }
    status = am_ctx_deregister(handle);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to deregister %s", status, what);
        return OSE_E_FAILED;
    }
    return ose_pkey_respond_empty(resp, cmd);
}

static int ose_pkey_process_cleanup(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    (void)area_size;
    EVP_PKEY_CTX *ctx;
    if (ose_pkey_check_nb_params(cmd, 1, 1) != 0 || ose_pkey_ctx_at(cmd, 0, &ctx) != 0)
        return OSE_E_INVALID;
    EVP_PKEY_CTX_free(ctx);
    return ose_pkey_release_at_0(cmd, resp, OSE_TLV_CTX_HANDLE, "the PKEY context");
}

static int ose_pkey_process_pkey_free(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    (void)area_size;
    EVP_PKEY *key;
    if (ose_pkey_check_nb_params(cmd, 1, 1) != 0 || ose_pkey_key_at(cmd, 0, "", &key) != 0)
        return OSE_E_INVALID;
    /* EVP_PKEY_free clears the private scalar before the memory goes back. */
    EVP_PKEY_free(key);
    return ose_pkey_release_at_0(cmd, resp, OSE_TLV_KEY_HANDLE, "the PKEY structure from asset manager");
}

/* The operation initialisations */

typedef int (*ose_pkey_init_fn)(EVP_PKEY_CTX *ctx);

static int ose_pkey_process_op_init(const uint8_t *cmd, uint8_t *resp, ose_pkey_init_fn init, const char *name)
{
    EVP_PKEY_CTX *ctx;
    if (ose_pkey_check_nb_params(cmd, 1, 1) != 0 || ose_pkey_ctx_at(cmd, 0, &ctx) != 0)
        return OSE_E_INVALID;
    int result = init(ctx);
    if (result != 1) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to process %s", result, name);
        return OSE_E_FAILED;
    }
    return ose_pkey_respond_empty(resp, cmd);
}

typedef int (*ose_pkey_gen_fn)(EVP_PKEY_CTX *ctx, EVP_PKEY **key);

static int ose_pkey_process_gen(const uint8_t *cmd, uint8_t *resp, size_t area_size, ose_pkey_gen_fn gen,
                                const char *name)
{
    EVP_PKEY_CTX *ctx;
    if (ose_pkey_check_nb_params(cmd, 1, 1) != 0 || ose_pkey_ctx_at(cmd, 0, &ctx) != 0)
        return OSE_E_INVALID;
    EVP_PKEY *key = NULL;
    int result = gen(ctx, &key);
    if (result < 1) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to process %s", result, name);
        return OSE_E_FAILED;
    }
    int status = ose_pkey_register_and_respond(resp, cmd, area_size, key, AM_CTX_KIND_KEY, "EVP_PKEY structure");
    if (status != 0)
        EVP_PKEY_free(key);
    return status;
}

/* Outputs of a length the client first asks for (sign, signctx, derive) */

typedef struct ose_pkey_output {
    EVP_PKEY_CTX *ctx;
    EVP_MD_CTX *md_ctx; /* signctx */
    const uint8_t *data; /* sign */
    size_t data_length;
    int (*produce)(const struct ose_pkey_output *o, uint8_t *out, size_t *length);
    uint8_t type;
    const char *failure; /* the line of a failed production */
} ose_pkey_output;

static int ose_pkey_sign_output(const ose_pkey_output *o, uint8_t *out, size_t *length)
{
    return EVP_PKEY_sign(o->ctx, out, length, o->data, o->data_length);
}

static int ose_pkey_signctx_output(const ose_pkey_output *o, uint8_t *out, size_t *length)
{
    return setup_pkey_digest_sign(o->ctx, o->md_ctx, out, length);
}

static int ose_pkey_derive_output(const ose_pkey_output *o, uint8_t *out, size_t *length)
{
    return EVP_PKEY_derive(o->ctx, out, length);
}

/* The requested size at index: type 5, exactly 4 bytes, read as they are. */
static int ose_pkey_get_requested_size(const uint8_t *cmd, size_t index, uint32_t *size)
{
    const uint8_t *payload;
    uint32_t length;
    int status = ose_tlv_get_param_from_cmd(&payload, &length, index, OSE_TLV_POS_INT, cmd);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to fetch provided output buffer size!", status);
        return OSE_E_INVALID;
    }
    if (length != 4) {
        LOG_ERROR(&ose_pkey_log, "Command parameter size (%lu) is not valid!", (unsigned long)length);
        return OSE_E_INVALID;
    }
    *size = ose_tlv_get_u32(payload);
    return 0;
}

/* Without a requested size (size_index 0): the expected length. With one: the output itself,
 * which must then be asked for at exactly the expected length. */
static int ose_pkey_respond_output(const uint8_t *cmd, uint8_t *resp, size_t area_size, size_t size_index,
                                   const ose_pkey_output *o)
{
    uint32_t requested = 0;
    if (size_index != 0 && ose_pkey_get_requested_size(cmd, size_index, &requested) != 0)
        return OSE_E_INVALID;
    size_t expected = 0;
    int result = o->produce(o, NULL, &expected);
    if (result != 1 || expected == 0 || expected > UINT32_MAX) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to get expected size for the output", result);
        return OSE_E_FAILED;
    }
    int status;
    if (size_index == 0) {
        uint8_t raw[4];
        ose_tlv_put_u32(raw, (uint32_t)expected);
        status = ose_pkey_respond_empty(resp, cmd);
        if (status == 0 && (status = ose_tlv_add_param_to_resp(resp, area_size, raw, sizeof raw, OSE_TLV_POS_INT)) != 0) {
            LOG_ERROR(&ose_pkey_log, "Failed (%d) to add parameter to built response", status);
            status = OSE_E_FAILED;
        }
        return status;
    }
    if (requested != expected) {
        LOG_ERROR(&ose_pkey_log, "Provided output buffer size is not the same as expected output size");
        return OSE_E_INVALID;
    }
    uint8_t *out = OPENSSL_zalloc(expected);
    if (out == NULL) {
        LOG_ERROR(&ose_pkey_log, "Failed to allocate memory to store the output!");
        return OSE_E_NO_MEMORY;
    }
    size_t length = expected;
    result = o->produce(o, out, &length);
    if (result < 1) {
        LOG_ERROR(&ose_pkey_log, o->failure, result);
        status = OSE_E_FAILED;
    } else if ((status = ose_pkey_respond_empty(resp, cmd)) == 0 &&
               (status = ose_tlv_add_param_to_resp(resp, area_size, out, length, o->type)) != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to add parameter to built response", status);
        status = OSE_E_FAILED;
    }
    /* Signatures and, above all, shared secrets do not linger on the heap. */
    OPENSSL_clear_free(out, expected);
    return status;
}

static int ose_pkey_process_sign(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    ose_pkey_output o = {.produce = ose_pkey_sign_output, .type = OSE_TLV_SIGNATURE,
                         .failure = "Signature operation failed (%d)"};
    uint32_t n = ose_pkey_nb_params(cmd);
    if ((n != 1 && n != 3) ) {
        LOG_ERROR(&ose_pkey_log, "Invalid number of parameters!");
        return OSE_E_INVALID;
    }
    if (ose_pkey_ctx_at(cmd, 0, &o.ctx) != 0)
        return OSE_E_INVALID;
    if (n == 1)
        return ose_pkey_respond_output(cmd, resp, area_size, 0, &o);
    uint32_t length;
    int status = ose_tlv_get_param_from_cmd(&o.data, &length, 2, OSE_TLV_DATA, cmd);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to fetch data to sign!", status);
        return OSE_E_INVALID;
    }
    if (length == 0) {
        LOG_ERROR(&ose_pkey_log, "No data to sign has been provided!");
        return OSE_E_INVALID;
    }
    o.data_length = length;
    return ose_pkey_respond_output(cmd, resp, area_size, 1, &o);
}

static int ose_pkey_process_derive(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    ose_pkey_output o = {.produce = ose_pkey_derive_output, .type = OSE_TLV_SECRET,
                         .failure = "Shared secret derivation failed (%d)"};
    if (ose_pkey_check_nb_params(cmd, 1, 2) != 0 || ose_pkey_ctx_at(cmd, 0, &o.ctx) != 0)
        return OSE_E_INVALID;
    return ose_pkey_respond_output(cmd, resp, area_size, ose_pkey_nb_params(cmd) == 2 ? 1 : 0, &o);
}

/* The signature at index: type 12, not empty. */
static int ose_pkey_get_signature(const uint8_t *cmd, size_t index, const uint8_t **sig, uint32_t *length)
{
    int status = ose_tlv_get_param_from_cmd(sig, length, index, OSE_TLV_SIGNATURE, cmd);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to fetch the signature from the command!", status);
        return OSE_E_INVALID;
    }
    if (*length == 0) {
        LOG_ERROR(&ose_pkey_log, "Provided signature size (%lu) is not valid!", (unsigned long)*length);
        return OSE_E_INVALID;
    }
    return 0;
}

/* A verification's 1 or 0 as the answer; a negative result is a failure. */
static int ose_pkey_respond_verdict(const uint8_t *cmd, uint8_t *resp, size_t area_size, int result)
{
    if (result < 0) {
        LOG_ERROR(&ose_pkey_log, "Execution of signature verification function failed (%d)", result);
        return OSE_E_FAILED;
    }
    return ose_pkey_respond_int(resp, cmd, area_size, result, "verify");
}

static int ose_pkey_process_verify(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    EVP_PKEY_CTX *ctx;
    const uint8_t *sig, *data;
    uint32_t sig_length, data_length;
    if (ose_pkey_check_nb_params(cmd, 3, 3) != 0 || ose_pkey_ctx_at(cmd, 0, &ctx) != 0 ||
        ose_pkey_get_signature(cmd, 1, &sig, &sig_length) != 0)
        return OSE_E_INVALID;
    int status = ose_tlv_get_param_from_cmd(&data, &data_length, 2, OSE_TLV_DATA, cmd);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to fetch data to check against provided signature!", status);
        return OSE_E_INVALID;
    }
    if (data_length == 0) {
        LOG_ERROR(&ose_pkey_log, "Size (%lu) of the data to check against provided signature is not valid!",
                  (unsigned long)data_length);
        return OSE_E_INVALID;
    }
    return ose_pkey_respond_verdict(cmd, resp, area_size, EVP_PKEY_verify(ctx, sig, sig_length, data, data_length));
}

/* Signing and verifying over a digest context */

static int ose_pkey_process_sigverctx_init_core(const uint8_t *cmd, uint8_t *resp, size_t area_size,
                                                const char *name)
{
    EVP_PKEY_CTX *ctx;
    if (ose_pkey_check_nb_params(cmd, 1, 2) != 0)
        return OSE_E_INVALID;
    int status = ose_pkey_get_and_check_ctx(cmd, 0, &ctx);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to get registered public key context (or is invalid)!", status);
        return OSE_E_INVALID;
    }
    EVP_MD_CTX *md_ctx = NULL;
    int given = ose_pkey_nb_params(cmd) == 2;
    if (given && (status = ose_dgst_get_registered_context_from_cmd(cmd, 1, &md_ctx)) != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to retrieve registered digest context...", status);
        return OSE_E_INVALID;
    }
    if (!given && (md_ctx = EVP_MD_CTX_new()) == NULL) {
        LOG_ERROR(&ose_pkey_log, "Failed to allocate a digest context");
        return OSE_E_NO_MEMORY;
    }
    int result = setup_pkey_digest_init(md_ctx, EVP_PKEY_CTX_get0_pkey(ctx));
    if (result != 1) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to process %s_init", result, name);
        status = OSE_E_FAILED;
    } else if (given) {
        return ose_pkey_respond_empty(resp, cmd);
    } else {
        const uint8_t *handle;
        status = ose_dgst_register_new_context(&handle, md_ctx);
        if (status != 0) {
            LOG_ERROR(&ose_pkey_log, "Failed (%d) to register newly created hash context", status);
            status = OSE_E_FAILED;
        } else {
            if ((status = ose_pkey_respond_empty(resp, cmd)) == 0 &&
                (status = ose_tlv_add_param_to_resp(resp, area_size, handle, AM_CTX_HANDLE_SIZE, OSE_TLV_CTX_HANDLE)) != 0) {
                LOG_ERROR(&ose_pkey_log, "Failed (%d) to add newly created hash context handle as a response parameter",
                          status);
                status = OSE_E_FAILED;
            }
            if (status == 0)
                return 0;
            int undone = ose_dgst_deregister_and_free_new_context(handle);
            if (undone != 0)
                LOG_WARNING(&ose_pkey_log, "Warning: Failed (%d) to undo digest context registration", undone);
        }
    }
    if (!given)
        EVP_MD_CTX_free(md_ctx);
    return status;
}

static int ose_pkey_process_signctx_init(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    return ose_pkey_process_sigverctx_init_core(cmd, resp, area_size, "signctx");
}

static int ose_pkey_process_verifyctx_init(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    return ose_pkey_process_sigverctx_init_core(cmd, resp, area_size, "verifyctx");
}

/* The key context at 0 and the digest context at 1 of signctx and verifyctx. */
static int ose_pkey_get_ctx_pair(const uint8_t *cmd, EVP_PKEY_CTX **ctx, EVP_MD_CTX **md_ctx)
{
    int status = ose_pkey_get_and_check_ctx(cmd, 0, ctx);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to get registered public key context (or is invalid)!", status);
        return OSE_E_INVALID;
    }
    status = ose_dgst_get_registered_context_from_cmd(cmd, 1, md_ctx);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to get registered digest context!", status);
        return OSE_E_INVALID;
    }
    return 0;
}

static int ose_pkey_process_signctx(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    ose_pkey_output o = {.produce = ose_pkey_signctx_output, .type = OSE_TLV_SIGNATURE,
                         .failure = "Actual signature operation failed (%d)"};
    if (ose_pkey_check_nb_params(cmd, 2, 3) != 0 || ose_pkey_get_ctx_pair(cmd, &o.ctx, &o.md_ctx) != 0)
        return OSE_E_INVALID;
    return ose_pkey_respond_output(cmd, resp, area_size, ose_pkey_nb_params(cmd) == 3 ? 2 : 0, &o);
}

static int ose_pkey_process_verifyctx(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    EVP_PKEY_CTX *ctx;
    EVP_MD_CTX *md_ctx;
    const uint8_t *sig;
    uint32_t sig_length;
    if (ose_pkey_check_nb_params(cmd, 3, 3) != 0 || ose_pkey_get_ctx_pair(cmd, &ctx, &md_ctx) != 0 ||
        ose_pkey_get_signature(cmd, 2, &sig, &sig_length) != 0)
        return OSE_E_INVALID;
    return ose_pkey_respond_verdict(cmd, resp, area_size, setup_pkey_digest_verify(ctx, md_ctx, sig, sig_length));
}

/* ctrl */

typedef struct ose_pkey_ctrl_cmd {
    int command;
    int p1;
    void *p2;
} ose_pkey_ctrl_cmd;

/* The integer of a list descriptor, or 22 with the line of the step. */
static int ose_pkey_ctrl_int(const ose_tlv_param *d, int *value, const char *step)
{
    int32_t v;
    if (d == NULL || ose_tlv_get_int_from_param_desc(d, &v) != 0) {
        LOG_ERROR(&ose_pkey_log, "Built parameters list is not valid %s", step);
        return OSE_E_INVALID;
    }
    *value = v;
    return 0;
}

static int ose_pkey_parse_ctrl_list(const ose_tlv_param *list, int32_t nid, ose_pkey_ctrl_cmd *c)
{
    if (list == NULL || list->type != OSE_TLV_CTX_HANDLE) {
        LOG_ERROR(&ose_pkey_log, "Built parameters list is not valid (handle step)");
        return OSE_E_INVALID;
    }
    const ose_tlv_param *d = list->next;
    if (ose_pkey_ctrl_int(d, &c->command, "(cmd step)") != 0)
        return OSE_E_INVALID;
    d = d->next;
    c->p1 = 0;
    c->p2 = NULL;
    switch (c->command) {
    case OSE_PKEY_CTRL_MD: {
        int md_nid;
        if (ose_pkey_ctrl_int(d, &md_nid, "((only) p2 step)") != 0)
            return OSE_E_INVALID;
        const char *name = OBJ_nid2sn(md_nid);
        const EVP_MD *md = name ? EVP_get_digestbyname(name) : NULL;
        if (md == NULL) {
            LOG_ERROR(&ose_pkey_log, "Retrieved NID does not match an digest algo implementation descriptor");
            return OSE_E_INVALID;
        }
        c->p2 = (void *)md;
        d = d->next;
        break;
    }
    case OSE_PKEY_CTRL_PEER_KEY: {
        if (ose_pkey_ctrl_int(d, &c->p1, "wrong p1 in 'both p1 and p2 step'") != 0)
            return OSE_E_INVALID;
        d = d->next;
        void *peer;
        uint32_t size;
        if (d == NULL || d->type != OSE_TLV_KEY_HANDLE || d->length != AM_CTX_HANDLE_SIZE) {
            LOG_ERROR(&ose_pkey_log, "Built parameters list is not valid: wrong p_p2 in 'both p1 and p2 step'");
            return OSE_E_INVALID;
        }
        int status = am_ctx_get_transient_ctx_data(d->payload, AM_CTX_KIND_KEY, &peer, &size);
        if (status != 0) {
            LOG_ERROR(&ose_pkey_log, "Failed (%d) to retrieve peer key from provided handle", status);
            return OSE_E_INVALID;
        }
        if (EVP_PKEY_id(peer) != nid) {
            LOG_ERROR(&ose_pkey_log, "Retrieved key NID does not match command ID...");
            return OSE_E_INVALID;
        }
        c->p2 = peer;
        d = d->next;
        break;
    }
    case OSE_PKEY_CTRL_DIGESTINIT:
        break;
    case OSE_PKEY_CTRL_EC_CURVE_NID:
        if (ose_pkey_ctrl_int(d, &c->p1, "((only) p1 step)") != 0)
            return OSE_E_INVALID;
        d = d->next;
        break;
    default:
        LOG_ERROR(&ose_pkey_log, "Provided cmd (%d) is not supported", c->command);
        return OSE_E_INVALID;
    }
    if (d != NULL) {
        LOG_ERROR(&ose_pkey_log, "There are unexpected parameters in the command");
        return OSE_E_INVALID;
    }
    return 0;
}

static int ose_ctrl_parse_ctrl_cmd_params(const uint8_t *cmd, int32_t nid, EVP_PKEY_CTX **ctx, ose_pkey_ctrl_cmd *c)
{
    if (ose_pkey_ctx_at(cmd, 0, ctx) != 0)
        return OSE_E_INVALID;
    ose_tlv_param *list = NULL;
    int status = ose_tlv_add_cmd_params_to_list(cmd, &list);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to build a parameters list from received command", status);
        return OSE_E_INVALID;
    }
    status = ose_pkey_parse_ctrl_list(list, nid, c);
    ose_tlv_free_param_list(&list);
    return status;
}

static int ose_pkey_process_ctrl(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    int32_t nid;
    int status = ose_pkey_get_algo_nid(&nid, cmd[1]);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to retrieve NID corresponding to provided command ID...", status);
        return OSE_E_FAILED;
    }
    EVP_PKEY_CTX *ctx;
    ose_pkey_ctrl_cmd c;
    status = ose_ctrl_parse_ctrl_cmd_params(cmd, nid, &ctx, &c);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to retrieve ctrl command parameters", status);
        return OSE_E_FAILED;
    }
    int result = c.command == OSE_PKEY_CTRL_PEER_KEY
                     ? EVP_PKEY_derive_set_peer(ctx, c.p2)
                     : setup_pkey_ctx_ctrl(ctx, nid, EVP_PKEY_CTX_get_operation(ctx), c.command, c.p1, c.p2);
    if (result <= 0) {
        LOG_ERROR(&ose_pkey_log, "Execution of ctrl function failed (%d)", result);
        return OSE_E_FAILED;
    }
    return ose_pkey_respond_int(resp, cmd, area_size, result, "ctrl");
}

/* Key parts */

int ose_pkey_der_encode_key_part(EVP_PKEY *key, int part, uint8_t **buffer, size_t *length)
{
    if (part == OSE_PKEY_PART_PARAMS && EVP_PKEY_id(key) != EVP_PKEY_EC) {
        LOG_ERROR(&ose_pkey_log, "Provided key type (%d) is not supported", EVP_PKEY_id(key));
        return OSE_E_INVALID;
    }
    /* OpenSSL 3 leaves an error on its queue for a part the key lacks; it is a plain "absent". */
    ERR_set_mark();
    int size = part == OSE_PKEY_PART_PUBLIC   ? i2d_PublicKey(key, NULL)
               : part == OSE_PKEY_PART_PARAMS ? setup_pkey_i2d_params(key, NULL)
                                              : i2d_PrivateKey(key, NULL);
    ERR_pop_to_mark();
    if (size <= 0)
        return OSE_E_NOT_FOUND;
    uint8_t *out = OPENSSL_zalloc((size_t)size);
    if (out == NULL) {
        LOG_ERROR(&ose_pkey_log, "Failed to allocate data (%lu bytes) to store DER-encoded key part", (unsigned long)size);
        return OSE_E_NO_MEMORY;
    }
    uint8_t *at = out;
    int written = part == OSE_PKEY_PART_PUBLIC   ? i2d_PublicKey(key, &at)
                  : part == OSE_PKEY_PART_PARAMS ? setup_pkey_i2d_params(key, &at)
                                                 : i2d_PrivateKey(key, &at);
    if (written != size) {
        if (written < 1)
            LOG_ERROR(&ose_pkey_log, "Failed (%d) to DER-encode needed key part", written);
        else
            LOG_ERROR(&ose_pkey_log, "DER-encoded key part size (%d) is not what was expected (%lu)", written,
                      (unsigned long)size);
        OPENSSL_clear_free(out, (size_t)size);
        return OSE_E_FAILED;
    }
    *buffer = out;
    *length = (size_t)size;
    return 0;
}

int ose_pkey_der_decode_key_part(EVP_PKEY *key, int part, int key_type, const uint8_t *data, size_t length)
{
    if (part == OSE_PKEY_PART_PARAMS) {
        if (key_type != EVP_PKEY_EC) {
            LOG_ERROR(&ose_pkey_log, "Provided key type (%d) is not supported (probable corruption)", key_type);
            return OSE_E_INVALID;
        }
        EVP_PKEY *into = key;
        if (length > LONG_MAX || setup_pkey_d2i_params(key_type, &into, &data, (long)length) != key) {
            LOG_ERROR(&ose_pkey_log, "Failed to decode parameters part");
            return OSE_E_FAILED;
        }
        return 0;
    }
    if (setup_pkey_set_public(key, data, length) != 1) {
        LOG_ERROR(&ose_pkey_log, "Failed to decode public key part");
        return OSE_E_FAILED;
    }
    return 0;
}

/* Key encodings, comparisons and checks */

static int ose_pkey_process_pub_encode(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    EVP_PKEY *key;
    if (ose_pkey_check_nb_params(cmd, 1, 1) != 0 || ose_pkey_key_at(cmd, 0, "", &key) != 0)
        return OSE_E_INVALID;
    X509_PUBKEY *spki = NULL;
    int result = X509_PUBKEY_set(&spki, key);
    if (result != 1) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to build X509_PUBKEY structure from provided public key!", result);
        return OSE_E_FAILED;
    }
    int status = OSE_E_FAILED;
    uint8_t *der = NULL;
    int size = i2d_X509_PUBKEY(spki, NULL);
    if (size < 1) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to get the size needed for encoded data", size);
    } else if ((der = OPENSSL_zalloc((size_t)size)) == NULL) {
        LOG_ERROR(&ose_pkey_log, "Failed to allocate data (%lu bytes) to store DER-encoded key", (unsigned long)size);
        status = OSE_E_NO_MEMORY;
    } else {
        uint8_t *at = der;
        int written = i2d_X509_PUBKEY(spki, &at);
        if (written != size) {
            LOG_ERROR(&ose_pkey_log, "DER-encoded key size (%d) is not what expected (%lu)", written, (unsigned long)size);
        } else if ((status = ose_pkey_respond_empty(resp, cmd)) == 0 &&
                   (status = ose_tlv_add_param_to_resp(resp, area_size, der, (size_t)size, OSE_TLV_DER)) != 0) {
            LOG_ERROR(&ose_pkey_log, "Failed (%d) to add encoded data as a response parameter", status);
            status = OSE_E_FAILED;
        }
    }
    OPENSSL_free(der);
    X509_PUBKEY_free(spki);
    return status;
}

typedef int (*ose_pkey_cmp_fn)(const EVP_PKEY *a, const EVP_PKEY *b);

static int ose_pkey_process_pkey_cmp_core(const uint8_t *cmd, uint8_t *resp, size_t area_size, ose_pkey_cmp_fn cmp)
{
    EVP_PKEY *a, *b;
    if (ose_pkey_check_nb_params(cmd, 2, 2) != 0 || ose_pkey_key_at(cmd, 0, " (a)", &a) != 0 ||
        ose_pkey_key_at(cmd, 1, " (b)", &b) != 0)
        return OSE_E_INVALID;
    int result = cmp(a, b);
    if (result < 0) {
        LOG_ERROR(&ose_pkey_log, "An error (%d) occured during comparison!", result);
        return OSE_E_FAILED;
    }
    return ose_pkey_respond_int(resp, cmd, area_size, result, "comparison operation");
}

static int ose_pkey_process_priv_decode(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    if (ose_pkey_check_nb_params(cmd, 1, 1) != 0)
        return OSE_E_INVALID;
    const uint8_t *der;
    uint32_t length;
    int status = ose_tlv_get_param_from_cmd(&der, &length, 0, OSE_TLV_DER, cmd);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to get DER-encoded (encoded) private key from the command!", status);
        return OSE_E_INVALID;
    }
    if (length > OSE_TLV_INT_MAX) {
        LOG_ERROR(&ose_pkey_log, "Provided DER-encoded (encoded) private key size is too large!");
        return OSE_E_INVALID;
    }
    PKCS8_PRIV_KEY_INFO *info = d2i_PKCS8_PRIV_KEY_INFO(NULL, &der, (long)length);
    if (info == NULL) {
        LOG_ERROR(&ose_pkey_log, "Failed to decode provided DER-encoded (encoded) private!");
        return OSE_E_FAILED;
    }
    EVP_PKEY *key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (key == NULL) {
        LOG_ERROR(&ose_pkey_log, "Actual priv_decode operation failed!");
        return OSE_E_FAILED;
    }
    status = ose_pkey_register_and_respond(resp, cmd, area_size, key, AM_CTX_KIND_KEY, "newly created private key");
    if (status != 0)
        EVP_PKEY_free(key);
    return status;
}

static int ose_pkey_process_priv_encode(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    (void)cmd;
    (void)resp;
    (void)area_size;
    LOG_ERROR(&ose_pkey_log, "Private keys export is not allowed");
    return OSE_E_NOT_SUPPORTED;
}

static int ose_pkey_size_of(EVP_PKEY *key, int op)
{
    switch (op) {
    case OSE_PKEY_SIZE:
        return EVP_PKEY_size(key);
    case OSE_PKEY_BITS:
        return EVP_PKEY_bits(key);
    default:
        return EVP_PKEY_security_bits(key);
    }
}

static int ose_pkey_process_pkey_sizes_and_checks_core(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    EVP_PKEY *key;
    if (ose_pkey_check_nb_params(cmd, 1, 1) != 0 || ose_pkey_key_at(cmd, 0, "", &key) != 0)
        return OSE_E_INVALID;
    int op = cmd[3], result;
    if (op == OSE_PKEY_SIZE || op == OSE_PKEY_BITS || op == OSE_PKEY_SECURITY_BITS) {
        result = ose_pkey_size_of(key, op);
    } else {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, NULL);
        if (ctx == NULL) {
            LOG_ERROR(&ose_pkey_log, "Failed to initialize a pkey context!");
            return OSE_E_FAILED;
        }
        result = op == OSE_PKEY_CHECK ? EVP_PKEY_check(ctx)
                 : op == OSE_PKEY_PUB_CHECK ? EVP_PKEY_public_check(ctx)
                                            : EVP_PKEY_param_check(ctx);
        EVP_PKEY_CTX_free(ctx);
    }
    return ose_pkey_respond_int(resp, cmd, area_size, result, "get size operation");
}

static int ose_pkey_process_param_missing(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    EVP_PKEY *key;
    if (ose_pkey_check_nb_params(cmd, 1, 1) != 0 || ose_pkey_key_at(cmd, 0, "", &key) != 0)
        return OSE_E_INVALID;
    int result = EVP_PKEY_missing_parameters(key);
    if (result != 0 && result != 1) {
        LOG_ERROR(&ose_pkey_log, "Param missing operation returned an unexpected error (%d)!", result);
        return OSE_E_FAILED;
    }
    return ose_pkey_respond_int(resp, cmd, area_size, result, "param missing operation");
}

static int ose_pkey_copy_parameters(EVP_PKEY *to, EVP_PKEY *from)
{
    int result = EVP_PKEY_copy_parameters(to, from);
    if (result != 1) {
        LOG_ERROR(&ose_pkey_log, "Parameters copy failed (%d)", result);
        return OSE_E_FAILED;
    }
    return 0;
}

static int ose_pkey_process_param_copy(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    EVP_PKEY *from, *to;
    if (ose_pkey_check_nb_params(cmd, 1, 2) != 0 || ose_pkey_key_at(cmd, 0, " (from)", &from) != 0)
        return OSE_E_INVALID;
    if (ose_pkey_nb_params(cmd) == 2) {
        if (ose_pkey_key_at(cmd, 1, " (b)", &to) != 0)
            return OSE_E_INVALID;
        return ose_pkey_copy_parameters(to, from) ? OSE_E_FAILED : ose_pkey_respond_empty(resp, cmd);
    }
    if ((to = EVP_PKEY_new()) == NULL) {
        LOG_ERROR(&ose_pkey_log, "Failed to create a new key container!");
        return OSE_E_FAILED;
    }
    int status = ose_pkey_copy_parameters(to, from);
    if (status == 0)
        status = ose_pkey_register_and_respond(resp, cmd, area_size, to, AM_CTX_KIND_KEY, "newly created PKEY structure");
    if (status != 0)
        EVP_PKEY_free(to);
    return status;
}

/* The two type 9 parameters of import_pub_key: the parameters, then the point. */
static int ose_pkey_get_der_pair(const uint8_t *cmd, const uint8_t *part[2], uint32_t length[2])
{
    static const char *const what[2] = {"key parameters", "public key"};
    for (size_t i = 0; i < 2; ++i) {
        int status = ose_tlv_get_param_from_cmd(&part[i], &length[i], i, OSE_TLV_DER, cmd);
        if (status != 0) {
            LOG_ERROR(&ose_pkey_log, "Failed (%d) to get DER-encoded %s from the command!", status, what[i]);
            return OSE_E_INVALID;
        }
        if (length[i] < 1 || length[i] > OSE_TLV_INT_MAX) {
            LOG_ERROR(&ose_pkey_log, "Provided DER-encoded data sizes are not valid!");
            return OSE_E_INVALID;
        }
    }
    return 0;
}

static int ose_pkey_process_import_pub_key(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    const uint8_t *part[2];
    uint32_t length[2];
    int32_t nid;
    if (ose_pkey_check_nb_params(cmd, 2, 2) != 0 || ose_pkey_get_der_pair(cmd, part, length) != 0)
        return OSE_E_INVALID;
    if (ose_pkey_get_algo_nid(&nid, cmd[1]) != 0) {
        LOG_ERROR(&ose_pkey_log, "Requested algo for the key is not supported!");
        return OSE_E_INVALID;
    }
    EVP_PKEY *key = EVP_PKEY_new();
    if (key == NULL) {
        LOG_ERROR(&ose_pkey_log, "Failed to allocate space for a new EVP_PKEY structure");
        return OSE_E_FAILED;
    }
    /* The point can only be read against known parameters. */
    int status = ose_pkey_der_decode_key_part(key, OSE_PKEY_PART_PARAMS, nid, part[0], length[0]);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to decode provided key parameters!", status);
    } else if ((status = ose_pkey_der_decode_key_part(key, OSE_PKEY_PART_PUBLIC, nid, part[1], length[1])) != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to decode provided public key!", status);
    } else {
        status = ose_pkey_register_and_respond(resp, cmd, area_size, key, AM_CTX_KIND_KEY, "newly created public key");
    }
    if (status != 0)
        EVP_PKEY_free(key);
    return status ? OSE_E_FAILED : 0;
}

static int ose_pkey_process_export_pub_key(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    EVP_PKEY *key;
    if (ose_pkey_check_nb_params(cmd, 1, 1) != 0 || ose_pkey_key_at(cmd, 0, "", &key) != 0)
        return OSE_E_INVALID;
    static const int parts[2] = {OSE_PKEY_PART_PARAMS, OSE_PKEY_PART_PUBLIC};
    static const char *const what[2] = {"key parameters", "public key part"};
    uint8_t *der[2] = {NULL, NULL};
    size_t length[2] = {0, 0};
    int status = 0;
    for (size_t i = 0; i < 2 && status == 0; ++i) {
        status = ose_pkey_der_encode_key_part(key, parts[i], &der[i], &length[i]);
        if (status != 0)
            LOG_ERROR(&ose_pkey_log, "Failed (%d) to DER-encode %s", status, what[i]);
    }
    if (status == 0)
        status = ose_pkey_respond_empty(resp, cmd);
    for (size_t i = 0; i < 2 && status == 0; ++i) {
        status = ose_tlv_add_param_to_resp(resp, area_size, der[i], length[i], OSE_TLV_DER);
        if (status != 0)
            LOG_ERROR(&ose_pkey_log, "Failed (%d) to add encoded %s as a response parameter", status, what[i]);
    }
    for (size_t i = 0; i < 2; ++i)
        OPENSSL_free(der[i]);
    return status ? OSE_E_FAILED : 0;
}

/* Persistent keys: a table of labels under a fixed handle, one record per stored key.
 * Both are little-endian and closed by a CRC-32; the table is re-read by every operation. */

#define OSE_PKEY_PERS_MAX 32
#define OSE_PKEY_LABEL_SIZE 32
#define OSE_PKEY_ENTRY_SIZE (OSE_PKEY_LABEL_SIZE + AM_CTX_HANDLE_SIZE)
#define OSE_PKEY_TABLE_COUNT_AT (8 + OSE_PKEY_PERS_MAX * OSE_PKEY_ENTRY_SIZE)
#define OSE_PKEY_TABLE_CRC_AT (OSE_PKEY_TABLE_COUNT_AT + 4)
#define OSE_PKEY_TABLE_SIZE (OSE_PKEY_TABLE_CRC_AT + 4)
#define OSE_PKEY_RECORD_HEADER 28

const uint8_t ose_pkey_table_handle[AM_CTX_HANDLE_SIZE] = {'P', 'K', 'E', 'Y', ' ', 'M', 'A', 'P'};
const uint8_t ose_pkey_record_magic[8] = {'P', 'E', 'R', 'S', ' ', 'K', 'E', 'Y'};
static int ose_pkey_table_ready;

static uint8_t *ose_pkey_entry(uint8_t *table, size_t index)
{
    return table + 8 + index * OSE_PKEY_ENTRY_SIZE;
}

static void ose_pkey_table_seal(uint8_t *table)
{
    ose_tlv_put_u32(table + OSE_PKEY_TABLE_CRC_AT, ose_tools_crc32(table, OSE_PKEY_TABLE_CRC_AT, 0));
}

int ose_pkey_load_pers_keys_table(uint8_t **table)
{
    uint8_t *buffer = NULL;
    size_t size = 0;
    int status = am_ctx_get_persistent_ctx_data(ose_pkey_table_handle, &buffer, &size);
    if (status == OSE_E_NOT_FOUND)
        return OSE_E_NOT_FOUND;
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to retrieve persistent keys mapping table...", status);
        return OSE_E_FAILED;
    }
    const char *fault = NULL;
    if (size != OSE_PKEY_TABLE_SIZE)
        fault = "Retrieved persistent keys mapping table size is not valid...";
    else if (memcmp(buffer, ose_pkey_table_handle, sizeof ose_pkey_table_handle) != 0)
        fault = "Retrieved persistent keys mapping table magic is not valid...";
    else if (ose_tools_crc32(buffer, OSE_PKEY_TABLE_CRC_AT, 0) != ose_tlv_get_u32(buffer + OSE_PKEY_TABLE_CRC_AT))
        fault = "Retrieved persistent keys mapping table crc is not valid...";
    else if (ose_tlv_get_u32(buffer + OSE_PKEY_TABLE_COUNT_AT) > OSE_PKEY_PERS_MAX)
        fault = "Retrieved persistent keys mapping table count is not valid...";
    if (fault != NULL) {
        LOG_ERROR(&ose_pkey_log, "%s", fault);
        free(buffer);
        return OSE_E_BAD_MESSAGE;
    }
    *table = buffer;
    return 0;
}

static int ose_pkey_save_pers_keys_table(const uint8_t *table)
{
    int status = am_ctx_update_persistent(ose_pkey_table_handle, table, OSE_PKEY_TABLE_SIZE, 0);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to update persistent keys mapping table NVM version...", status);
        return OSE_E_FAILED;
    }
    return 0;
}

/* An empty table, stored anew under the table's handle. */
static int ose_pkey_save_empty_table(void)
{
    uint8_t *table = calloc(1, OSE_PKEY_TABLE_SIZE);
    if (table == NULL) {
        LOG_ERROR(&ose_pkey_log, "Failed to allocate space to store new keys mapping table...");
        return OSE_E_NO_MEMORY;
    }
    memcpy(table, ose_pkey_table_handle, sizeof ose_pkey_table_handle);
    ose_pkey_table_seal(table);
    const uint8_t *handle = ose_pkey_table_handle;
    int status = am_ctx_save_and_register_persistent(&handle, table, OSE_PKEY_TABLE_SIZE);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to save and register keys mapping table...", status);
        status = OSE_E_FAILED;
    }
    free(table);
    return status;
}

int ose_pkey_set_up_pers_keys_table(void)
{
    uint8_t *table = NULL;
    int status = ose_pkey_load_pers_keys_table(&table);
    if (status == OSE_E_NOT_FOUND) {
        status = ose_pkey_save_empty_table();
    } else if (status == OSE_E_BAD_MESSAGE) {
        /* Refusing every command of the family for good would lose the keys just the same. */
        LOG_ERROR(&ose_pkey_log, "Persistent keys mapping table is unreadable: starting with an empty one, "
                  "the keys stored under labels are lost");
        status = am_ctx_release_and_deregister_persistent(ose_pkey_table_handle); /* logged there */
        status = status == 0 ? ose_pkey_save_empty_table() : OSE_E_FAILED;
    } else if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to load keys mapping table...", status);
        status = OSE_E_FAILED;
    }
    free(table);
    if (status == 0)
        ose_pkey_table_ready = 1;
    return status;
}

static int ose_pkey_pers_keys_find_map(size_t *index, const char *label, uint8_t *table)
{
    uint32_t count = ose_tlv_get_u32(table + OSE_PKEY_TABLE_COUNT_AT);
    for (size_t i = 0; i < count; ++i) {
        if (strncmp(label, (const char *)ose_pkey_entry(table, i), OSE_PKEY_LABEL_SIZE) == 0) {
            *index = i;
            return 0;
        }
    }
    return OSE_E_NOT_FOUND;
}

static int ose_pkey_pers_keys_add_map(uint8_t *table, const char *label, const uint8_t *handle)
{
    uint32_t count = ose_tlv_get_u32(table + OSE_PKEY_TABLE_COUNT_AT);
    size_t index;
    if (count >= OSE_PKEY_PERS_MAX) {
        LOG_ERROR(&ose_pkey_log, "No free slot to add requested mapping...");
        return OSE_E_FAILED;
    }
    if (strlen(label) >= OSE_PKEY_LABEL_SIZE) {
        LOG_ERROR(&ose_pkey_log, "Provided label is too large!");
        return OSE_E_INVALID;
    }
    if (ose_pkey_pers_keys_find_map(&index, label, table) == 0) {
        LOG_ERROR(&ose_pkey_log, "Provided label is already present in the table, consider deleting existing key first!");
        return OSE_E_INVALID;
    }
    uint8_t *entry = ose_pkey_entry(table, count);
    memset(entry, 0, OSE_PKEY_ENTRY_SIZE);
    memcpy(entry, label, strlen(label));
    memcpy(entry + OSE_PKEY_LABEL_SIZE, handle, AM_CTX_HANDLE_SIZE);
    ose_tlv_put_u32(table + OSE_PKEY_TABLE_COUNT_AT, count + 1);
    ose_pkey_table_seal(table);
    return 0;
}

static int ose_pkey_pers_keys_remove_map(uint8_t *table, const char *label)
{
    size_t index;
    int status = ose_pkey_pers_keys_find_map(&index, label, table);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to find requested key lable in the table!", status);
        return OSE_E_FAILED;
    }
    uint32_t count = ose_tlv_get_u32(table + OSE_PKEY_TABLE_COUNT_AT);
    memmove(ose_pkey_entry(table, index), ose_pkey_entry(table, index + 1), (count - 1 - index) * OSE_PKEY_ENTRY_SIZE);
    memset(ose_pkey_entry(table, count - 1), 0, OSE_PKEY_ENTRY_SIZE);
    ose_tlv_put_u32(table + OSE_PKEY_TABLE_COUNT_AT, count - 1);
    ose_pkey_table_seal(table);
    return 0;
}

/* The record of a key: header, then the private part, the parameters and the public point. */
static int ose_pkey_pers_keys_encode_key(EVP_PKEY *key, uint8_t **record, size_t *size)
{
    static const char *const what[3] = {"public key", "key parameters", "private key"};
    uint8_t *part[3] = {NULL, NULL, NULL};
    size_t length[3] = {0, 0, 0};
    int status = 0;
    for (int i = OSE_PKEY_PART_PRIVATE; i >= OSE_PKEY_PART_PUBLIC && status == 0; --i) {
        status = ose_pkey_der_encode_key_part(key, i, &part[i], &length[i]);
        if (status == OSE_E_NOT_FOUND) {
            status = 0;
        } else if (status != 0) {
            LOG_ERROR(&ose_pkey_log, "Failed (%d) to encode %s!", status, what[i]);
            status = OSE_E_FAILED;
        }
    }
    if (status == 0 && length[OSE_PKEY_PART_PRIVATE] == 0 &&
        (length[OSE_PKEY_PART_PUBLIC] == 0 || length[OSE_PKEY_PART_PARAMS] == 0)) {
        LOG_ERROR(&ose_pkey_log, "To be stored, a key must have a private key part, or both public key and parameters!");
        status = OSE_E_FAILED;
    }
    size_t total = OSE_PKEY_RECORD_HEADER + length[0] + length[1] + length[2];
    uint8_t *out = status == 0 ? calloc(1, total) : NULL;
    if (status == 0 && out == NULL) {
        LOG_ERROR(&ose_pkey_log, "Failed to allocate memory for persistent key storage!");
        status = OSE_E_NO_MEMORY;
    }
    if (status == 0) {
        ose_tlv_put_u32(out + 4, (uint32_t)length[OSE_PKEY_PART_PRIVATE]);
        ose_tlv_put_u32(out + 8, (uint32_t)length[OSE_PKEY_PART_PUBLIC]);
        ose_tlv_put_u32(out + 12, (uint32_t)length[OSE_PKEY_PART_PARAMS]);
        memcpy(out + OSE_PKEY_RECORD_MAGIC_AT, ose_pkey_record_magic, sizeof ose_pkey_record_magic);
        ose_tlv_put_u32(out + 24, (uint32_t)EVP_PKEY_id(key));
        uint8_t *at = out + OSE_PKEY_RECORD_HEADER;
        static const int order[3] = {OSE_PKEY_PART_PRIVATE, OSE_PKEY_PART_PARAMS, OSE_PKEY_PART_PUBLIC};
        for (size_t i = 0; i < 3; ++i) {
            if (length[order[i]] != 0)
                memcpy(at, part[order[i]], length[order[i]]);
            at += length[order[i]];
        }
        ose_tlv_put_u32(out, ose_tools_crc32(out + 4, total - 4, 0));
        *record = out;
        *size = total;
    }
    for (size_t i = 0; i < 3; ++i)
        OPENSSL_clear_free(part[i], length[i]);
    return status;
}

/* A public key from the parameters and the point of a record. */
static int ose_pkey_decode_public(EVP_PKEY **key, int key_type, const uint8_t *params, size_t params_length,
                                  const uint8_t *point, size_t point_length)
{
    if ((*key = EVP_PKEY_new()) == NULL) {
        LOG_ERROR(&ose_pkey_log, "Failed to create a new EVP_PKEY structure");
        return OSE_E_FAILED;
    }
    int status = ose_pkey_der_decode_key_part(*key, OSE_PKEY_PART_PARAMS, key_type, params, params_length);
    if (status != 0)
        LOG_ERROR(&ose_pkey_log, "Failed to decode key parameters!");
    else if ((status = ose_pkey_der_decode_key_part(*key, OSE_PKEY_PART_PUBLIC, key_type, point, point_length)) != 0)
        LOG_ERROR(&ose_pkey_log, "Failed to decode public key part!");
    if (status != 0) {
        EVP_PKEY_free(*key);
        *key = NULL;
    }
    return status;
}

static int ose_pkey_pers_keys_decode_key(const uint8_t *record, size_t size, EVP_PKEY **key)
{
    uint32_t p = ose_tlv_get_u32(record + 4), q = ose_tlv_get_u32(record + 8), r = ose_tlv_get_u32(record + 12);
    int key_type = (int)ose_tlv_get_u32(record + 24);
    const uint8_t *private_part = record + OSE_PKEY_RECORD_HEADER, *params = private_part + p, *point = params + r;
    (void)size;
    if (p == 0) {
        if (q == 0 || r == 0) {
            LOG_ERROR(&ose_pkey_log, "Either private key part must be present, or both public key and parameters!");
            return OSE_E_INVALID;
        }
        return ose_pkey_decode_public(key, key_type, params, r, point, q);
    }
    const uint8_t *at = private_part;
    EVP_PKEY *decoded = d2i_PrivateKey(key_type, NULL, &at, (long)p);
    if (decoded == NULL) {
        LOG_ERROR(&ose_pkey_log, "Failed to decode private key!");
        return OSE_E_FAILED;
    }
    /* The private part carries the parameters and the point too: the other parts, when stored,
     * must agree with it (a provider key cannot have them decoded into it). */
    if (q > 0 && r > 0) {
        EVP_PKEY *public_key;
        int status = ose_pkey_decode_public(&public_key, key_type, params, r, point, q);
        int agree = status == 0 && setup_pkey_eq(decoded, public_key) == 1;
        EVP_PKEY_free(public_key);
        if (!agree) {
            LOG_ERROR(&ose_pkey_log, "Persistent key parts do not agree with each other (probable corruption)");
            EVP_PKEY_free(decoded);
            return OSE_E_FAILED;
        }
    }
    *key = decoded;
    return 0;
}

/* The label at index: 1 to 32 bytes, its last the only zero. */
static int ose_pkey_get_label(const uint8_t *cmd, size_t index, const char **label)
{
    const uint8_t *payload;
    uint32_t length;
    int status = ose_tlv_get_param_from_cmd(&payload, &length, index, OSE_TLV_LABEL, cmd);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to get key label from the command!", status);
        return OSE_E_INVALID;
    }
    if (length < 1 || length > OSE_PKEY_LABEL_SIZE || strnlen((const char *)payload, length) != length - 1) {
        LOG_ERROR(&ose_pkey_log, "Provided label size is not valid or consistent with contained string!");
        return OSE_E_INVALID;
    }
    *label = (const char *)payload;
    return 0;
}

/* The table, and the entry of a label that must (want_present) or must not be in it. */
static int ose_pkey_table_with_label(uint8_t **table, const char *label, int want_present, size_t *index)
{
    int status = ose_pkey_load_pers_keys_table(table);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to load persistent keys table!", status);
        return OSE_E_FAILED;
    }
    size_t found = 0;
    int present = ose_pkey_pers_keys_find_map(&found, label, *table) == 0;
    if (present == want_present) {
        if (index)
            *index = found;
        return 0;
    }
    if (present)
        LOG_ERROR(&ose_pkey_log, "Provided label (%s) is already present in the table!", label);
    else
        LOG_ERROR(&ose_pkey_log, "Provided label (%s) is not present in the table!", label);
    free(*table);
    *table = NULL;
    return present ? OSE_E_INVALID : OSE_E_NOT_FOUND;
}

static int ose_pkey_pers_keys_store_key(EVP_PKEY *key, const char *label)
{
    uint8_t *table, *record = NULL;
    size_t size = 0;
    int status = ose_pkey_table_with_label(&table, label, 0, NULL);
    if (status != 0)
        return status;
    status = ose_pkey_pers_keys_encode_key(key, &record, &size);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to prepare key structure for storage!", status);
        status = OSE_E_FAILED;
    } else {
        const uint8_t *handle = NULL;
        status = am_ctx_save_and_register_persistent(&handle, record, size);
        if (status != 0) {
            LOG_ERROR(&ose_pkey_log, "Failed (%d) to save and register created persistent key...", status);
            status = OSE_E_FAILED;
        } else {
            uint8_t saved[AM_CTX_HANDLE_SIZE];
            memcpy(saved, handle, sizeof saved);
            if ((status = ose_pkey_pers_keys_add_map(table, label, saved)) != 0) {
                LOG_ERROR(&ose_pkey_log, "Failed (%d) to create a new mapping entry for the key...", status);
                status = OSE_E_FAILED;
            } else if ((status = ose_pkey_save_pers_keys_table(table)) != 0) {
                LOG_ERROR(&ose_pkey_log, "Failed (%d) to update mapping table in NVM...", status);
            }
            int undone = status != 0 ? am_ctx_release_and_deregister_persistent(saved) : 0;
            if (undone != 0)
                LOG_WARNING(&ose_pkey_log, "Warning: Failed (%d) to release and deregister persistent key structure",
                            undone);
        }
    }
    OPENSSL_clear_free(record, size);
    free(table);
    return status;
}

static int ose_pkey_pers_keys_load_key(EVP_PKEY **key, const char *label)
{
    uint8_t *table;
    size_t index;
    int status = ose_pkey_table_with_label(&table, label, 1, &index);
    if (status != 0)
        return status;
    uint8_t *record = NULL;
    size_t size = 0;
    status = am_ctx_get_persistent_ctx_data(ose_pkey_entry(table, index) + OSE_PKEY_LABEL_SIZE, &record, &size);
    const char *fault = NULL;
    if (status != 0)
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to load persistent key structure...", status);
    else if (size < OSE_PKEY_RECORD_HEADER ||
             (uint64_t)size != (uint64_t)OSE_PKEY_RECORD_HEADER + ose_tlv_get_u32(record + 4) +
                                   ose_tlv_get_u32(record + 8) + ose_tlv_get_u32(record + 12))
        fault = "Loaded persistent key size is not consistent with its contents...";
    else if (memcmp(record + OSE_PKEY_RECORD_MAGIC_AT, ose_pkey_record_magic, sizeof ose_pkey_record_magic) != 0)
        fault = "Loaded persistent key magic value is not valid...";
    else if (ose_tools_crc32(record + 4, size - 4, 0) != ose_tlv_get_u32(record))
        fault = "Loaded persistent key CRC value is not valid...";
    else if ((status = ose_pkey_pers_keys_decode_key(record, size, key)) != 0)
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to extract persistent key structure contents!", status);
    if (fault != NULL)
        LOG_ERROR(&ose_pkey_log, "%s", fault);
    if (record != NULL)
        OPENSSL_clear_free(record, size);
    free(table);
    return status != 0 || fault != NULL ? OSE_E_FAILED : 0;
}

static int ose_pkey_pers_keys_delete_key(const char *label)
{
    uint8_t *table;
    size_t index;
    int status = ose_pkey_table_with_label(&table, label, 1, &index);
    if (status != 0)
        return status == OSE_E_NOT_FOUND ? OSE_E_INVALID : status;
    const uint8_t *handle = ose_pkey_entry(table, index) + OSE_PKEY_LABEL_SIZE;
    /* A record lost between a delete's two writes would otherwise keep its label forever:
     * without a record there is nothing to release, and the label goes. */
    if (am_ctx_get_persistent_desc(handle) == NULL) {
        LOG_WARNING(&ose_pkey_log, "Warning: the record of label (%s) is missing; only the label is removed", label);
    } else if ((status = am_ctx_release_and_deregister_persistent(handle)) != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to release and deregister persistent key!", status);
        free(table);
        return OSE_E_FAILED;
    }
    if ((status = ose_pkey_pers_keys_remove_map(table, label)) != 0)
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to remove persistent key mapping from the table...", status);
    else if ((status = ose_pkey_save_pers_keys_table(table)) != 0)
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to update mapping table in NVM...", status);
    free(table);
    return status ? OSE_E_FAILED : 0;
}

static int ose_pkey_process_pers_store_key(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    (void)area_size;
    EVP_PKEY *key;
    const char *label;
    if (ose_pkey_check_nb_params(cmd, 2, 2) != 0 || ose_pkey_key_at(cmd, 0, "", &key) != 0 ||
        ose_pkey_get_label(cmd, 1, &label) != 0)
        return OSE_E_INVALID;
    int status = ose_pkey_respond_empty(resp, cmd);
    if (status == 0 && (status = ose_pkey_pers_keys_store_key(key, label)) != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to store the key", status);
        status = OSE_E_FAILED;
    }
    return status;
}

static int ose_pkey_process_load_pers_key(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    const char *label;
    if (ose_pkey_check_nb_params(cmd, 1, 1) != 0 || ose_pkey_get_label(cmd, 0, &label) != 0)
        return OSE_E_INVALID;
    EVP_PKEY *key = NULL;
    int status = ose_pkey_pers_keys_load_key(&key, label);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to load persistent key!", status);
        return OSE_E_FAILED;
    }
    status = ose_pkey_register_and_respond(resp, cmd, area_size, key, AM_CTX_KIND_KEY, "newly created key structure");
    if (status != 0)
        EVP_PKEY_free(key);
    return status;
}

static int ose_pkey_process_delete_pers_key(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    (void)area_size;
    const char *label;
    if (ose_pkey_check_nb_params(cmd, 1, 1) != 0 || ose_pkey_get_label(cmd, 0, &label) != 0)
        return OSE_E_INVALID;
    int status = ose_pkey_respond_empty(resp, cmd);
    if (status == 0 && (status = ose_pkey_pers_keys_delete_key(label)) != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to delete the key", status);
        status = OSE_E_FAILED;
    }
    return status;
}

/* Dispatch */

static int ose_pkey_paramgen_init(EVP_PKEY_CTX *ctx) { return EVP_PKEY_paramgen_init(ctx); }
static int ose_pkey_keygen_init(EVP_PKEY_CTX *ctx) { return EVP_PKEY_keygen_init(ctx); }
static int ose_pkey_sign_init(EVP_PKEY_CTX *ctx) { return EVP_PKEY_sign_init(ctx); }
static int ose_pkey_verify_init(EVP_PKEY_CTX *ctx) { return EVP_PKEY_verify_init(ctx); }
/* Only derive_init's results above 1 are success too. */
static int ose_pkey_derive_init(EVP_PKEY_CTX *ctx) { return EVP_PKEY_derive_init(ctx) >= 1 ? 1 : 0; }

#define OSE_PKEY_INIT_HANDLER(name, fn)                                                   \
    static int ose_pkey_process_##name(const uint8_t *cmd, uint8_t *resp, size_t area_size) \
    {                                                                                      \
        (void)area_size;                                                                   \
        return ose_pkey_process_op_init(cmd, resp, fn, #name);                             \
    }
OSE_PKEY_INIT_HANDLER(paramgen_init, ose_pkey_paramgen_init)
OSE_PKEY_INIT_HANDLER(keygen_init, ose_pkey_keygen_init)
OSE_PKEY_INIT_HANDLER(sign_init, ose_pkey_sign_init)
OSE_PKEY_INIT_HANDLER(verify_init, ose_pkey_verify_init)
OSE_PKEY_INIT_HANDLER(derive_init, ose_pkey_derive_init)

static int ose_pkey_process_paramgen(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    return ose_pkey_process_gen(cmd, resp, area_size, EVP_PKEY_paramgen, "paramgen");
}

static int ose_pkey_process_keygen(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    return ose_pkey_process_gen(cmd, resp, area_size, EVP_PKEY_keygen, "keygen");
}

static int ose_pkey_process_pub_cmp(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    return ose_pkey_process_pkey_cmp_core(cmd, resp, area_size, setup_pkey_eq);
}

static int ose_pkey_process_param_cmp(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    return ose_pkey_process_pkey_cmp_core(cmd, resp, area_size, setup_pkey_parameters_eq);
}

typedef int (*ose_pkey_handler)(const uint8_t *cmd, uint8_t *resp, size_t area_size);

typedef struct ose_pkey_operation {
    uint8_t op;
    const char *name; /* as the failure line spells it */
    ose_pkey_handler handler;
} ose_pkey_operation;

static const ose_pkey_operation ose_pkey_operations[] = {
    {OSE_PKEY_INIT, "init", ose_pkey_process_init},
    {OSE_PKEY_COPY, "copy", ose_pkey_process_copy},
    {OSE_PKEY_CLEANUP, "cleanup", ose_pkey_process_cleanup},
    {OSE_PKEY_CTRL, "ctrl", ose_pkey_process_ctrl},
    {OSE_PKEY_PARAMGEN_INIT, "paramgen_init", ose_pkey_process_paramgen_init},
    {OSE_PKEY_PARAMGEN, "paramgen", ose_pkey_process_paramgen},
    {OSE_PKEY_KEYGEN_INIT, "keygen_init", ose_pkey_process_keygen_init},
    {OSE_PKEY_KEYGEN, "keygen", ose_pkey_process_keygen},
    {OSE_PKEY_SIGN_INIT, "sign_init", ose_pkey_process_sign_init},
    {OSE_PKEY_SIGN, "sign", ose_pkey_process_sign},
    {OSE_PKEY_VERIFY_INIT, "verify_init", ose_pkey_process_verify_init},
    {OSE_PKEY_VERIFY, "verify", ose_pkey_process_verify},
    {OSE_PKEY_SIGNCTX_INIT, "signctx_init", ose_pkey_process_signctx_init},
    {OSE_PKEY_SIGNCTX, "signctx", ose_pkey_process_signctx},
    {OSE_PKEY_VERIFYCTX_INIT, "verifyctx_init", ose_pkey_process_verifyctx_init},
    {OSE_PKEY_VERIFYCTX, "verifyctx", ose_pkey_process_verifyctx},
    {OSE_PKEY_DERIVE_INIT, "derive_init", ose_pkey_process_derive_init},
    {OSE_PKEY_DERIVE, "derive", ose_pkey_process_derive},
    {OSE_PKEY_PUB_ENCODE, "pub_encode", ose_pkey_process_pub_encode},
    {OSE_PKEY_PUB_CMP, "pub_cmp", ose_pkey_process_pub_cmp},
    {OSE_PKEY_PRIV_DECODE, "priv_decode", ose_pkey_process_priv_decode},
    {OSE_PKEY_PRIV_ENCODE, "priv_encode", ose_pkey_process_priv_encode},
    {OSE_PKEY_SIZE, "size", ose_pkey_process_pkey_sizes_and_checks_core},
    {OSE_PKEY_BITS, "bits", ose_pkey_process_pkey_sizes_and_checks_core},
    {OSE_PKEY_SECURITY_BITS, "security bits", ose_pkey_process_pkey_sizes_and_checks_core},
    {OSE_PKEY_PARAM_MISSING, "param missing", ose_pkey_process_param_missing},
    {OSE_PKEY_PARAM_COPY, "param copy", ose_pkey_process_param_copy},
    {OSE_PKEY_PARAM_CMP, "param_cmp", ose_pkey_process_param_cmp},
    {OSE_PKEY_FREE, "free", ose_pkey_process_pkey_free},
    {OSE_PKEY_CHECK, "check", ose_pkey_process_pkey_sizes_and_checks_core},
    {OSE_PKEY_PUB_CHECK, "pub_check", ose_pkey_process_pkey_sizes_and_checks_core},
    {OSE_PKEY_PARAM_CHECK, "param check", ose_pkey_process_pkey_sizes_and_checks_core},
    {OSE_PKEY_IMPORT_PUB_KEY, "import_pub_key", ose_pkey_process_import_pub_key},
    {OSE_PKEY_EXPORT_PUB_KEY, "export_pub_key", ose_pkey_process_export_pub_key},
    {OSE_PKEY_PERS_STORE_KEY, "pers_store_key", ose_pkey_process_pers_store_key},
    {OSE_PKEY_LOAD_PERS_KEY, "load_pers_key", ose_pkey_process_load_pers_key},
    {OSE_PKEY_DELETE_PERS_KEY, "delete_pers_key", ose_pkey_process_delete_pers_key},
};

int ose_pkey_process_command(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    int status = ose_tools_check_family(cmd, resp, area_size, OSE_FAMILY_PKEY);
    if (status != 0)
        return status;
    ose_cmd_header h;
    ose_tlv_read_cmd_header(cmd, &h);
    if (h.op != OSE_TOOLS_SUPPORTED_ALGOS_OP && ose_tools_is_algo_supported(ose_pkey_algos, OSE_PKEY_ALGO_COUNT, h.algo) == NULL) {
        LOG_ERROR(&ose_pkey_log, "Requested PKEY algorithm (0x%02hhx) is not supported", h.algo);
        return ose_tools_close_response(cmd, resp, area_size, OSE_E_INVALID);
    }
    /* Stored key handles must be known before any key operation, so the table is set up by
     * the family's first command, whatever it is, and again by the first one after the asset
     * store was set up anew (the storage was formatted: the table's registration went with it). */
    if ((!ose_pkey_table_ready || am_ctx_get_persistent_desc(ose_pkey_table_handle) == NULL) &&
        (status = ose_pkey_set_up_pers_keys_table()) != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to set up persistent keys table", status);
        return ose_tools_close_response(cmd, resp, area_size, OSE_E_FAILED);
    }
    if (h.op == OSE_TOOLS_SUPPORTED_ALGOS_OP) {
        status = ose_tools_process_get_supported_algos(cmd, resp, area_size, ose_pkey_algos, OSE_PKEY_ALGO_COUNT,
                                                       ose_pkey_available);
        if (status != 0) {
            LOG_ERROR(&ose_pkey_log, "Failed (%d) to process get supported algos for Pub Key", status);
            status = OSE_E_FAILED;
        }
        return ose_tools_close_response(cmd, resp, area_size, status);
    }
    const ose_pkey_operation *operation = NULL;
    for (size_t i = 0; i < sizeof ose_pkey_operations / sizeof ose_pkey_operations[0]; ++i)
        if (ose_pkey_operations[i].op == h.op)
            operation = &ose_pkey_operations[i];
    if (operation == NULL) {
        LOG_ERROR(&ose_pkey_log, "Command ID operation not supported (0x%02hhx)", h.op);
        return ose_tools_close_response(cmd, resp, area_size, OSE_E_INVALID);
    }
    status = operation->handler(cmd, resp, area_size);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to process PKEY %s", status, operation->name);
        status = OSE_E_FAILED;
    }
    return ose_tools_close_response(cmd, resp, area_size, status);
}
