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

/* One request: command code, and the session's area at offset, size bytes, in the window. */
int ose_handle_request(uint8_t *window, size_t window_size, uint32_t command, size_t offset,
                       size_t size);

/* Copies the command out of the area, clears it there, dispatches the copy: 0, 12, 22 or 200. */
int ose_process_command(uint8_t *area, size_t area_size);

/* Random handle bytes from the library's generator: 0, 22 or 200. */
int ose_asset_id_gen(uint8_t *buffer, size_t length);

/* 128 bytes of the monitor's generator into the library's: 0 or 200. */
int ose_seed_prng(void);

/* Start-up steps of the library's generator: the seed source, then the seed. 0 or 200; a
 * failure is logged as the seeding error. */
int ose_prepare_random(void);

#ifdef __cplusplus
}
#endif
#endif
