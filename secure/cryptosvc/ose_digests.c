/*
 * Runs message digests on request: each command names an operation and an algorithm, and running
 * state lives in a record that pairs an OpenSSL md context with an output length, found again
 * through a registry handle. ose_dgst_process_command checks family and algorithm, hands over to
 * one handler per operation and closes the response with the resulting status. Init or copy must
 * come first, because they answer with the handle that update, final, ctrl and cleanup expect as
 * parameter 0. Those later handlers also require the command's algorithm byte to match the digest
 * the context is running. The last three functions let other code in the service put an md context
 * of its own under a handle, look it up and take it back without giving up ownership.
 */
#include "ose_digests.h"

#include "am_context.h"
#include "log.h"
#include "ose_result.h"
#include "ose_tlv.h"
#include "ose_tools.h"
#include "setup.h"

#include <openssl/crypto.h>
#include <openssl/objects.h>

#include <stdlib.h>
#include <string.h>

static const log_module ose_dgst_log = {"OSE_DGST", 5, 0, 0xFFFFFFFF};

/* Maps the algorithm byte of a command to an OpenSSL NID. The same table drives the algorithm
   check, the supported-algorithms answer and the context check, so a new row takes effect in all
   three. A row does not promise that the linked library implements the digest; that is looked up
   separately by NID. */
static const ose_tools_algo ose_dgst_algos[] = {
    {0x01, NID_md5},        {0x10, NID_sha1},       {0x20, NID_sha224},     {0x21, NID_sha256},
    {0x22, NID_sha384},     {0x23, NID_sha512},     {0x24, NID_sha512_224}, {0x25, NID_sha512_256},
    {0x30, NID_sha3_224},   {0x31, NID_sha3_256},   {0x32, NID_sha3_384},   {0x33, NID_sha3_512},
    {0x34, NID_shake128},   {0x35, NID_shake256},
};
#define OSE_DGST_ALGO_COUNT (sizeof ose_dgst_algos / sizeof ose_dgst_algos[0])

/* EVP_MD_CTRL_XOF_LEN and EVP_CTRL_SSL3_MASTER_SECRET, the two controls forwarded. */
#define OSE_DGST_CTRL_XOF_LEN 3
#define OSE_DGST_CTRL_SSL3_MASTER_SECRET 29

/* Extendable-output digests have no fixed result size, so init, final and the stored output length
   branch on this flag. */
static int ose_dgst_is_xof(const EVP_MD *md)
{
    return (EVP_MD_flags(md) & EVP_MD_FLAG_XOF) != 0;
}

/* Passed as a callback to the supported-algorithms query, to test a table entry against the
   digests the library really has. */
static int ose_dgst_available(int32_t nid)
{
    return EVP_get_digestbynid(nid) != NULL;
}

/* Frees a record and its md context; for contexts that never reached the registry. */
static void ose_dgst_free(ose_dgst_ctx *ctx)
{
    /* NULL is accepted and does nothing. The md context goes first because its pointer is held in
       the record, which is wiped as it is freed. */
    if (ctx == NULL)
        return;
    EVP_MD_CTX_free(ctx->md_ctx);
    OPENSSL_clear_free(ctx, sizeof *ctx);
}

/* Frees the md context together with the record and does not touch the registry entry. */
void ose_dgst_release_context(void *record)
{
    ose_dgst_free(record);
}

/* Goes from algorithm byte to NID to EVP_MD: 0x21, for example, becomes NID_sha256 and then the
   library's SHA-256. An unknown byte leaves *md untouched, while a known byte without an
   implementation leaves it NULL, so callers must look at the status before using it. */
int ose_dgst_get_algo_desc(const EVP_MD **md, uint8_t algo)
{
    int32_t nid;
    if (md == NULL || ose_tools_get_algo_nid(&nid, algo, ose_dgst_algos, OSE_DGST_ALGO_COUNT) != 0)
        return OSE_E_INVALID;
    *md = EVP_get_digestbynid(nid);
    if (*md == NULL) {
        LOG_ERROR(&ose_dgst_log, "Could not find an implementation for requested algorithm (0x%02hhx ~ NID %d)",
                  algo, nid);
        return OSE_E_INVALID;
    }
    return 0;
}

