/*
 * Reads and builds the messages of cryptosvc: a fixed header of little-endian words, then a packed
 * array of parameters, each a type byte, a four-byte length and the payload. Lookups go through
 * one walker that starts at the first parameter and checks every length against the stated data
 * size; the payloads they return point into the message itself. A response is started empty and
 * then grows at its end, with the parameter count and data size in its header as the only record
 * of how far it has got. Parameters can also be held as a linked list of descriptors that borrow
 * their payloads.
 */
#include "ose_tlv.h"

#include "log.h"
#include "ose_result.h"

#include <stdlib.h>
#include <string.h>

static const log_module ose_tlv_log = {"OSE_TLV", 5, 0, 0xFFFFFFFF};

/* Works byte by byte, so neither alignment nor the host's byte order matters: 78 56 34 12 reads as
   0x12345678. The casts come before the shifts because a byte of 0x80 or more shifted by 24 would
   overflow a signed int. */
uint32_t ose_tlv_get_u32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void ose_tlv_put_u32(uint8_t *p, uint32_t value)
{
    p[0] = (uint8_t)value;
    p[1] = (uint8_t)(value >> 8);
    p[2] = (uint8_t)(value >> 16);
    p[3] = (uint8_t)(value >> 24);
}

/* Checks neither the pointer nor the size: the caller guarantees 16 readable bytes. The counts are
   copied as they stand and still have to be compared with the data. */
void ose_tlv_read_cmd_header(const uint8_t *cmd, ose_cmd_header *header)
{
    header->family = cmd[0];
    header->algo = cmd[1];
    header->flags = cmd[2];
    header->op = cmd[3];
    header->seq = ose_tlv_get_u32(cmd + 4);
    header->nb_params = ose_tlv_get_u32(cmd + 8);
    header->data_size = ose_tlv_get_u32(cmd + 12);
}

void ose_tlv_read_resp_header(const uint8_t *resp, ose_resp_header *header)
{
    memcpy(header->cmd_id, resp, 4);
    header->seq = ose_tlv_get_u32(resp + 4);
    header->status = ose_tlv_get_u32(resp + 8);
    header->nb_params = ose_tlv_get_u32(resp + 12);
    header->data_size = ose_tlv_get_u32(resp + 16);
}

void ose_tlv_write_resp_header(uint8_t *resp, const ose_resp_header *header)
{
    memcpy(resp, header->cmd_id, 4);
    ose_tlv_put_u32(resp + 4, header->seq);
    ose_tlv_put_u32(resp + 8, header->status);
    ose_tlv_put_u32(resp + 12, header->nb_params);
    ose_tlv_put_u32(resp + 16, header->data_size);
}

/* Parameters vary in length, so reaching one means stepping over all those before it. Each output
   may be NULL, and they are written on success only. The payload is a pointer into buf, valid as
   long as buf is left alone. An index outside nb_params or an empty buffer is a caller's mistake
   and trips the assertion, so callers test for both first. */
