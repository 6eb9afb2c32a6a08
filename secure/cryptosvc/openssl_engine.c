#include "openssl_engine.h"

#include "am_context.h"
#include "log.h"
#include "ose_ciphers.h"
#include "ose_digests.h"
#include "ose_pub_key.h"
#include "ose_result.h"
#include "ose_rng.h"
#include "ose_tlv.h"
#include "ose_tools.h"
#include "rng_source.h"
#include "setup.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits.h>
#include <string.h>

static const log_module ose_log = {"OSE", 10, 0, 0xFFFFFFFF};

/* What a family keeps under a transient handle, freed when the session that made it ends. Keys
 * (EVP_PKEY_free) clear their private scalar before the memory goes back. */
static void ose_release_context(uint8_t kind, void *data)
{
    switch (kind) {
    case AM_CTX_KIND_DIGEST:
        ose_dgst_release_context(data);
        break;
    case AM_CTX_KIND_CIPHER:
        EVP_CIPHER_CTX_free(data);
        break;
    case AM_CTX_KIND_PKEY:
        EVP_PKEY_CTX_free(data);
        break;
    case AM_CTX_KIND_KEY:
        EVP_PKEY_free(data);
        break;
    default:
        LOG_ERROR(&ose_log, "Context of unknown kind (%u) left to the program's end", kind);
        break;
    }
}

int ose_handle_request(uint8_t *window, size_t window_size, uint32_t command, size_t offset,
                       size_t size, uint32_t session)
{
    if (command == OSE_COMMAND_NONE)
        return OSE_ANSWER_OK;
    if (session >= AM_CTX_OWNERS) {
        LOG_ERROR(&ose_log, "Invalid session index (%u)", session);
        return command == OSE_COMMAND_CLOSED ? OSE_ANSWER_OK : OSE_ANSWER_BAD_AREA;
    }
    if (command == OSE_COMMAND_CLOSED) {
        /* A client that ended (closed, died, or its whole normal world reset) leaves nothing
         * behind that later clients would need. */
        size_t released = am_ctx_release_owner((uint8_t)session, ose_release_context);
        if (released)
            LOG_INFO(&ose_log, "Session %u closed: %zu context(s) released", session, released);
        return OSE_ANSWER_OK;
    }
    if (window == NULL || offset > window_size) {
        LOG_ERROR(&ose_log, "Invalid REE data offset (%zu, should be <= %zu)", offset, window_size);
        return OSE_ANSWER_BAD_AREA;
    }
    if (size > window_size - offset) {
        LOG_ERROR(&ose_log, "Invalid REE data size (%zu, should be <= %zu)", size, window_size - offset);
        return OSE_ANSWER_BAD_AREA;
    }
    if (size < OSE_TLV_RESP_HEADER_SIZE) {
        LOG_ERROR(&ose_log, "Too small communication buffer (%zu)", size);
        return OSE_ANSWER_TOO_SMALL;
    }
    (void)am_ctx_set_owner((uint8_t)session); /* below AM_CTX_OWNERS: cannot fail */
    int status = ose_process_command(window + offset, size);
    (void)am_ctx_set_owner(AM_CTX_NO_OWNER);
    if (status != 0) {
        LOG_ERROR(&ose_log, "ose_process_command failed (%d)", status);
        return OSE_ANSWER_FAILED;
    }
    return OSE_ANSWER_OK;
}

static const ose_storage *ose_storage_ops;
static int ose_asset_manager_ready;

void ose_set_storage(const ose_storage *storage)
{
    ose_storage_ops = storage;
}

/* Formats securestore only when it answers that it is not formatted: any other failure (the
 * medium, the service) leaves the stored keys and assets alone and fails the command, which
 * the client may send again. */
