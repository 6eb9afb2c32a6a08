/*
 * Shared steps for code that answers cryptosvc commands: checking the family byte and area size,
 * turning handles into context data, filtering algorithm lists and finishing the response.
 * ose_tools_check_family establishes the minimum area size that the later response writers count
 * on, so it belongs before them. ose_tools_close_response comes last, because it compares the
 * finished response with the command and replaces it with a bare error header on failure. The one
 * piece of state kept between calls is the CRC table, filled on first use.
 */
#include "ose_tools.h"

#include "am_context.h"
#include "log.h"
#include "ose_result.h"
#include "ose_tlv.h"

#include <stdlib.h>
#include <string.h>

static const log_module ose_tools_log = {"OSE_TOOLS", 5, 0, 0xFFFFFFFF};

/* Linear scan in which the first row with a matching id wins, so a duplicate further down is never
   reached. The result points into the caller's table and lives only as long as it does. NULL means
   either an unknown id or a NULL table. */
const ose_tools_algo *ose_tools_is_algo_supported(const ose_tools_algo *table, size_t rows, uint8_t id)
{
    if (table == NULL) {
        LOG_ERROR(&ose_tools_log, "NULL pointer");
        return NULL;
    }
    for (size_t i = 0; i < rows; ++i) {
        if (table[i].id == id)
            return &table[i];
    }
    return NULL;
}

/* A row whose nid is 0 counts as listed but without a usable nid, and is refused just like an
   unknown id. *nid is written only on success. */
int ose_tools_get_algo_nid(int32_t *nid, uint8_t id, const ose_tools_algo *table, size_t rows)
{
    if (nid == NULL || table == NULL) {
        LOG_ERROR(&ose_tools_log, "NULL pointer");
        return OSE_E_INVALID;
    }
    const ose_tools_algo *row = ose_tools_is_algo_supported(table, rows, id);
    if (row == NULL || row->nid == 0)
        return OSE_E_INVALID;
    *nid = row->nid;
    return 0;
}

/* Answers with the subset of the requested ids that have a row in table and pass the optional
   filter. Request order and duplicates are kept: a request for 4, 9, 4 against rows 4 and 7 yields
   4, 4. Unlike ose_tools_get_algo_nid, a row with nid 0 is not dropped here unless the filter
   rejects it. */
int ose_tools_process_get_supported_algos(const uint8_t *cmd, uint8_t *resp, size_t area_size,
                                          const ose_tools_algo *table, size_t rows,
                                          ose_tools_algo_filter filter)
{
    if (cmd == NULL || resp == NULL || table == NULL) {
        LOG_ERROR(&ose_tools_log, "NULL pointer");
        return OSE_E_INVALID;
    }
    if (area_size < OSE_TLV_RESP_HEADER_SIZE) {
        LOG_ERROR(&ose_tools_log, "Allocated size for the response is too small (%zu, expected at least %zu)",
                  area_size, (size_t)OSE_TLV_RESP_HEADER_SIZE);
        return OSE_E_INVALID;
    }
    ose_cmd_header h;
    ose_tlv_read_cmd_header(cmd, &h);
    if (h.op != OSE_TOOLS_SUPPORTED_ALGOS_OP) {
        LOG_ERROR(&ose_tools_log, "Provided cmd ID operation is not valid (0x%02hhx, expected 0x%x)", h.op,
                  OSE_TOOLS_SUPPORTED_ALGOS_OP);
        return OSE_E_INVALID;
    }
    const uint8_t *ids;
    uint32_t count;
    int status = ose_tlv_get_param_from_cmd(&ids, &count, 0, OSE_TLV_ALGO_LIST, cmd);
    if (status != 0) {
        LOG_ERROR(&ose_tools_log, "Failed (%d) to retrieve the algo IDs list to check (should be 1st parameter in the command)",
                  status);
        return OSE_E_INVALID;
    }
    /* This bound protects kept below: at most one id is stored per requested id, so n cannot
       exceed count. */
    if (count > OSE_TOOLS_ALGO_LIST_MAX) {
        LOG_ERROR(&ose_tools_log, "Provided list is too long (%u, should be at most %d)", count,
                  OSE_TOOLS_ALGO_LIST_MAX);
        return OSE_E_INVALID;
    }
    uint8_t kept[OSE_TOOLS_ALGO_LIST_MAX];
    size_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const ose_tools_algo *row = ose_tools_is_algo_supported(table, rows, ids[i]);
        if (row && (filter == NULL || filter(row->nid)))
            kept[n++] = ids[i];
    }
    /* The list is read out of the command before the response overwrites the area. */
    status = ose_tlv_prepare_empty_response(resp, cmd);
    if (status != 0) {
        LOG_ERROR(&ose_tools_log, "Failed to set up an empty response (%d)", status);
        return OSE_E_FAILED;
    }
    status = ose_tlv_add_param_to_resp(resp, area_size, kept, n, OSE_TLV_ALGO_LIST);
    if (status != 0) {
        LOG_ERROR(&ose_tools_log, "Failed to add the generated list as a response parameter (%d)", status);
        return OSE_E_FAILED;
    }
    return 0;
}

/* Resolves the index-th handle parameter to the data stored under it. *data is cleared before the
   handle is looked at, so a wrong handle type or an unreadable handle leaves it NULL. Whatever
   code the two lookups fail with appears only in the log; the caller gets OSE_E_INVALID. The size
   of the data is not handed back, so kind is all the caller has to tell which structure it
   received. */