/* Keeps a handle tied to the algorithm it was initialised with. A command with byte 0x21 (SHA-256)
   on a context running SHA-384 fails here, because the two NIDs differ. A context with no digest
   set fails as well. */
int ose_dgst_check_ctx_vs_cmd_id(const uint8_t *cmd, const EVP_MD_CTX *md_ctx)
{
    int32_t nid;
    int status = ose_tools_get_algo_nid(&nid, cmd[1], ose_dgst_algos, OSE_DGST_ALGO_COUNT);
    if (status != 0) {
        LOG_ERROR(&ose_dgst_log, "Failed (%d) to retrieve NID corresponding to provided command ID...", status);
        return OSE_E_FAILED;
    }
    const EVP_MD *md = setup_md_ctx_md(md_ctx);
    if (md == NULL || EVP_MD_type(md) != nid) {
        LOG_ERROR(&ose_dgst_log, "Command ID algo does not match provided context algo...");
        return OSE_E_FAILED;
    }
    return 0;
}

/* Common entry step of update, final, copy and ctrl: finds the record behind the handle at the
   given parameter index, then checks its algorithm against the command. *ctx is usable only when 0
   is returned. The record still belongs to the registry entry, so callers must not free it. */
int ose_dgst_get_and_check_ctx(const uint8_t *cmd, size_t index, ose_dgst_ctx **ctx)
{
    void *data;
    int status = ose_tools_get_ctx_structure(cmd, index, AM_CTX_KIND_DIGEST, &data);
    if (status != 0) {
        LOG_ERROR(&ose_dgst_log, "Failed (%d) to retrieve registered context...", status);
        return OSE_E_INVALID;
    }
    if (ose_dgst_check_ctx_vs_cmd_id(cmd, ((ose_dgst_ctx *)data)->md_ctx) != 0) {
        LOG_ERROR(&ose_dgst_log, "Command algo does not match provided context one...");
        *ctx = NULL;
        return OSE_E_INVALID;
    }
    *ctx = data;
    return 0;
}

/* Wraps an md context in a zeroed record. The record takes over the md context only on success; on
   failure the caller still holds it and has to decide what happens to it. The failure text is
   passed in so that the log tells the callers apart. */
static int ose_dgst_new_record(ose_dgst_ctx **ctx, EVP_MD_CTX *md_ctx, uint32_t output_length,
                               const char *failure)
{
    *ctx = OPENSSL_zalloc(sizeof **ctx);
    if (*ctx == NULL) {
        LOG_ERROR(&ose_dgst_log, "%s", failure);
        return OSE_E_NO_MEMORY;
    }
    (*ctx)->md_ctx = md_ctx;
    (*ctx)->output_length = output_length;
    return 0;
}

/* Registers a new record and answers with its handle; on failure the record is gone. */
static int ose_dgst_register_and_answer(ose_dgst_ctx *ctx, const uint8_t *cmd, uint8_t *resp,
                                        size_t area_size, const char *what)
{
    /* From here on this function owns ctx: each failure path frees it, so callers return its
       status directly and must not touch ctx afterwards. */
    const uint8_t *handle = NULL;
    int status = am_ctx_register_transient(&handle, ctx, 0, AM_CTX_KIND_DIGEST);
    if (status != 0) {
        LOG_ERROR(&ose_dgst_log, "Failed to register the %sdigest context (%d)", what, status);
        ose_dgst_free(ctx);
        return status;
    }
    status = ose_tlv_prepare_empty_response(resp, cmd);
    if (status != 0)
        LOG_ERROR(&ose_dgst_log, "Failed to set up an empty response (%d)", status);
    else if ((status = ose_tlv_add_param_to_resp(resp, area_size, handle, AM_CTX_HANDLE_SIZE,
                                                 OSE_TLV_CTX_HANDLE)) != 0)
        LOG_ERROR(&ose_dgst_log, "Failed to add the %shandle as a response parameter (%d)",
                  *what ? "new " : "", status);
    /* The record stays registered only if the peer is also told the handle. Otherwise nobody could
       name the context again, and it would stay in the registry unused. */
    if (status == 0)
        return 0;
    /* The entry is removed before the record is freed, so that the handle does not lead to freed
       memory. A failed removal is only logged, and the caller still receives the status of the
       original failure. */
    int undone = am_ctx_deregister(handle);
    if (undone != 0)
        LOG_WARNING(&ose_dgst_log, "Warning: Failed to deregister the %sdigest context (%d)", what, undone);
    ose_dgst_free(ctx);
    return status;
}

