/* ose_rng: the RNG family (family byte 3) of cryptosvc: the library generator's state and its
 * random bytes. The algorithm byte is not looked at. */
#ifndef OSE_RNG_H
#define OSE_RNG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum ose_rng_op { OSE_RNG_STATUS = 10, OSE_RNG_GENERATE = 11 };

/* The family handler: 0, else the status written in the error response (OSE_E_INVALID or
 * OSE_E_FAILED, ose_result.h). */
int ose_rng_process_command(const uint8_t *cmd, uint8_t *resp, size_t area_size);

#ifdef __cplusplus
}
#endif
#endif