int ose_tlv_parse_params_buf(const uint8_t **payload, uint32_t *length, uint8_t *type, size_t index,
                             const uint8_t *buf, size_t nb_params, size_t size)
{
    LOG_ASSERT(buf != NULL && index < nb_params && size > 0);
    size_t consumed = 0;
    for (size_t count = 0;; ++count) {
        /* consumed never exceeds size, so the subtraction cannot wrap. Payloads of 4 and 2 bytes
           make an array of 9 + 7 = 16 bytes: the second turn starts with 7 bytes left, enough for
           its header and payload. */
        if (size - consumed < OSE_TLV_PARAM_HEADER_SIZE) {
            LOG_ERROR(&ose_tlv_log, "Parameter header overflows the buffer (%zu bytes remaining)",
                      size - consumed);
            return OSE_E_INVALID;
        }
        uint8_t t = buf[consumed];
        uint32_t l = ose_tlv_get_u32(buf + consumed + 1);
        size_t behind = size - consumed - OSE_TLV_PARAM_HEADER_SIZE;
        /* The length is compared with what is left instead of being added to consumed first, so a
           length near 2^32 cannot wrap the sum where size_t has 32 bits. */
        if (l > behind) {
            LOG_ERROR(&ose_tlv_log, "Parameter payload (%u bytes) overflows the buffer (%zu bytes remaining)",
                      l, behind);
            return OSE_E_INVALID;
        }
        const uint8_t *p = buf + consumed + OSE_TLV_PARAM_HEADER_SIZE;
        consumed += OSE_TLV_PARAM_HEADER_SIZE + l;
        if (count < index)
            continue;
        /* Bytes left over behind the array are noticed only when the last parameter is asked for.
           With nb_params 1 and size 16, a first parameter that ends at 9 is refused; with
           nb_params 2 the same parameter is returned without a look at the second. */
        if (index == nb_params - 1 && consumed != size) {
            LOG_ERROR(&ose_tlv_log, "Provided buffer size (%zu) does not match the computed one (%zu)",
                      size, consumed);
            return OSE_E_INVALID;
        }
        if (payload)
            *payload = p;
        if (length)
            *length = l;
        if (type)
            *type = t;
        return 0;
    }
}

/* Asks the walker for the last parameter without taking any output: this passes over every header
   and also requires the array to end exactly at size. */
int ose_tlv_check_params_buf(const uint8_t *buf, size_t nb_params, size_t size)
{
    /* Count and size must be zero together; an array with neither is valid, and its buf may then
       be NULL. */
    if ((nb_params == 0) != (size == 0)) {
        LOG_ERROR(&ose_tlv_log, "There are %zu parameters while the buffer size is %zu", nb_params, size);
        return OSE_E_INVALID;
    }
    if (nb_params == 0)
        return 0;
    if (buf == NULL) {
        LOG_ERROR(&ose_tlv_log, "NULL pointer");
        return OSE_E_INVALID;
    }
    /* Bounds the count before the walk: 12 bytes have room for at most two parameter headers, so a
       count of 3 is refused at once. Dividing the size avoids a product that could overflow, and
       the logged figure is capped at SIZE_MAX for the same reason. */
    if (nb_params > size / OSE_TLV_PARAM_HEADER_SIZE) {
        LOG_ERROR(&ose_tlv_log, "Invalid buffer size (%zu, expected at least %zu)", size,
                  nb_params > SIZE_MAX / OSE_TLV_PARAM_HEADER_SIZE ? SIZE_MAX
                                                                   : nb_params * OSE_TLV_PARAM_HEADER_SIZE);
        return OSE_E_INVALID;
    }
    int status = ose_tlv_parse_params_buf(NULL, NULL, NULL, nb_params - 1, buf, nb_params, size);
    if (status != 0) {
        LOG_ERROR(&ose_tlv_log, "Failed to parse parameters array, not correctly formatted (%d)", status);
        return OSE_E_INVALID;
    }
    return 0;
}

/* The array behind a command's (16-byte) or a response's (20-byte) header, whose nb_params and
 * data_size words sit at counts. */
static int ose_tlv_check_behind(const uint8_t *area, size_t header_size, size_t counts)
{
    if (area == NULL) {
        LOG_ERROR(&ose_tlv_log, "NULL pointer");
        return OSE_E_INVALID;
    }
    return ose_tlv_check_params_buf(area + header_size, ose_tlv_get_u32(area + counts),
                                    ose_tlv_get_u32(area + counts + 4));
}

/* The data size comes from the message's own header, so the caller must already know that this
   many bytes are readable behind it. The same holds for ose_tlv_check_resp_params, whereas
   ose_tlv_check_resp_params_in takes the area's size and checks that itself. */
int ose_tlv_check_cmd_params(const uint8_t *cmd)
{
    return ose_tlv_check_behind(cmd, OSE_TLV_CMD_HEADER_SIZE, 8);
}

int ose_tlv_check_resp_params(const uint8_t *resp)
{
    return ose_tlv_check_behind(resp, OSE_TLV_RESP_HEADER_SIZE, 12);
}

