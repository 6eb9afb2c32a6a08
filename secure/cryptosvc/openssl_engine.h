/* openssl_engine: cryptosvc's frame: the request checks, the copy-out of a command and its
 * dispatch to the family handlers, the random generator of handles, and the seeding of the
 * library's generator at start-up. The request loop (service runtime) calls
 * ose_handle_request with its shared-memory window. Single thread. */
#ifndef OPENSSL_ENGINE_H
#define OPENSSL_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OSE_SERVICE_ID 0xff00001au
#define OSE_COMMAND_CLOSED 0xFFFFFFFFu /* a session ended: no answer is due */
#define OSE_COMMAND_NONE 0xFFFFFFFEu
#define OSE_SEED_SIZE 128

/* Answers to the normal world. */
enum ose_answer {
    OSE_ANSWER_OK = 0,
    OSE_ANSWER_BAD_AREA = 22, /* offset or size outside the window; nothing touched */
    OSE_ANSWER_FAILED = 200,
    OSE_ANSWER_TOO_SMALL = 201, /* the area cannot take a response header */
};

/* The upload password securestore is formatted with: 16 printable characters, sent without a
 * terminator; it must equal the one the normal world's upload files are made with. The build
 * sets it (CRYPTOSVC_SSTO_FORMAT_PASSWORD); this default only serves a build without it. */
#ifndef OSE_SSTO_FORMAT_PASSWORD
#define OSE_SSTO_FORMAT_PASSWORD "QRM-Lintel PKWD?"
#endif
#define OSE_SSTO_FORMAT_PASSWORD_SIZE 16
/* securestore's answer for a store that is not formatted (or whose format was interrupted). */
#define OSE_SSTO_NOT_FORMATTED 33

/* What the maintenance command needs of the storage below the service: securestore's information
 * request on a file, its format request, the asset manager's set-up with the handle generator
 * (on securestore's files; a set-up again starts from the medium), and whether the medium still
 * holds the asset store that was set up (0; OSE_E_NOT_FOUND when the normal world formatted
 * securestore since; another code when it cannot tell). The program installs them before it
 * serves. */
typedef struct ose_storage {
    int (*info)(uint16_t file);
    int (*format)(const uint8_t *password, size_t length);
    int (*init_assets)(int (*generator)(uint8_t *buffer, size_t length));
    int (*check_assets)(void);
} ose_storage;

void ose_set_storage(const ose_storage *storage);

/* One request of a session (index below AM_CTX_OWNERS): command code, and the session's area at
 * offset, size bytes, in the window. The contexts a request makes belong to its session; the
 * notice that the session closed (OSE_COMMAND_CLOSED) frees them. */
int ose_handle_request(uint8_t *window, size_t window_size, uint32_t command, size_t offset,
                       size_t size, uint32_t session);

/* Copies the command out of the area and clears it there, dispatches the copy with a private
 * response buffer, and copies the response over the area: 0, OSE_E_NO_MEMORY, OSE_E_INVALID or
 * OSE_E_FAILED (ose_result.h). The area is only written, never read back after the copy-out. */
int ose_process_command(uint8_t *area, size_t area_size);

/* Family 255: prepares the storage and the asset manager once, and again when the storage was
 * formatted under it; 0, else the status written. */
int ose_process_maintenance_command(const uint8_t *cmd, uint8_t *resp, size_t area_size);

/* Random handle bytes from the library's generator: 0, OSE_E_INVALID or OSE_E_FAILED. */
int ose_asset_id_gen(uint8_t *buffer, size_t length);

/* 128 bytes of the monitor's generator into the library's: 0 or OSE_E_FAILED. */
int ose_seed_prng(void);

/* Start-up steps of the library's generator: the seed source, then the seed. 0 or OSE_E_FAILED; a
 * failure is logged as the seeding error. */
int ose_prepare_random(void);

#ifdef __cplusplus
}
#endif
#endif