/* Starts a digest, either in a new context or in one that exists already. Only a new context
   yields a handle in the response; a re-init answers with an empty one, since the peer knows the
   handle. */
static int ose_dgst_init(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    ose_cmd_header h;
    ose_tlv_read_cmd_header(cmd, &h);
    const EVP_MD *md;
    int status = ose_dgst_get_algo_desc(&md, h.algo);
    if (status != 0) {
        LOG_ERROR(&ose_dgst_log, "Failed (%d) to retreive an implementation for requested cmd_id.algo (0x%02hhx)",
                  status, h.algo);
        return OSE_E_INVALID;
    }
    ose_dgst_ctx *ctx = NULL;
    /* The parameter count selects the mode: 0 parameters ask for a new context, while with 1 or
       more, parameter 0 must be the handle of a registered digest context. */
    int fresh = h.nb_params == 0;
    if (fresh) {
        EVP_MD_CTX *md_ctx = EVP_MD_CTX_new();
        if (md_ctx == NULL) {
            LOG_ERROR(&ose_dgst_log, "Failed to allocate a digest context");
            return OSE_E_NO_MEMORY;
        }
        status = ose_dgst_new_record(&ctx, md_ctx, 0, "Failed to allocate space for OSE digest context");
        if (status != 0) {
            EVP_MD_CTX_free(md_ctx);
            return status;
        }
    } else {
        void *data;
        /* The algorithm is deliberately not compared with the context here, unlike in the other
           handlers: EVP_DigestInit_ex sets the digest anew, so a re-init may switch an existing
           handle to another algorithm. */
        status = ose_tools_get_ctx_structure(cmd, 0, AM_CTX_KIND_DIGEST, &data);
        if (status != 0) {
            LOG_ERROR(&ose_dgst_log, "Failed (%d) to retrieve registered context...", status);
            return OSE_E_INVALID;
        }
        ctx = data;
    }
    if (EVP_DigestInit_ex(ctx->md_ctx, md, NULL) != 1) {
        LOG_ERROR(&ose_dgst_log, "Failed to initialise digest context (%d)", OSE_E_FAILED);
        /* Only a new record is freed. A reused one is still registered and reachable through its
           handle, so freeing it here would leave that handle dangling. */
        if (fresh)
            ose_dgst_free(ctx);
        return OSE_E_FAILED;
    }
    /* Extendable-output digests start with the size the library reports, which ctrl may replace
       later. Fixed-size digests store 0, because final takes their size from the EVP_MD. A re-init
       also discards a length set earlier by ctrl. */
    ctx->output_length = ose_dgst_is_xof(md) ? (uint32_t)EVP_MD_size(md) : 0;
    /* Registration comes after a successful EVP_DigestInit_ex, so a handle handed out by init
       refers to a context that is ready for update. */
    if (fresh)
        return ose_dgst_register_and_answer(ctx, cmd, resp, area_size, "");
    status = ose_tlv_prepare_empty_response(resp, cmd);
    if (status != 0)
        LOG_ERROR(&ose_dgst_log, "Failed to set up an empty response (%d)", status);
    return status;
}

