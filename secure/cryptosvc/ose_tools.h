/* ose_tools: what every command family of cryptosvc shares: the algorithm tables, the
 * supported-algorithms operation, the fetch of the context a handle parameter names, the family
 * handler's entry checks and its closing of the response, and CRC-32. Results (ose_result.h): 0,
 * OSE_E_NO_MEMORY, OSE_E_INVALID, OSE_E_FAILED. */
#ifndef OSE_TOOLS_H
#define OSE_TOOLS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OSE_TOOLS_SUPPORTED_ALGOS_OP 0xFF
#define OSE_TOOLS_ALGO_LIST_MAX 256

typedef struct ose_tools_algo {
    uint8_t id;
    int32_t nid; /* OpenSSL object number; 0: no implementation */
} ose_tools_algo;

/* Non-zero when the library can run the algorithm with this NID. */
typedef int (*ose_tools_algo_filter)(int32_t nid);

const ose_tools_algo *ose_tools_is_algo_supported(const ose_tools_algo *table, size_t rows, uint8_t id);
int ose_tools_get_algo_nid(int32_t *nid, uint8_t id, const ose_tools_algo *table, size_t rows);
int ose_tools_process_get_supported_algos(const uint8_t *cmd, uint8_t *resp, size_t area_size,
                                          const ose_tools_algo *table, size_t rows,
                                          ose_tools_algo_filter filter);

/* The transient object of the given kind named by the handle of handle_type at parameter index;
 * OSE_E_INVALID when there is none of that kind. */
int ose_tools_get_transient_structure(const uint8_t *cmd, size_t index, uint8_t handle_type,
                                      uint8_t kind, void **data);
int ose_tools_get_ctx_structure(const uint8_t *cmd, size_t index, uint8_t kind, void **data);
int ose_tools_get_key_structure(const uint8_t *cmd, size_t index, uint8_t kind, void **data);

/* A family handler's entry: both areas there, a response header fits, the family byte is its
 * own. 0 or OSE_E_INVALID; nothing is written. */
int ose_tools_check_family(const uint8_t *cmd, uint8_t *resp, size_t area_size, uint8_t family);

/* A family handler's exit. Status 0: the response in the area must echo the command's identifier
 * and sequence number and hold a well-formed parameter list, else the status becomes
 * OSE_E_FAILED. Any other status: the whole area is cleared and gets the error response
 * (identifier, sequence, status, no parameters). Returns the final status. */
int ose_tools_close_response(const uint8_t *cmd, uint8_t *resp, size_t area_size, int status);
void ose_tools_write_error_response(const uint8_t *cmd, uint8_t *resp, size_t area_size, int status);

uint32_t ose_tools_crc32(const uint8_t *buffer, size_t length, uint32_t start);

#ifdef __cplusplus
}
#endif
#endif