int ose_tlv_check_resp_params_in(const uint8_t *resp, size_t area_size)
{
    if (resp == NULL) {
        LOG_ERROR(&ose_tlv_log, "NULL pointer");
        return OSE_E_INVALID;
    }
    /* Each count read once; the walk is bounded by the area whatever the header says. */
    uint32_t nb_params = ose_tlv_get_u32(resp + 12), data_size = ose_tlv_get_u32(resp + 16);
    /* The header is tested first so that the subtraction cannot wrap. An area of 100 bytes leaves
       80 for parameters, and a data size of 81 is refused. */
    if (area_size < OSE_TLV_RESP_HEADER_SIZE || data_size > area_size - OSE_TLV_RESP_HEADER_SIZE) {
        LOG_ERROR(&ose_tlv_log, "Response data size (%u) overflows the area (%zu bytes)", data_size, area_size);
        return OSE_E_INVALID;
    }
    return ose_tlv_check_params_buf(resp + OSE_TLV_RESP_HEADER_SIZE, nb_params, data_size);
}

int ose_tlv_get_param(const uint8_t **payload, uint32_t *length, size_t index, uint8_t type,
                      const uint8_t *buf, size_t nb_params, size_t size)
{
    /* Cleared before any check, so that after a failure the caller holds NULL and 0, not stale
       values. */
    if (payload)
        *payload = NULL;
    if (length)
        *length = 0;
    /* This test and the next turn into errors what the walker would assert on: a client's bad
       count or a missing parameter must not stop the service. */
    if (size == 0) {
        LOG_ERROR(&ose_tlv_log, "No parameters in this array");
        return OSE_E_INVALID;
    }
    if (index >= nb_params) {
        LOG_ERROR(&ose_tlv_log, "Requested an invalid parameter position (%zu), the array holds %zu parameters",
                  index, nb_params);
        return OSE_E_INVALID;
    }
    const uint8_t *p;
    uint32_t l;
    uint8_t t;
    int status = ose_tlv_parse_params_buf(&p, &l, &t, index, buf, nb_params, size);
    if (status != 0) {
        LOG_ERROR(&ose_tlv_log, "Failed to parse parameters array, probably a formatting issue (%d)", status);
        return OSE_E_INVALID;
    }
    /* The type has to match exactly. An integer has two possible types, one for each sign, so it
       is fetched with ose_tlv_get_int_from_cmd_params instead. */
    if (t != type) {
        LOG_ERROR(&ose_tlv_log, "Expected tag (0x%02hhx) does not match parameter #%zu one (0x%02hhx)",
                  type, index, t);
        return OSE_E_INVALID;
    }
    if (payload)
        *payload = p;
    if (length)
        *length = l;
    return 0;
}

/* The parameter array behind a command's (16-byte) or a response's (20-byte) header, whose
 * nb_params and data_size words sit at counts. */
static int ose_tlv_get_param_behind(const uint8_t **payload, uint32_t *length, size_t index, uint8_t type,
                                    const uint8_t *area, size_t header_size, size_t counts)
{
    /* Both outputs are required here, although ose_tlv_get_param itself accepts NULL for either. */
    if (area == NULL || payload == NULL || length == NULL) {
        LOG_ERROR(&ose_tlv_log, "NULL pointer");
        return OSE_E_INVALID;
    }
    return ose_tlv_get_param(payload, length, index, type, area + header_size, ose_tlv_get_u32(area + counts),
                             ose_tlv_get_u32(area + counts + 4));
}

int ose_tlv_get_param_from_cmd(const uint8_t **payload, uint32_t *length, size_t index,
                               uint8_t type, const uint8_t *cmd)
{
    return ose_tlv_get_param_behind(payload, length, index, type, cmd, OSE_TLV_CMD_HEADER_SIZE, 8);
}

int ose_tlv_get_param_from_resp(const uint8_t **payload, uint32_t *length, size_t index,
                                uint8_t type, const uint8_t *resp)
{
    return ose_tlv_get_param_behind(payload, length, index, type, resp, OSE_TLV_RESP_HEADER_SIZE, 12);
}