static int ose_dgst_update(const uint8_t *cmd, uint8_t *resp)
{
    ose_dgst_ctx *ctx;
    int status = ose_dgst_get_and_check_ctx(cmd, 0, &ctx);
    if (status != 0) {
        LOG_ERROR(&ose_dgst_log, "Failed (%d) to retrieve registered digest context", status);
        return OSE_E_INVALID;
    }
    const uint8_t *data;
    uint32_t length;
    /* Index 1, because parameter 0 is the handle. The data is fed to the digest straight from
       where the parameter lookup points, without a copy made here. */
    status = ose_tlv_get_param_from_cmd(&data, &length, 1, OSE_TLV_DATA, cmd);
    if (status != 0) {
        LOG_ERROR(&ose_dgst_log, "Failed (%d) to retrieve data to process (should be 2nd parameter in the command)",
                  status);
        return OSE_E_INVALID;
    }
    if (EVP_DigestUpdate(ctx->md_ctx, data, length) != 1) {
        LOG_ERROR(&ose_dgst_log, "Failed to process digest update (%d)", OSE_E_FAILED);
        return OSE_E_FAILED;
    }
    return ose_tlv_prepare_empty_response(resp, cmd);
}

/* Produces the digest and returns it as one parameter. The context stays registered afterwards:
   the peer must send init with the same handle to start another message, or cleanup to give it up. */
static int ose_dgst_final(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    ose_dgst_ctx *ctx;
    int status = ose_dgst_get_and_check_ctx(cmd, 0, &ctx);
    if (status != 0) {
        LOG_ERROR(&ose_dgst_log, "Failed (%d) to retrieve registered digest context", status);
        return OSE_E_INVALID;
    }
    const EVP_MD *md;
    status = ose_dgst_get_algo_desc(&md, cmd[1]);
    if (status != 0) {
        LOG_ERROR(&ose_dgst_log, "Failed (%d) to retreive an implementation for requested cmd_id.algo (0x%02hhx)",
                  status, cmd[1]);
        return OSE_E_INVALID;
    }
    int xof = ose_dgst_is_xof(md);
    /* An extendable-output digest uses the length kept in the record, any other the fixed size of
       its algorithm. After a ctrl that sets 64, SHAKE128 returns 64 bytes here, while SHA-256
       gives 32. The command's algorithm was already matched to the context, so this md is the one
       the context runs. */
    size_t size = xof ? ctx->output_length : (size_t)EVP_MD_size(md);
    /* The final of an extendable-output digest takes its length; one byte stands in for none. */
    uint8_t *out = OPENSSL_zalloc(size ? size : 1);
    if (out == NULL) {
        LOG_ERROR(&ose_dgst_log, "Failed to allocate memory for the digest");
        return OSE_E_NO_MEMORY;
    }
    if (xof) {
        if (EVP_DigestFinalXOF(ctx->md_ctx, out, size) != 1) {
            LOG_ERROR(&ose_dgst_log, "Failed to process digest final (%d)", OSE_E_FAILED);
            status = OSE_E_FAILED;
        }
    } else {
        /* EVP_DigestFinal_ex takes no buffer size and reports what it wrote, so the count is
           compared with the size that was allocated and will be sent. */
        unsigned int reported = 0;
        if (EVP_DigestFinal_ex(ctx->md_ctx, out, &reported) != 1) {
            LOG_ERROR(&ose_dgst_log, "Failed to process digest final (%d)", OSE_E_FAILED);
            status = OSE_E_FAILED;
        } else if (reported != size) {
            LOG_ERROR(&ose_dgst_log, "Expected digest size does not match actually generated one");
            status = OSE_E_FAILED;
        }
    }
    if (status == 0)
        status = ose_tlv_prepare_empty_response(resp, cmd);
    /* With a length of 0 the response stays without a digest parameter; the single placeholder
       byte is not sent. */
    if (status == 0 && size > 0) {
        status = ose_tlv_add_param_to_resp(resp, area_size, out, size, OSE_TLV_DIGEST);
        if (status != 0)
            LOG_ERROR(&ose_dgst_log, "Failed to add the digest as a response parameter (%d)", status);
    }
    /* Reached on success and on failure alike, with the same size expression as the allocation so
       that the whole buffer is wiped. */
    OPENSSL_clear_free(out, size ? size : 1);
    return status;
}

