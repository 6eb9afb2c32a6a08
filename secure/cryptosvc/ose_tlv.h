/* ose_tlv: the command and response formats of cryptosvc and their parameters.
 *
 * A command (16-byte header, then data_size parameter bytes) is read from the frame's private
 * copy, which is exactly 16 + data_size bytes long; a response (20-byte header, then parameters)
 * is built in a private buffer of the client's area's size, which bounds every write, and copied
 * over the area by the frame. A parameter is type (1 byte),
 * length (4 bytes, little-endian, unaligned) and payload. Every multi-byte field is little-endian
 * and read or written byte by byte, so an area may start at any address.
 *
 * Results: 0, 22 malformed input or missing argument, 12 exhausted allocation, 200 a nested step
 * failed. Readers give references into the command; nothing is copied. */
#ifndef OSE_TLV_H
#define OSE_TLV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OSE_TLV_CMD_HEADER_SIZE 16
#define OSE_TLV_RESP_HEADER_SIZE 20
#define OSE_TLV_PARAM_HEADER_SIZE 5
#define OSE_TLV_HANDLE_SIZE 8
#define OSE_TLV_INT_MAX 2147483647u

enum ose_tlv_type {
    OSE_TLV_CTX_HANDLE = 1,
    OSE_TLV_DATA = 2,
    OSE_TLV_DIGEST = 3,
    OSE_TLV_ALGO_LIST = 4,
    OSE_TLV_POS_INT = 5,
    OSE_TLV_NEG_INT = 6,
    OSE_TLV_KEY = 7,
    OSE_TLV_IV = 8,
    OSE_TLV_DER = 9,
    OSE_TLV_KEY_HANDLE = 10,
    OSE_TLV_SECRET = 11,
    OSE_TLV_SIGNATURE = 12,
    OSE_TLV_LABEL = 13,
};

enum ose_family {
    OSE_FAMILY_DGST = 1,
    OSE_FAMILY_CIPH = 2,
    OSE_FAMILY_RNG = 3,
    OSE_FAMILY_PKEY = 4,
    OSE_FAMILY_MAINTENANCE = 255,
};

typedef struct ose_cmd_header {
    uint8_t family;
    uint8_t algo;
    uint8_t flags;
    uint8_t op;
    uint32_t seq;
    uint32_t nb_params;
    uint32_t data_size;
} ose_cmd_header;

typedef struct ose_resp_header {
    uint8_t cmd_id[4];
    uint32_t seq;
    uint32_t status;
    uint32_t nb_params;
    uint32_t data_size;
} ose_resp_header;

/* One parameter of an in-memory list; the payload is referenced, never owned. */
typedef struct ose_tlv_param {
    uint32_t type;
    uint32_t length;
    const uint8_t *payload;
    struct ose_tlv_param *next;
} ose_tlv_param;

uint32_t ose_tlv_get_u32(const uint8_t *p);
void ose_tlv_put_u32(uint8_t *p, uint32_t value);

/* Header decoding and encoding: the command needs 16 bytes, the response 20. */
void ose_tlv_read_cmd_header(const uint8_t *cmd, ose_cmd_header *header);
void ose_tlv_read_resp_header(const uint8_t *resp, ose_resp_header *header);
void ose_tlv_write_resp_header(uint8_t *resp, const ose_resp_header *header);

/* Parsing. index < nb_params and size > 0 are the caller's to guarantee. */
int ose_tlv_parse_params_buf(const uint8_t **payload, uint32_t *length, uint8_t *type, size_t index,
                             const uint8_t *buf, size_t nb_params, size_t size);
int ose_tlv_check_params_buf(const uint8_t *buf, size_t nb_params, size_t size);
int ose_tlv_check_cmd_params(const uint8_t *cmd);
int ose_tlv_check_resp_params(const uint8_t *resp);
/* The same, with the response's counts read once and its data bounded by the area first. */
int ose_tlv_check_resp_params_in(const uint8_t *resp, size_t area_size);
int ose_tlv_get_param(const uint8_t **payload, uint32_t *length, size_t index, uint8_t type,
                      const uint8_t *buf, size_t nb_params, size_t size);
int ose_tlv_get_param_from_cmd(const uint8_t **payload, uint32_t *length, size_t index,
                               uint8_t type, const uint8_t *cmd);
int ose_tlv_get_param_from_resp(const uint8_t **payload, uint32_t *length, size_t index,
                                uint8_t type, const uint8_t *resp);
/* handle_type is OSE_TLV_CTX_HANDLE or OSE_TLV_KEY_HANDLE; *handle names 8 bytes in the command. */
int ose_tlv_get_handle_from_cmd(const uint8_t *cmd, size_t index, uint8_t handle_type,
                                const uint8_t **handle);
int ose_tlv_get_ctx_handle_from_cmd(const uint8_t *cmd, size_t index, const uint8_t **handle);
int ose_tlv_get_key_handle_from_cmd(const uint8_t *cmd, size_t index, const uint8_t **handle);
int ose_tlv_get_int_param_value(const uint8_t *payload, uint32_t length, uint8_t type,
                                int32_t *value);
int ose_tlv_get_int_from_cmd_params(const uint8_t *cmd, size_t index, int32_t *value);

/* Building. */
int ose_tlv_prepare_empty_response(uint8_t *resp, const uint8_t *cmd);
void ose_tlv_add_param(uint8_t *buf, uint32_t *nb_params, uint32_t *data_size,
                       const uint8_t *payload, uint32_t length, uint8_t type);
/* Whether a payload of length bytes still fits in the response area: 1 or 0. */
int ose_tlv_resp_has_room(const uint8_t *resp, size_t area_size, size_t length);
/* Where the payload of the response's next parameter goes when one of up to length bytes still
 * fits, else NULL: a producer may write it there and then add it with ose_tlv_add_param_to_resp
 * from that place, which copies nothing. The response header must be prepared first. */
uint8_t *ose_tlv_resp_next_payload(uint8_t *resp, size_t area_size, size_t length);
int ose_tlv_add_param_to_resp(uint8_t *resp, size_t area_size, const uint8_t *payload,
                              size_t length, uint8_t type);
int ose_tlv_add_param_to_cmd(uint8_t *cmd, size_t area_size, const uint8_t *payload,
                             size_t length, uint8_t type);
int ose_tlv_add_int_to_resp_params(uint8_t *resp, size_t area_size, int32_t value);

/* Parameter lists. */
int ose_tlv_add_param_to_list(ose_tlv_param **list, uint32_t type, uint32_t length,
                              const uint8_t *payload);
int ose_tlv_add_pos_uint32_to_param_list(ose_tlv_param **list, const uint8_t *value,
                                         size_t value_size);
int ose_tlv_get_int_from_param_desc(const ose_tlv_param *param, int32_t *value);
int ose_tlv_add_cmd_params_to_list(const uint8_t *cmd, ose_tlv_param **list);
int ose_tlv_prepare_resp_from_param_list(uint8_t *resp, const uint8_t *cmd, size_t area_size,
                                         const ose_tlv_param *list);
void ose_tlv_free_param_list(ose_tlv_param **list);

#ifdef __cplusplus
}
#endif
#endif