/* The handle returned is a pointer into the command, not a copy, so it has to be used or copied
   before the command's area is written again. On failure after the NULL test, *handle is NULL. */
int ose_tlv_get_handle_from_cmd(const uint8_t *cmd, size_t index, uint8_t handle_type,
                                const uint8_t **handle)
{
    /* The type is chosen by the calling code, not by the client, so a wrong one is asserted on and
       not reported as an error. */
    LOG_ASSERT(handle_type == OSE_TLV_CTX_HANDLE || handle_type == OSE_TLV_KEY_HANDLE);
    if (handle == NULL) {
        LOG_ERROR(&ose_tlv_log, "NULL pointer");
        return OSE_E_INVALID;
    }
    *handle = NULL;
    const uint8_t *p;
    uint32_t l;
    int status = ose_tlv_get_param_from_cmd(&p, &l, index, handle_type, cmd);
    if (status != 0) {
        LOG_ERROR(&ose_tlv_log, "Failed to fetch a handle (pos: %zu) from the command (%d)", index, status);
        return OSE_E_INVALID;
    }
    if (l != OSE_TLV_HANDLE_SIZE) {
        LOG_ERROR(&ose_tlv_log, "Invalid handle size (%u, expected %d)", l, OSE_TLV_HANDLE_SIZE);
        return OSE_E_INVALID;
    }
    *handle = p;
    return 0;
}

int ose_tlv_get_ctx_handle_from_cmd(const uint8_t *cmd, size_t index, const uint8_t **handle)
{
    return ose_tlv_get_handle_from_cmd(cmd, index, OSE_TLV_CTX_HANDLE, handle);
}

int ose_tlv_get_key_handle_from_cmd(const uint8_t *cmd, size_t index, const uint8_t **handle)
{
    return ose_tlv_get_handle_from_cmd(cmd, index, OSE_TLV_KEY_HANDLE, handle);
}

/* Integers travel as sign and magnitude: the type gives the sign, the four payload bytes the
   absolute value. OSE_TLV_NEG_INT with 05 00 00 00 gives -5, and a magnitude of 0 gives 0 under
   either type. *value is written on success only. */
int ose_tlv_get_int_param_value(const uint8_t *payload, uint32_t length, uint8_t type,
                                int32_t *value)
{
    if (payload == NULL || value == NULL) {
        LOG_ERROR(&ose_tlv_log, "NULL pointer");
        return OSE_E_INVALID;
    }
    if (length != 4) {
        LOG_ERROR(&ose_tlv_log, "Parameter size (%u) is not valid (expected %zu)", length, (size_t)4);
        return OSE_E_INVALID;
    }
    if (type != OSE_TLV_POS_INT && type != OSE_TLV_NEG_INT) {
        LOG_ERROR(&ose_tlv_log, "Parameter type (%hhu) is not valid (expected %hhu or %hhu)", type,
                  (uint8_t)OSE_TLV_POS_INT, (uint8_t)OSE_TLV_NEG_INT);
        return OSE_E_INVALID;
    }
    uint32_t magnitude = ose_tlv_get_u32(payload);
    /* Must precede the cast and the negation below, which are well defined only for magnitudes
       that an int32_t can hold. */
    if (magnitude > OSE_TLV_INT_MAX) {
        LOG_ERROR(&ose_tlv_log, "Retrieved value (0x%x) is too large to fit in an int", magnitude);
        return OSE_E_INVALID;
    }
    *value = type == OSE_TLV_POS_INT ? (int32_t)magnitude : -(int32_t)magnitude;
    return 0;
}

/* Takes the type from the walker, since the sign is not known beforehand. A parameter that does
   not exist gives OSE_E_INVALID; one that is malformed or not an integer gives OSE_E_FAILED. */