/* Forks a running digest: the copy takes over everything hashed so far and gets its own handle,
   after which the two can be fed and finished independently. A shared prefix therefore needs
   hashing only once. */
static int ose_dgst_copy(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    ose_dgst_ctx *source;
    int status = ose_dgst_get_and_check_ctx(cmd, 0, &source);
    if (status != 0) {
        LOG_ERROR(&ose_dgst_log, "Failed (%d) to retrieve registered digest context", status);
        return OSE_E_INVALID;
    }
    EVP_MD_CTX *md_ctx = EVP_MD_CTX_new();
    if (md_ctx == NULL) {
        LOG_ERROR(&ose_dgst_log, "Failed to allocate a digest context for the copy");
        return OSE_E_NO_MEMORY;
    }
    if (EVP_MD_CTX_copy_ex(md_ctx, source->md_ctx) != 1) {
        LOG_ERROR(&ose_dgst_log, "Failed to process digest copy (%d)", OSE_E_FAILED);
        EVP_MD_CTX_free(md_ctx);
        return OSE_E_FAILED;
    }
    ose_dgst_ctx *copy;
    /* The output length is kept in the record, outside the md context, so EVP_MD_CTX_copy_ex alone
       would not carry it over. Without this argument, a copy of a context set to 64 bytes would be
       finalised with length 0. */
    status = ose_dgst_new_record(&copy, md_ctx, source->output_length,
                                 "Failed to allocate space for OSE digest context (the copy)");
    /* No record took the new md context over, so it has to be freed directly. */
    if (status != 0) {
        EVP_MD_CTX_free(md_ctx);
        return status;
    }
    return ose_dgst_register_and_answer(copy, cmd, resp, area_size, "copied ");
}

static int ose_dgst_cleanup(const uint8_t *cmd, uint8_t *resp)
{
    const uint8_t *handle;
    /* The handle itself is fetched, and not just the record behind it, because am_ctx_deregister
       needs it further down. */
    int status = ose_tlv_get_ctx_handle_from_cmd(cmd, 0, &handle);
    if (status != 0) {
        LOG_ERROR(&ose_dgst_log, "Failed to fetch a handle (pos 0) from the command (%d)", status);
        return OSE_E_INVALID;
    }
    void *data;
    uint32_t size;
    status = am_ctx_get_transient_ctx_data(handle, AM_CTX_KIND_DIGEST, &data, &size);
    if (status != 0) {
        LOG_ERROR(&ose_dgst_log, "Failed (%d) to retrieve context data corresponding to the handle", status);
        return OSE_E_INVALID;
    }
    ose_dgst_ctx *ctx = data;
    /* A command with the wrong algorithm byte is refused before anything is released, so the
       context remains usable. */
    if (ose_dgst_check_ctx_vs_cmd_id(cmd, ctx->md_ctx) != 0) {
        LOG_ERROR(&ose_dgst_log, "Command algo does not match provided context one...");
        return OSE_E_INVALID;
    }
    ose_dgst_free(ctx);
    status = am_ctx_deregister(handle);
    if (status != 0) {
        LOG_ERROR(&ose_dgst_log, "Failed to deregister the digest context (%d)", status);
        return status;
    }
    return ose_tlv_prepare_empty_response(resp, cmd);
}

