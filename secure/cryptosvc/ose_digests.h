/* ose_digests: the digest family (family byte 1) of cryptosvc: contexts created, fed, read,
 * copied, controlled and freed by command, each under a context handle of kind
 * AM_CTX_KIND_DIGEST. */
#ifndef OSE_DIGESTS_H
#define OSE_DIGESTS_H

#include <openssl/evp.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum ose_dgst_op {
    OSE_DGST_INIT = 1,
    OSE_DGST_UPDATE = 2,
    OSE_DGST_FINAL = 3,
    OSE_DGST_COPY = 4,
    OSE_DGST_CLEANUP = 5,
    OSE_DGST_CTRL = 9,
};

/* Largest output an extendable-output digest may be asked for: its final must fit in a
 * response, and a session's area is far smaller. */
#define OSE_DGST_XOF_LEN_MAX 65536

typedef struct ose_dgst_ctx {
    EVP_MD_CTX *md_ctx;
    uint32_t output_length; /* extendable-output digests: bytes of the final; else 0 */
} ose_dgst_ctx;

/* The family handler: 0, else the status written in the error response (OSE_E_INVALID or
 * OSE_E_FAILED, ose_result.h). */
int ose_dgst_process_command(const uint8_t *cmd, uint8_t *resp, size_t area_size);

int ose_dgst_get_algo_desc(const EVP_MD **md, uint8_t algo);
int ose_dgst_check_ctx_vs_cmd_id(const uint8_t *cmd, const EVP_MD_CTX *md_ctx);
int ose_dgst_get_and_check_ctx(const uint8_t *cmd, size_t index, ose_dgst_ctx **ctx);

/* For the public-key family: its sign and verify digest contexts under digest handles. */
int ose_dgst_register_new_context(const uint8_t **handle, EVP_MD_CTX *md_ctx);
int ose_dgst_get_registered_context_from_cmd(const uint8_t *cmd, size_t index, EVP_MD_CTX **md_ctx);
int ose_dgst_deregister_and_free_new_context(const uint8_t *handle);
/* Frees a registered record and its md context (the session that made it ended); accepts none. */
void ose_dgst_release_context(void *record);

#ifdef __cplusplus
}
#endif
#endif