int ose_tlv_get_int_from_cmd_params(const uint8_t *cmd, size_t index, int32_t *value)
{
    if (cmd == NULL || value == NULL) {
        LOG_ERROR(&ose_tlv_log, "NULL pointer");
        return OSE_E_INVALID;
    }
    ose_cmd_header h;
    ose_tlv_read_cmd_header(cmd, &h);
    if (index >= h.nb_params || h.data_size == 0) {
        LOG_ERROR(&ose_tlv_log, "Requested parameter (pos %zu) does not exist in provided command (data size: %u, nb params: %u)",
                  index, h.data_size, h.nb_params);
        return OSE_E_INVALID;
    }
    const uint8_t *p;
    uint32_t l;
    uint8_t t;
    int status = ose_tlv_parse_params_buf(&p, &l, &t, index, cmd + OSE_TLV_CMD_HEADER_SIZE,
                                          h.nb_params, h.data_size);
    if (status != 0) {
        LOG_ERROR(&ose_tlv_log, "Failed (%d) to fetch parameter (pos: %zu) from the response", status, index);
        return OSE_E_FAILED;
    }
    status = ose_tlv_get_int_param_value(p, l, t, value);
    if (status != 0) {
        LOG_ERROR(&ose_tlv_log, "Failed (%d) to retrieve int parameter value", status);
        return OSE_E_FAILED;
    }
    return 0;
}

/* Needs 20 writable bytes at resp. When both areas are the same, the response header reaches four
   bytes past the 16-byte command header, into the first parameter, so callers must have read what
   they need from the command by then. */
int ose_tlv_prepare_empty_response(uint8_t *resp, const uint8_t *cmd)
{
    if (resp == NULL || cmd == NULL) {
        LOG_ERROR(&ose_tlv_log, "NULL pointer");
        return OSE_E_INVALID;
    }
    ose_resp_header h;
    /* Zeroing sets status, parameter count and data size: the response reads as a success without
       parameters, and the next append lands directly behind the header. */
    memset(&h, 0, sizeof h);
    memcpy(h.cmd_id, cmd, 4);
    h.seq = ose_tlv_get_u32(cmd + 4);
    /* The response overwrites the command when both are the same area: read before writing. */
    ose_tlv_write_resp_header(resp, &h);
    return 0;
}

/* Checks no bounds: the caller has made sure of the room. buf is the start of the array, not of
   the message, and the counters are the caller's copies, to be written back to the header
   afterwards. With 9 bytes in use and a 2-byte payload, the type goes to offset 9, the length to
   10, the payload to 14, and the data size becomes 16. */
void ose_tlv_add_param(uint8_t *buf, uint32_t *nb_params, uint32_t *data_size,
                       const uint8_t *payload, uint32_t length, uint8_t type)
{
    uint8_t *p = buf + *data_size;
    p[0] = type;
    ose_tlv_put_u32(p + 1, length);
    /* A payload produced where it belongs (ose_tlv_resp_next_payload) is not copied onto itself. */
    if (length && payload != p + OSE_TLV_PARAM_HEADER_SIZE)
        memcpy(p + OSE_TLV_PARAM_HEADER_SIZE, payload, length);
    *data_size += OSE_TLV_PARAM_HEADER_SIZE + length;
    *nb_params += 1;
}

/* The largest payload that still fits behind header and used bytes, or -1 for none. */
static long long ose_tlv_room(size_t area_size, size_t header_size, uint32_t used)
{
    /* The order of the two tests keeps both subtractions from wrapping. In a response area of 100
       bytes with 16 in use, 64 are left, and less the five header bytes the room is 59. A room of
       0 still takes an empty parameter, while -1 means that not even a parameter header fits. */
    if (area_size < header_size || area_size - header_size < used)
        return -1;
    size_t left = area_size - header_size - used;
    if (left < OSE_TLV_PARAM_HEADER_SIZE)
        return -1;
    return (long long)(left - OSE_TLV_PARAM_HEADER_SIZE);
}

static int ose_tlv_fits(long long room, size_t length)
{
    /* The sign is tested before the cast, which would turn -1 into a huge room. The last bound is
       there because the length field has four bytes. */
    return room >= 0 && length <= (unsigned long long)room && length <= UINT32_MAX;
}

/* Counts from the data size now in the response header and writes nothing, so a caller can ask
   before it does expensive work. resp must not be NULL. */