/* The ctrl's command, p1 and the copied p2 out of the parameter list. */
static int ose_dgst_parse_ctrl_params(const ose_tlv_param *list, int32_t *command, int32_t *p1,
                                      uint8_t **p2)
{
    /* The list must hold, in this order, the handle, the control number, p1 and, for the master
       secret only, p2. Setting 64 output bytes is handle, 3, 64; a 48-byte master secret is
       handle, 29, 48 and then a data parameter of exactly 48 bytes. The handle was resolved by the
       caller, so only its type is checked here. */
    if (list == NULL || list->type != OSE_TLV_CTX_HANDLE) {
        LOG_ERROR(&ose_dgst_log, "Built parameters list is not valid (handle step)");
        return OSE_E_INVALID;
    }
    const ose_tlv_param *cmd_desc = list->next;
    if (cmd_desc == NULL || ose_tlv_get_int_from_param_desc(cmd_desc, command) != 0) {
        LOG_ERROR(&ose_dgst_log, "Built parameters list is not valid (cmd step)");
        return OSE_E_INVALID;
    }
    const ose_tlv_param *p1_desc = cmd_desc->next;
    const ose_tlv_param *rest;
    if (*command == OSE_DGST_CTRL_XOF_LEN) {
        /* Negative lengths are refused here because the value is later stored as unsigned, where
           -1 would become 4294967295. */
        if (p1_desc == NULL || ose_tlv_get_int_from_param_desc(p1_desc, p1) != 0 || *p1 < 0) {
            LOG_ERROR(&ose_dgst_log, "Built parameters list is not valid ((only) p1 step)");
            return OSE_E_INVALID;
        }
        /* The length decides how much memory final allocates, so the peer's choice is capped
           before it reaches the record. */
        if (*p1 > OSE_DGST_XOF_LEN_MAX) {
            LOG_ERROR(&ose_dgst_log, "Requested output length (%d) is above the bound (%d)", *p1,
                      OSE_DGST_XOF_LEN_MAX);
            return OSE_E_INVALID;
        }
        rest = p1_desc->next;
    } else if (*command == OSE_DGST_CTRL_SSL3_MASTER_SECRET) {
        if (p1_desc == NULL || ose_tlv_get_int_from_param_desc(p1_desc, p1) != 0 || *p1 < 0) {
            LOG_ERROR(&ose_dgst_log, "Built parameters list is not valid: wrong p1 in 'both p1 and p2 step'");
            return OSE_E_INVALID;
        }
        const ose_tlv_param *p2_desc = p1_desc->next;
        /* The library is given p1 as the length of p2, so a p1 larger than the payload would make
           it read past the end. The cast keeps the value, since negative p1 was refused above. */
        if (p2_desc == NULL || p2_desc->type != OSE_TLV_DATA || p2_desc->length != (uint32_t)*p1) {
            LOG_ERROR(&ose_dgst_log, "Built parameters list is not valid: wrong p_p2 in 'both p1 and p2 step'");
            return OSE_E_INVALID;
        }
        *p2 = OPENSSL_malloc(p2_desc->length);
        if (*p2 == NULL) {
            LOG_ERROR(&ose_dgst_log, "Failed to allocate memory (%u bytes) for p_p2 contents", p2_desc->length);
            return OSE_E_NO_MEMORY;
        }
        /* A copy is needed because the caller frees the parameter list before it runs the control. */
        memcpy(*p2, p2_desc->payload, p2_desc->length);
        rest = p2_desc->next;
    } else {
        LOG_ERROR(&ose_dgst_log, "Provided cmd (%d) is not supported", *command);
        return OSE_E_INVALID;
    }
    /* Trailing parameters are refused, for instance a data parameter after an output length. For
       the master secret, *p2 is already allocated at this point and belongs to the caller even
       though the call fails. */
    if (rest != NULL) {
        LOG_ERROR(&ose_dgst_log, "There are unexpected parameters in the command");
        return OSE_E_INVALID;
    }
    return 0;
}

/* Forwards one of two controls to the md context and answers with the library's return value as an
   integer parameter. Other control numbers are turned away during parsing and do not reach
   OpenSSL. */