static int ose_prepare_storage(const uint8_t *cmd)
{
    ose_cmd_header h;
    ose_tlv_read_cmd_header(cmd, &h);
    if (h.nb_params != 0 || h.data_size != 0) {
        LOG_ERROR(&ose_log, "This command is not well formatted, no parameters are expected while: nb_params is %u and data_size is %u",
                  h.nb_params, h.data_size);
        return OSE_E_INVALID;
    }
    if (ose_storage_ops == NULL) {
        LOG_ERROR(&ose_log, "No storage to prepare");
        return OSE_E_FAILED;
    }
    int status = ose_storage_ops->info(0);
    if (status != 0) {
        LOG_ERROR(&ose_log, "SSTO seems not initialized. Error received: %d", status);
        if (status != OSE_SSTO_NOT_FORMATTED)
            return OSE_E_FAILED;
        status = ose_storage_ops->format((const uint8_t *)OSE_SSTO_FORMAT_PASSWORD, OSE_SSTO_FORMAT_PASSWORD_SIZE);
        if (status != 0)
            LOG_ERROR(&ose_log, "Failed (%d) to reset SSTO area...", status);
        else
            LOG_WARNING(&ose_log, "SSTO area has been reset"); /* the store was emptied */
    }
    status = ose_storage_ops->init_assets(ose_asset_id_gen);
    if (status != 0) {
        LOG_ERROR(&ose_log, "Failed (%d) to initialize asset manager", status);
        return OSE_E_FAILED;
    }
    ose_asset_manager_ready = 1;
    return 0;
}

/* The normal world may format securestore while the service runs (its own session on the
 * store), and the stored keys and assets go with it. The asset manager is then set up anew on the
 * empty store, so that the families that keep objects there work again, instead of failing on a
 * store that is no longer there while this command answers 0. */
static int ose_recheck_storage(void)
{
    if (ose_storage_ops == NULL || ose_storage_ops->check_assets == NULL)
        return 0;
    int status = ose_storage_ops->check_assets();
    if (status == 0)
        return 0;
    if (status != OSE_E_NOT_FOUND) {
        LOG_ERROR(&ose_log, "Failed (%d) to check the asset manager's storage", status);
        return OSE_E_FAILED;
    }
    LOG_WARNING(&ose_log, "The storage was formatted: the asset manager is set up again");
    ose_asset_manager_ready = 0;
    status = ose_storage_ops->init_assets(ose_asset_id_gen);
    if (status != 0) {
        LOG_ERROR(&ose_log, "Failed (%d) to initialize asset manager", status);
        return OSE_E_FAILED;
    }
    ose_asset_manager_ready = 1;
    return 0;
}

int ose_process_maintenance_command(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    if (cmd == NULL || resp == NULL || area_size < OSE_TLV_RESP_HEADER_SIZE)
        return OSE_E_INVALID;
    int status = 0;
    if (cmd[3] != 1) {
        LOG_ERROR(&ose_log, "Command ID operation not supported (0x%02hhx)", cmd[3]);
        status = OSE_E_INVALID;
    } else if ((status = ose_tlv_prepare_empty_response(resp, cmd)) != 0) {
        LOG_ERROR(&ose_log, "Failed to set up an empty response (%d)", status);
        status = OSE_E_FAILED;
    } else if (!ose_asset_manager_ready) {
        status = ose_prepare_storage(cmd);
    } else {
        status = ose_recheck_storage();
    }
    if (status == 0 && ose_tlv_check_resp_params_in(resp, area_size) != 0) {
        LOG_ERROR(&ose_log, "Response parameters list is not correctly formatted");
        status = OSE_E_FAILED;
    }
    if (status != 0) {
        ose_tools_write_error_response(cmd, resp, area_size, status);
        LOG_ERROR(&ose_log, "OSE maintenance command failed (%d)", status);
    }
    return status;
}

typedef int (*ose_family_handler)(const uint8_t *cmd, uint8_t *resp, size_t area_size);

/* The working copies of commands and responses are kept from one request to the next: a fresh
 * buffer for every large request would map (and fault in) new pages each time. A request beyond
 * the kept size gets buffers of its own for its request. */
#define OSE_COPY_KEEP_MAX (2u << 20)
/* Copy-out and clearing go together, a slice at a time, so the area is read once and cleared
 * while its lines are still at hand. */
#define OSE_COPY_SLICE (16u << 10)

typedef struct ose_kept {
    uint8_t *buffer;
    size_t size;
} ose_kept;

static ose_kept ose_copy, ose_resp;

static uint8_t *ose_kept_buffer(ose_kept *kept, size_t length)
{
    if (length > OSE_COPY_KEEP_MAX)
        return OPENSSL_malloc(length);
    if (length > kept->size) {
        uint8_t *larger = OPENSSL_malloc(length);
        if (larger == NULL)
            return NULL;
        OPENSSL_free(kept->buffer); /* wiped after its last request */
        kept->buffer = larger;
        kept->size = length;
    }
    return kept->buffer;
}