int ose_tlv_resp_has_room(const uint8_t *resp, size_t area_size, size_t length)
{
    return ose_tlv_fits(ose_tlv_room(area_size, OSE_TLV_RESP_HEADER_SIZE, ose_tlv_get_u32(resp + 16)), length);
}

/* Lets a caller produce a payload directly in the response. With 16 bytes in use the place is resp
   + 20 + 16 + 5. Nothing is reserved: the caller must then append with this same pointer, and with
   no other append in between, which would take the same place. */
uint8_t *ose_tlv_resp_next_payload(uint8_t *resp, size_t area_size, size_t length)
{
    if (resp == NULL)
        return NULL;
    /* The room and the place come from one read of the count. */
    uint32_t used = ose_tlv_get_u32(resp + 16);
    if (!ose_tlv_fits(ose_tlv_room(area_size, OSE_TLV_RESP_HEADER_SIZE, used), length))
        return NULL;
    return resp + OSE_TLV_RESP_HEADER_SIZE + used + OSE_TLV_PARAM_HEADER_SIZE;
}

/* Appends behind a command's (16-byte) or a response's (20-byte) header, whose nb_params and
 * data_size words sit at counts; the refusal names the largest payload that would fit. */
static int ose_tlv_append(uint8_t *area, size_t area_size, size_t header_size, size_t counts,
                          const uint8_t *payload, size_t length, uint8_t type)
{
    /* A NULL payload is accepted with length 0, which appends a parameter made of its header
       alone. */
    if (area == NULL || (payload == NULL && length > 0)) {
        LOG_ERROR(&ose_tlv_log, "NULL pointer");
        return OSE_E_INVALID;
    }
    uint32_t nb_params = ose_tlv_get_u32(area + counts), data_size = ose_tlv_get_u32(area + counts + 4);
    long long room = ose_tlv_room(area_size, header_size, data_size);
    /* A refusal leaves the area untouched, so the message stays valid and something smaller can
       still be added. */
    if (!ose_tlv_fits(room, length)) {
        if (header_size == OSE_TLV_CMD_HEADER_SIZE)
            LOG_ERROR(&ose_tlv_log, "Can't add param to the command, too large (%zuB, expected at most %lldB)",
                      length, room < 0 ? 0 : room);
        else
            LOG_ERROR(&ose_tlv_log, "Can't add param to the response, too large (%zu byte(s), expected at most %lld byte(s))",
                      length, room < 0 ? 0 : room);
        return OSE_E_INVALID;
    }
    /* The counters are local copies: the parameter is written first and the header updated after
       it, so the header does not count a parameter that is not there yet. */
    ose_tlv_add_param(area + header_size, &nb_params, &data_size, payload, (uint32_t)length, type);
    ose_tlv_put_u32(area + counts, nb_params);
    ose_tlv_put_u32(area + counts + 4, data_size);
    return 0;
}

int ose_tlv_add_param_to_resp(uint8_t *resp, size_t area_size, const uint8_t *payload,
                              size_t length, uint8_t type)
{
    return ose_tlv_append(resp, area_size, OSE_TLV_RESP_HEADER_SIZE, 12, payload, length, type);
}

int ose_tlv_add_param_to_cmd(uint8_t *cmd, size_t area_size, const uint8_t *payload,
                             size_t length, uint8_t type)
{
    return ose_tlv_append(cmd, area_size, OSE_TLV_CMD_HEADER_SIZE, 8, payload, length, type);
}

/* Counterpart of ose_tlv_get_int_param_value: -5 goes out as magnitude 5 with OSE_TLV_NEG_INT, and
   0 as OSE_TLV_POS_INT. The refusal of a full area becomes OSE_E_FAILED. */