static int ose_dgst_ctrl(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    ose_dgst_ctx *ctx;
    int status = ose_dgst_get_and_check_ctx(cmd, 0, &ctx);
    if (status != 0) {
        LOG_ERROR(&ose_dgst_log, "Failed (%d) to retrieve registered digest context", status);
        return OSE_E_INVALID;
    }
    ose_tlv_param *list = NULL;
    status = ose_tlv_add_cmd_params_to_list(cmd, &list);
    if (status != 0) {
        LOG_ERROR(&ose_dgst_log, "Failed (%d) to build a parameters list from received command", status);
        return OSE_E_INVALID;
    }
    int32_t command = 0, p1 = 0;
    uint8_t *p2 = NULL;
    status = ose_dgst_parse_ctrl_params(list, &command, &p1, &p2);
    /* Freed before the status is looked at, so that success and failure share one release. Nothing
       used below points into the list: command and p1 are plain values and p2 is a copy. */
    ose_tlv_free_param_list(&list);
    if (status != 0) {
        LOG_ERROR(&ose_dgst_log, "Failed (%d) to retrieve ctrl command parameters", status);
        /* p2 may be set even though parsing failed, and is NULL if it failed earlier; OPENSSL_free
           accepts both. */
        OPENSSL_free(p2);
        return status;
    }
    int result = EVP_MD_CTX_ctrl(ctx->md_ctx, command, p1, p2);
    /* p2 is the SSL 3 master secret: wiped before it goes back to the heap. */
    if (p2)
        OPENSSL_clear_free(p2, (size_t)p1);
    /* OpenSSL controls report failure as 0 or as a negative value, so both are treated as errors. */
    if (result < 1) {
        LOG_ERROR(&ose_dgst_log, "Execution of ctrl function failed (%d)", result);
        return OSE_E_FAILED;
    }
    /* Recorded only after the library accepted the length, so a refused control leaves the
       previous length in force for final. The other control uses p1 as the size of the secret,
       which must not end up here. */
    if (command == OSE_DGST_CTRL_XOF_LEN)
        ctx->output_length = (uint32_t)p1;
    status = ose_tlv_prepare_empty_response(resp, cmd);
    if (status != 0) {
        LOG_ERROR(&ose_dgst_log, "Failed to set up an emtpy response (%d)", status);
        return status;
    }
    status = ose_tlv_add_int_to_resp_params(resp, area_size, result);
    if (status != 0)
        LOG_ERROR(&ose_dgst_log, "Failed (%d) to add ctrl returned value to the response", status);
    return status;
}

/* Entry point of the digest family. An unknown algorithm or operation is answered with
   OSE_E_INVALID, but any failure inside a handler reaches the peer as OSE_E_FAILED; the more exact
   status appears only in the log. */
int ose_dgst_process_command(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    int status = ose_tools_check_family(cmd, resp, area_size, OSE_FAMILY_DGST);
    if (status != 0)
        return status;
    ose_cmd_header h;
    ose_tlv_read_cmd_header(cmd, &h);
    /* Handled before the algorithm check, because this query concerns the whole table and its
       algorithm byte need not name a supported digest. */
    if (h.op == OSE_TOOLS_SUPPORTED_ALGOS_OP) {
        status = ose_tools_process_get_supported_algos(cmd, resp, area_size, ose_dgst_algos,
                                                       OSE_DGST_ALGO_COUNT, ose_dgst_available);
        if (status != 0) {
            LOG_ERROR(&ose_dgst_log, "Failed to process get supported algos for hash (%d)", status);
            status = OSE_E_FAILED;
        }
        return ose_tools_close_response(cmd, resp, area_size, status);
    }
    if (ose_tools_is_algo_supported(ose_dgst_algos, OSE_DGST_ALGO_COUNT, h.algo) == NULL) {
        LOG_ERROR(&ose_dgst_log, "Requested HASH algorithm (0x%02hhx) is not supported", h.algo);
        return ose_tools_close_response(cmd, resp, area_size, OSE_E_INVALID);
    }
    /* Set in each case that reaches the shared error message below; the default case returns
       before it is read. */
    const char *name;
    switch (h.op) {
    case OSE_DGST_INIT:
        name = "init";
        status = ose_dgst_init(cmd, resp, area_size);
        break;
    case OSE_DGST_UPDATE:
        name = "update";
        status = ose_dgst_update(cmd, resp);
        break;
    case OSE_DGST_FINAL:
        name = "final";
        status = ose_dgst_final(cmd, resp, area_size);
        break;
    case OSE_DGST_COPY:
        name = "copy";
        status = ose_dgst_copy(cmd, resp, area_size);
        break;
    case OSE_DGST_CLEANUP:
        name = "cleanup";
        status = ose_dgst_cleanup(cmd, resp);
        break;
    case OSE_DGST_CTRL:
        name = "ctrl";
        status = ose_dgst_ctrl(cmd, resp, area_size);
        break;
    default:
        LOG_ERROR(&ose_dgst_log, "Command ID operation not supported (0x%02hhx)", h.op);
        return ose_tools_close_response(cmd, resp, area_size, OSE_E_INVALID);
    }
    if (status != 0) {
        LOG_ERROR(&ose_dgst_log, "Failed to process hash %s (%d)", name, status);
        /* Handlers return different codes, such as OSE_E_NO_MEMORY; they are folded into one here
           before the response is closed. */
        status = OSE_E_FAILED;
    }
    return ose_tools_close_response(cmd, resp, area_size, status);
}