int ose_tools_get_transient_structure(const uint8_t *cmd, size_t index, uint8_t handle_type,
                                      uint8_t kind, void **data)
{
    if (cmd == NULL || data == NULL) {
        LOG_ERROR(&ose_tools_log, "NULL pointer");
        return OSE_E_INVALID;
    }
    *data = NULL;
    if (handle_type != OSE_TLV_CTX_HANDLE && handle_type != OSE_TLV_KEY_HANDLE) {
        LOG_ERROR(&ose_tools_log, "Param type (0x%hhx) is not supported", handle_type);
        return OSE_E_INVALID;
    }
    const uint8_t *handle;
    int status = ose_tlv_get_handle_from_cmd(cmd, index, handle_type, &handle);
    if (status != 0) {
        LOG_ERROR(&ose_tools_log, "Failed to fetch a handle (pos: %zu) from the command (%d)", index, status);
        return OSE_E_INVALID;
    }
    uint32_t size;
    status = am_ctx_get_transient_ctx_data(handle, kind, data, &size);
    if (status != 0) {
        LOG_ERROR(&ose_tools_log, "Failed (%d) to retrieve context data corresponding to the handle", status);
        return OSE_E_INVALID;
    }
    return 0;
}

int ose_tools_get_ctx_structure(const uint8_t *cmd, size_t index, uint8_t kind, void **data)
{
    return ose_tools_get_transient_structure(cmd, index, OSE_TLV_CTX_HANDLE, kind, data);
}

int ose_tools_get_key_structure(const uint8_t *cmd, size_t index, uint8_t kind, void **data)
{
    return ose_tools_get_transient_structure(cmd, index, OSE_TLV_KEY_HANDLE, kind, data);
}

/* Writes nothing to resp, even on failure. Passing it guarantees room for the 20-byte response
   header, which ose_tools_write_error_response needs but does not check. */
int ose_tools_check_family(const uint8_t *cmd, uint8_t *resp, size_t area_size, uint8_t family)
{
    if (cmd == NULL || resp == NULL) {
        LOG_ERROR(&ose_tools_log, "NULL pointer");
        return OSE_E_INVALID;
    }
    if (area_size < OSE_TLV_RESP_HEADER_SIZE) {
        LOG_ERROR(&ose_tools_log, "Response max size is invalid (%zu, expected at least %zu)", area_size,
                  (size_t)OSE_TLV_RESP_HEADER_SIZE);
        return OSE_E_INVALID;
    }
    if (cmd[0] != family) {
        LOG_ERROR(&ose_tools_log, "Wrong command ID (0x%02hhx) this funtion handles 0x%02x only", cmd[0], family);
        return OSE_E_INVALID;
    }
    return 0;
}

/* Reports a failure as a header with no parameters. The caller must supply at least 8 readable
   command bytes and an area of at least 20 bytes. */
void ose_tools_write_error_response(const uint8_t *cmd, uint8_t *resp, size_t area_size, int status)
{
    ose_resp_header h;
    memset(&h, 0, sizeof h);
    memcpy(h.cmd_id, cmd, 4);
    h.seq = ose_tlv_get_u32(cmd + 4);
    h.status = (uint32_t)status;
    /* The whole area is wiped, not just the header, so no partly built parameters remain behind
       the error. The command id and sequence were already taken into h, so this order holds even
       if cmd and resp share memory. */
    memset(resp, 0, area_size);
    ose_tlv_write_resp_header(resp, &h);
}

/* With status 0, resp must already hold a full header; it is left unchanged if it echoes the
   command's first 4 bytes and sequence and its parameters fit the area. Otherwise status becomes
   OSE_E_FAILED and the response is replaced. Callers should use the returned status, since it can
   differ from the one passed in. */
int ose_tools_close_response(const uint8_t *cmd, uint8_t *resp, size_t area_size, int status)
{
    if (status == 0) {
        ose_resp_header h;
        ose_tlv_read_resp_header(resp, &h);
        if (memcmp(h.cmd_id, cmd, 4) != 0) {
            LOG_ERROR(&ose_tools_log, "Command ID has been corrupted in response formatting");
            status = OSE_E_FAILED;
        } else if (h.seq != ose_tlv_get_u32(cmd + 4)) {
            LOG_ERROR(&ose_tools_log, "Command sequence has been corrupted in response formatting");
            status = OSE_E_FAILED;
        } else if (ose_tlv_check_resp_params_in(resp, area_size) != 0) {
            LOG_ERROR(&ose_tools_log, "Response parameters list is not correctly formatted");
            status = OSE_E_FAILED;
        }
    }
    if (status != 0)
        ose_tools_write_error_response(cmd, resp, area_size, status);
    return status;
}

static uint32_t ose_tools_crc_table[256];
static int ose_tools_crc_ready;

/* Table-driven CRC-32, taking one byte per step. Start with 0 and pass each result as the next
   start to checksum data in pieces: the inversion on entry undoes the one on exit, so the pieces
   give the same value as one run. A length of 0 returns start unchanged. */
uint32_t ose_tools_crc32(const uint8_t *buffer, size_t length, uint32_t start)
{
    if (buffer == NULL) {
        LOG_ERROR(&ose_tools_log, "Can't compute a CRC on NULL pointer...");
        return 0xFFFFFFFFu;
    }
    if (!ose_tools_crc_ready) {
        /* Each entry is its index pushed through eight single-bit steps, low bit first. Index 1
           becomes 0xEDB88320 after the first step and 0x77073096 after the eighth. */
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            ose_tools_crc_table[n] = c;
        }
        ose_tools_crc_ready = 1;
    }
    uint32_t crc = ~start;
    for (size_t i = 0; i < length; ++i)
        crc = ose_tools_crc_table[(crc ^ buffer[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}