int ose_tlv_add_int_to_resp_params(uint8_t *resp, size_t area_size, int32_t value)
{
    if (resp == NULL) {
        LOG_ERROR(&ose_tlv_log, "NULL pointer");
        return OSE_E_INVALID;
    }
    /* The magnitude of INT32_MIN is 0x80000000, which readers refuse: written as it is. */
    uint32_t magnitude = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
    uint8_t payload[4];
    ose_tlv_put_u32(payload, magnitude);
    int status = ose_tlv_add_param_to_resp(resp, area_size, payload, sizeof payload,
                                           value < 0 ? OSE_TLV_NEG_INT : OSE_TLV_POS_INT);
    if (status != 0) {
        LOG_ERROR(&ose_tlv_log, "Failed (%d) to add the parameter into the response", status);
        return OSE_E_FAILED;
    }
    return 0;
}

/* The descriptor is allocated here and belongs to the list, but the payload is borrowed and must
   outlive it. Empty payloads are refused, unlike in the append functions. */
int ose_tlv_add_param_to_list(ose_tlv_param **list, uint32_t type, uint32_t length,
                              const uint8_t *payload)
{
    if (list == NULL || payload == NULL) {
        LOG_ERROR(&ose_tlv_log, "NULL pointer");
        return OSE_E_INVALID;
    }
    if (length == 0) {
        LOG_ERROR(&ose_tlv_log, "No data for this parameter");
        return OSE_E_INVALID;
    }
    ose_tlv_param *param = calloc(1, sizeof *param);
    if (param == NULL) {
        LOG_ERROR(&ose_tlv_log, "Failed to allocate memory to create the param descriptor");
        return OSE_E_NO_MEMORY;
    }
    param->type = type;
    param->length = length;
    param->payload = payload;
    /* Following the address of the link, not the node, makes an empty list no special case. Adding
       at the tail keeps the order in which the parameters will be written to a response. */
    ose_tlv_param **end = list;
    while (*end)
        end = &(*end)->next;
    *end = param;
    return 0;
}

/* value is a little-endian number of value_size bytes, of which the first four become the payload.
   They are not copied, so value must stay in place as long as the list. Eight bytes 2A 00 00 00 00
   00 00 00 become a four-byte parameter of 42; with a 01 in the fifth byte the number is 2^32 and
   is refused. */
int ose_tlv_add_pos_uint32_to_param_list(ose_tlv_param **list, const uint8_t *value,
                                         size_t value_size)
{
    if (list == NULL || value == NULL) {
        LOG_ERROR(&ose_tlv_log, "NULL pointer");
        return OSE_E_INVALID;
    }
    if (value_size < 4) {
        LOG_ERROR(&ose_tlv_log, "Invalid type_size (%zu, should be at least %zu)", value_size, (size_t)4);
        return OSE_E_INVALID;
    }
    for (size_t i = 4; i < value_size; ++i) {
        if (value[i] != 0) {
            LOG_ERROR(&ose_tlv_log, "Provided value does not fit in uint32_t");
            return OSE_E_INVALID;
        }
    }
    int status = ose_tlv_add_param_to_list(list, OSE_TLV_POS_INT, 4, value);
    if (status != 0) {
        LOG_ERROR(&ose_tlv_log, "Failed to add the parameter to the list (%d)", status);
        return OSE_E_FAILED;
    }
    return 0;
}

int ose_tlv_get_int_from_param_desc(const ose_tlv_param *param, int32_t *value)
{
    if (param == NULL || value == NULL) {
        LOG_ERROR(&ose_tlv_log, "NULL pointer");
        return OSE_E_INVALID;
    }
    /* A descriptor's type is wider than the byte used in messages. A larger one is passed as 0 and
       not cut to its low byte, which could happen to equal an integer type. */
    int status = ose_tlv_get_int_param_value(param->payload, param->length,
                                             param->type > UINT8_MAX ? 0 : (uint8_t)param->type, value);
    if (status != 0) {
        LOG_ERROR(&ose_tlv_log, "Failed (%d) to retrieve int parameter value", status);
        return OSE_E_FAILED;
    }
    return 0;
}

/* Turns the command's parameters into descriptors whose payloads point into cmd, so the command
   must stay unchanged while the list is in use. A command without parameters succeeds and leaves
   the list as it was. One with an empty parameter fails, because the list does not take it. */
