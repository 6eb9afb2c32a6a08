/* am_context: the objects of cryptosvc that outlive one command, named by 8-byte handles.
 *
 * One list, newest first. Handles come from the generator the frame installs (random bytes);
 * until then no handle can be made. Every transient descriptor carries the kind of its object,
 * and a lookup names the kind it expects: a family never gets another family's context, nor a
 * persistent object, under a handle it was given. A transient context belongs to the session
 * whose request made it (the owner the frame sets for each request) and goes with it; there are
 * at most AM_CTX_MAX of them, and at most AM_CTX_OWNER_SHARE per session, so that no session can
 * take them all. Persistent objects belong to no session: the asset store bounds them. Single
 * thread.
 * Results (ose_result.h): 0, OSE_E_NO_MEMORY, OSE_E_INVALID, OSE_E_FAILED; OSE_E_NOT_FOUND where
 * said. */
#ifndef AM_CONTEXT_H
#define AM_CONTEXT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AM_CTX_HANDLE_SIZE 8
/* A handful of contexts per client is the expected load; the bound keeps clients that never
 * clean up from exhausting the service's memory, and the share keeps one session from taking
 * what the others need. */
#define AM_CTX_MAX 256
#define AM_CTX_OWNER_SHARE 32
/* Owners are the bridge's session indexes; outside a session's request (set-up, tests of the
 * registry alone) contexts have no owner and only the overall bound holds. */
#define AM_CTX_OWNERS 28
#define AM_CTX_NO_OWNER 0xFF
#define AM_CTX_NO_INDEX 0xFFFF

enum am_ctx_storage { AM_CTX_TRANSIENT = 0, AM_CTX_PERSISTENT = 1 };

/* What a transient descriptor's data is; persistent descriptors have AM_CTX_KIND_NONE. */
enum am_ctx_kind {
    AM_CTX_KIND_NONE = 0,
    AM_CTX_KIND_DIGEST = 1,
    AM_CTX_KIND_CIPHER = 2,
    AM_CTX_KIND_PKEY = 3,
    AM_CTX_KIND_KEY = 4,
};

typedef struct am_ctx_desc {
    uint8_t handle[AM_CTX_HANDLE_SIZE]; /* first: a descriptor reference is a handle reference */
    uint8_t storage_type;
    uint8_t kind;
    uint8_t owner; /* transient: the session that made it, or AM_CTX_NO_OWNER */
    uint32_t size;
    void *data;     /* transient: the family's object, owned by the family */
    uint16_t index; /* persistent: the asset store's block, AM_CTX_NO_INDEX for none */
    struct am_ctx_desc *next;
} am_ctx_desc;

/* Fills buffer with length random bytes; 0 or an error code. */
typedef int (*am_ctx_id_generator)(uint8_t *buffer, size_t length);

int am_ctx_set_id_generator(am_ctx_id_generator generator);

/* The descriptor with these 8 handle bytes, or none; predecessor (optional) as the list has it. */
void am_ctx_get_ctx_desc(am_ctx_desc **desc, const uint8_t *handle, am_ctx_desc **predecessor);

/* *handle none: a new random handle, and *handle then names the descriptor's 8 bytes. A given
 * handle is taken as it is (persistent registrations only). */
int am_ctx_register_transient(const uint8_t **handle, void *data, uint32_t size, uint8_t kind);
int am_ctx_register_persistent(const uint8_t **handle, const uint16_t *index, uint32_t size);

/* Unlinks, clears and frees the descriptor; the data stays its owner's. Unknown: 0. */
int am_ctx_deregister(const uint8_t *handle);

/* The owner of the transient contexts registered from now on: a session index below
 * AM_CTX_OWNERS, or AM_CTX_NO_OWNER. OSE_E_INVALID (nothing changed) for any other value. */
int am_ctx_set_owner(uint8_t owner);

/* Frees what a family keeps under a transient descriptor of this kind. */
typedef void (*am_ctx_release_fn)(uint8_t kind, void *data);

/* Every transient context of the owner (a session that ended): its data given to release, its
 * descriptor deregistered. Gives the number released. */
size_t am_ctx_release_owner(uint8_t owner, am_ctx_release_fn release);

/* Number of transient contexts the owner holds. */
size_t am_ctx_owned(uint8_t owner);

/* The data and size of a transient descriptor of that kind; OSE_E_FAILED with none and 0 for an
 * unknown handle, a persistent one or another kind. */
int am_ctx_get_transient_ctx_data(const uint8_t *handle, uint8_t kind, void **data, uint32_t *size);

/* The asset store below the registry: the bytes of persistent objects, by their 16-bit index.
 * save gives the new block's index; read copies *size bytes from offset (0: to the block's end)
 * and gives the count in *size; write rewrites size bytes at offset of an existing block in one
 * write of the store (what it held stays whole if it fails); release frees the block. Each returns 0 or an error code. The
 * program installs the asset store's functions once the maintenance command has set it up;
 * until then every persistent operation fails with OSE_E_FAILED. */
typedef struct am_ctx_store {
    int (*save)(uint16_t *index, const uint8_t *data, size_t size, const uint8_t *handle);
    int (*read)(uint16_t index, uint8_t *buffer, size_t *size, size_t offset);
    int (*release)(uint16_t index);
    int (*write)(uint16_t index, const uint8_t *data, size_t size, size_t offset);
} am_ctx_store;

void am_ctx_set_store(const am_ctx_store *store);

/* *handle none: a new random handle, which *handle then names. The bytes are saved first and
 * the registration completed after; a failure leaves neither behind (its undo only logged). */
int am_ctx_save_and_register_persistent(const uint8_t **handle, const uint8_t *data, size_t size);

/* *buffer none: a new zero-filled buffer of the object's size, the caller's to free. A given
 * buffer must hold *size >= the object's size (else OSE_E_INVALID). OSE_E_NOT_FOUND without a
 * message for a handle that
 * names no persistent object. */
int am_ctx_get_persistent_ctx_data(const uint8_t *handle, uint8_t **buffer, size_t *size);

/* The persistent descriptor of this handle, or none (unknown, or transient). */
const am_ctx_desc *am_ctx_get_persistent_desc(const uint8_t *handle);

/* Rewrites size bytes at offset of a persistent object in place; the object keeps its size
 * (beyond it: OSE_E_INVALID). OSE_E_NOT_FOUND without a message for a handle that names no
 * persistent object. */
int am_ctx_update_persistent(const uint8_t *handle, const uint8_t *data, size_t size, size_t offset);

/* Releases the object's block, then deregisters; a failed release keeps the registration. */
int am_ctx_release_and_deregister_persistent(const uint8_t *handle);

/* Deregisters every persistent object (the store that held them is gone); gives how many. */
size_t am_ctx_drop_persistent(void);

/* Number of registered descriptors. */
size_t am_ctx_count(void);

#ifdef __cplusplus
}
#endif
#endif