static void ose_kept_release(ose_kept *kept, uint8_t *buffer)
{
    if (buffer != kept->buffer)
        OPENSSL_free(buffer);
}

static void ose_copy_out_and_clear(uint8_t *copy, uint8_t *area, size_t length)
{
    for (size_t at = 0; at < length; at += OSE_COPY_SLICE) {
        size_t n = length - at < OSE_COPY_SLICE ? length - at : OSE_COPY_SLICE;
        memcpy(copy + at, area + at, n);
        memset(area + at, 0, n);
    }
}

/* The bulk data of a digest update or a do-cipher command (its last parameter, of type data) is
 * the client's own, and the largest part by far; keys, IVs and everything else may be secret.
 * [*from, *to) is what need not be wiped: empty unless the command is one of those two. */
static void ose_client_data(const uint8_t *cmd, size_t length, size_t *from, size_t *to)
{
    *from = *to = 0;
    int bulk = (cmd[0] == OSE_FAMILY_DGST && cmd[3] == OSE_DGST_UPDATE) ||
               (cmd[0] == OSE_FAMILY_CIPH && cmd[3] == OSE_CIPH_DO_CIPHER);
    uint32_t nb_params = ose_tlv_get_u32(cmd + 8);
    if (!bulk || nb_params == 0)
        return;
    size_t at = OSE_TLV_CMD_HEADER_SIZE;
    for (uint32_t i = 0; i < nb_params; ++i) {
        if (length - at < OSE_TLV_PARAM_HEADER_SIZE)
            return;
        uint32_t n = ose_tlv_get_u32(cmd + at + 1);
        if (n > length - at - OSE_TLV_PARAM_HEADER_SIZE)
            return;
        if (i + 1 == nb_params && cmd[at] == OSE_TLV_DATA) {
            *from = at + OSE_TLV_PARAM_HEADER_SIZE;
            *to = *from + n;
        }
        at += OSE_TLV_PARAM_HEADER_SIZE + n;
    }
}

/* Commands carry keys and secrets: the copy is wiped before it is used again or freed, all but
 * the client's bulk data. */
static void ose_copy_done(uint8_t *copy, size_t length)
{
    size_t from, to;
    ose_client_data(copy, length, &from, &to);
    OPENSSL_cleanse(copy, from);
    OPENSSL_cleanse(copy + to, length - to);
    ose_kept_release(&ose_copy, copy);
}

/* The response goes back to the area in one copy, and only from the private buffer: the normal
 * world owns the area's pages and may rewrite them while a family works, so nothing the service
 * wrote there is read back. The length is the private header's, bounded by the area in 64 bits.
 * A failure (status) clears the whole area and leaves the error response there, as the family
 * left it in the private buffer. What the response held (random bytes, shared secrets, keys) is
 * wiped before the buffer serves again. */
static int ose_copy_response_in(uint8_t *area, size_t area_size, const uint8_t *cmd, uint8_t *resp, int status)
{
    if (area_size < OSE_TLV_RESP_HEADER_SIZE)
        return status; /* the families refuse such an area without writing */
    uint64_t length = OSE_TLV_RESP_HEADER_SIZE + (uint64_t)ose_tlv_get_u32(resp + 16);
    if (status == 0 && length > area_size) {
        LOG_ERROR(&ose_log, "Response size is not valid (%llu, should be <= %zu)", (unsigned long long)length,
                  area_size);
        status = OSE_E_FAILED;
    }
    if (status != 0) {
        ose_tools_write_error_response(cmd, area, area_size, status);
        length = area_size;
    } else {
        memcpy(area, resp, (size_t)length);
    }
    OPENSSL_cleanse(resp, (size_t)length);
    return status;
}