int ose_tlv_add_cmd_params_to_list(const uint8_t *cmd, ose_tlv_param **list)
{
    if (cmd == NULL || list == NULL) {
        LOG_ERROR(&ose_tlv_log, "NULL pointer");
        return OSE_E_INVALID;
    }
    ose_cmd_header h;
    ose_tlv_read_cmd_header(cmd, &h);
    if (h.nb_params == 0 && h.data_size == 0)
        return 0;
    if (h.nb_params == 0 || h.data_size == 0) {
        LOG_ERROR(&ose_tlv_log, "Command nb params (%u) and data size (%u) are not consistent",
                  h.nb_params, h.data_size);
        return OSE_E_INVALID;
    }
    /* Collected on a separate list, so a failure halfway frees just the new descriptors and the
       caller's list keeps its former content. */
    ose_tlv_param *built = NULL;
    for (uint32_t i = 0; i < h.nb_params; ++i) {
        const uint8_t *p;
        uint32_t l;
        uint8_t t;
        /* Each turn walks again from the first parameter, so the cost grows with the square of the
           count. The last turn also checks that the array ends at data_size. */
        int status = ose_tlv_parse_params_buf(&p, &l, &t, i, cmd + OSE_TLV_CMD_HEADER_SIZE,
                                              h.nb_params, h.data_size);
        if (status != 0) {
            LOG_ERROR(&ose_tlv_log, "Failed (%d) to fetch param #%u from the command", status, i);
            ose_tlv_free_param_list(&built);
            return OSE_E_FAILED;
        }
        status = ose_tlv_add_param_to_list(&built, t, l, p);
        if (status != 0) {
            LOG_ERROR(&ose_tlv_log, "Failed (%d) to add param #%u into the list", status, i);
            ose_tlv_free_param_list(&built);
            return OSE_E_FAILED;
        }
    }
    /* Hooks the finished chain behind whatever the caller already had; from here on its
       descriptors are freed with the caller's list. */
    ose_tlv_param **end = list;
    while (*end)
        end = &(*end)->next;
    *end = built;
    return 0;
}

/* Writes the list in order into a fresh response and leaves the list to the caller. A failure on
   the way leaves the earlier parameters in the response, so the caller must not send it as a
   success. Every failure is given as OSE_E_FAILED. */
int ose_tlv_prepare_resp_from_param_list(uint8_t *resp, const uint8_t *cmd, size_t area_size,
                                         const ose_tlv_param *list)
{
    int status = ose_tlv_prepare_empty_response(resp, cmd);
    if (status != 0) {
        LOG_ERROR(&ose_tlv_log, "Failed to set up an emtpy response (%d)", status);
        return OSE_E_FAILED;
    }
    size_t expected = 0;
    for (const ose_tlv_param *p = list; p; p = p->next, ++expected) {
        status = ose_tlv_add_param_to_resp(resp, area_size, p->payload, p->length,
                                           (uint8_t)p->type);
        if (status != 0) {
            LOG_ERROR(&ose_tlv_log, "Failed (%d) to add parameter #%zu to the response", status, expected);
            return OSE_E_FAILED;
        }
    }
    /* The count began at 0 and each append raised it by one, so it must equal the number of
       descriptors walked. A difference would be an internal error: it is logged with both figures
       before the assertion. */
    uint32_t added = ose_tlv_get_u32(resp + 12);
    if (added != expected) {
        LOG_ERROR(&ose_tlv_log, "Number of added parameters (%u) does not match expected one (%zu)",
                  added, expected);
        LOG_ASSERT(added == expected);
    }
    return 0;
}

/* Frees the descriptors but not the payloads, which the list only borrows. The head is reset to
   NULL, so a second call does nothing and the list can be filled again. */
void ose_tlv_free_param_list(ose_tlv_param **list)
{
    if (list == NULL)
        return;
    ose_tlv_param *p = *list;
    while (p) {
        /* The link is read before the node that holds it is freed. */
        ose_tlv_param *next = p->next;
        free(p);
        p = next;
    }
    *list = NULL;
}