/* Puts an md context created elsewhere under a handle. The caller keeps ownership of md_ctx
   whether this succeeds or fails, and is expected to undo it with
   ose_dgst_deregister_and_free_new_context. */
int ose_dgst_register_new_context(const uint8_t **handle, EVP_MD_CTX *md_ctx)
{
    if (handle == NULL || md_ctx == NULL) {
        LOG_ERROR(&ose_dgst_log, "NULL pointer!");
        return OSE_E_INVALID;
    }
    ose_dgst_ctx *ctx;
    if (ose_dgst_new_record(&ctx, md_ctx, 0, "Failed to allocate memory to store hash context for registration!") != 0)
        return OSE_E_NO_MEMORY;
    *handle = NULL;
    /* On failure only the wrapper record is freed. Calling ose_dgst_free instead would also free
       the caller's md context. */
    if (am_ctx_register_transient(handle, ctx, 0, AM_CTX_KIND_DIGEST) != 0) {
        LOG_ERROR(&ose_dgst_log, "Failed to register created context!");
        OPENSSL_clear_free(ctx, sizeof *ctx);
        return OSE_E_FAILED;
    }
    return 0;
}

/* Lends out the md context behind a handle in a command. The algorithm byte is not compared, so a
   caller that depends on a certain digest has to check that itself. The pointer still belongs to
   the record or its owner and must not be freed through this call. */
int ose_dgst_get_registered_context_from_cmd(const uint8_t *cmd, size_t index, EVP_MD_CTX **md_ctx)
{
    if (cmd == NULL || md_ctx == NULL) {
        LOG_ERROR(&ose_dgst_log, "NULL pointer!");
        return OSE_E_INVALID;
    }
    void *data;
    int status = ose_tools_get_ctx_structure(cmd, index, AM_CTX_KIND_DIGEST, &data);
    if (status != 0) {
        LOG_ERROR(&ose_dgst_log, "Failed (%d) to retrieve registered context...", status);
        return OSE_E_INVALID;
    }
    *md_ctx = ((ose_dgst_ctx *)data)->md_ctx;
    return 0;
}

/* Counterpart of ose_dgst_register_new_context: removes the handle and frees the record but leaves
   the md context alive. It should not be used for contexts made by init or copy, whose md context
   has no other owner and would be leaked. */
int ose_dgst_deregister_and_free_new_context(const uint8_t *handle)
{
    void *data;
    uint32_t size;
    /* A NULL handle is turned into an error without calling the registry; data is set only when
       the lookup succeeds. */
    int status = handle ? am_ctx_get_transient_ctx_data(handle, AM_CTX_KIND_DIGEST, &data, &size) : OSE_E_INVALID;
    if (status != 0) {
        LOG_ERROR(&ose_dgst_log, "Failed (%d) to retrieve registered context...", OSE_E_FAILED);
        return OSE_E_INVALID;
    }
    /* If the entry cannot be removed, the record is kept, because the handle could still lead to
       it. */
    status = am_ctx_deregister(handle);
    if (status != 0) {
        LOG_ERROR(&ose_dgst_log, "Failed (%d) to deregister digest context", status);
        return OSE_E_FAILED;
    }
    ose_dgst_ctx *ctx = data;
    ctx->md_ctx = NULL; /* its owner frees it */
    OPENSSL_clear_free(ctx, sizeof *ctx);
    return 0;
}