int ose_process_command(uint8_t *area, size_t area_size)
{
    /* The data size comes from the normal world: read once, added in 64 bits, it cannot wrap. */
    uint64_t length = area_size < OSE_TLV_CMD_HEADER_SIZE
                          ? OSE_TLV_CMD_HEADER_SIZE
                          : (uint64_t)ose_tlv_get_u32(area + 12) + OSE_TLV_CMD_HEADER_SIZE;
    if (length > area_size) {
        LOG_ERROR(&ose_log, "Command size is not valid (%llu, should be %zu <= x <= %zu)",
                  (unsigned long long)length, (size_t)OSE_TLV_CMD_HEADER_SIZE, area_size);
        return OSE_E_INVALID;
    }
    uint8_t *cmd = ose_kept_buffer(&ose_copy, (size_t)length);
    uint8_t *resp = cmd ? ose_kept_buffer(&ose_resp, area_size) : NULL;
    if (resp == NULL) {
        LOG_ERROR(&ose_log, "Failed to allocate space to copy the command contents");
        if (cmd)
            ose_kept_release(&ose_copy, cmd);
        return OSE_E_NO_MEMORY;
    }
    /* From here on only the copy is read: the normal world cannot change a command under way. */
    ose_copy_out_and_clear(cmd, area, (size_t)length);
    /* The copy took the data size word from the area a second time: the copy's header says what
     * was bounded and copied, whatever the normal world wrote there meanwhile. */
    ose_tlv_put_u32(cmd + 12, (uint32_t)(length - OSE_TLV_CMD_HEADER_SIZE));
    /* The response starts empty (no parameters) where a family looks before it writes. */
    memset(resp, 0, area_size < OSE_TLV_RESP_HEADER_SIZE ? area_size : OSE_TLV_RESP_HEADER_SIZE);
    ose_family_handler handler = NULL;
    const char *name = NULL;
    switch (cmd[0]) {
    case OSE_FAMILY_DGST:
        handler = ose_dgst_process_command;
        name = "DGST";
        break;
    case OSE_FAMILY_CIPH:
        handler = ose_ciph_process_command;
        name = "CIPH";
        break;
    case OSE_FAMILY_RNG:
        handler = ose_rng_process_command;
        name = "RNG";
        break;
    case OSE_FAMILY_PKEY:
        handler = ose_pkey_process_command;
        name = "PKEY";
        break;
    case OSE_FAMILY_MAINTENANCE:
        handler = ose_process_maintenance_command; /* logs its own failure */
        break;
    default:
        break;
    }
    int status;
    if (handler == NULL) {
        LOG_ERROR(&ose_log, "Command ID not supported (0x%02hhx)", cmd[0]);
        status = OSE_E_INVALID;
    } else if ((status = ose_copy_response_in(area, area_size, cmd, resp, handler(cmd, resp, area_size))) != 0) {
        if (name)
            LOG_ERROR(&ose_log, "%s command failed (%d)", name, status);
        status = OSE_E_FAILED;
    }
    ose_kept_release(&ose_resp, resp);
    ose_copy_done(cmd, (size_t)length);
    return status;
}

int ose_asset_id_gen(uint8_t *buffer, size_t length)
{
    if (buffer == NULL) {
        LOG_ERROR(&ose_log, "Provided pointer is NULL...");
        return OSE_E_INVALID;
    }
    if (length < 1 || length > INT_MAX) {
        LOG_ERROR(&ose_log, "Requested size (%zu) is not valid, should be in [1, %d]", length, INT_MAX);
        return OSE_E_INVALID;
    }
    int result = RAND_bytes(buffer, (int)length);
    if (result != 1) {
        LOG_ERROR(&ose_log, "Failed (%d) to generate %zu bytes for asset ID", result, length);
        return OSE_E_FAILED;
    }
    return 0;
}

int ose_seed_prng(void)
{
    uint8_t seed[OSE_SEED_SIZE];
    int status = rng_source_get(RNG_SOURCE_MONITOR, seed, sizeof seed);
    if (status != 0) {
        LOG_ERROR(&ose_log, "failed to obtain true random seed from monitor (%d)", status);
        OPENSSL_cleanse(seed, sizeof seed);
        return OSE_E_FAILED;
    }
    RAND_seed(seed, sizeof seed);
    OPENSSL_cleanse(seed, sizeof seed);
    int ready = RAND_status();
    if (ready != 1) {
        LOG_ERROR(&ose_log, "Seeding didn't complete properly, RAND_status returned: %d", ready);
        return OSE_E_FAILED;
    }
    return 0;
}

int ose_prepare_random(void)
{
    (void)openssl_init(); /* its failures are logged; the seeding below shows whether it matters */
    int status = ose_seed_prng();
    if (status != 0) {
        LOG_ERROR(&ose_log, "Could not properly seed the PRNG (%d)", status);
        return OSE_E_FAILED;
    }
    return 0;
}
