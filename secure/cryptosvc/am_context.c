/*
 * Keeps a registry of objects that are found again by an 8-byte handle. A registration checks its
 * arguments and limits, makes or takes a handle, refuses a duplicate and links a descriptor at the
 * head of one list, which lookups and removals then walk. Transient descriptors point at an object
 * in memory and count against a total and a session's share, so counters and list must change
 * together. Persistent descriptors hold a block index instead, and their bytes pass through the
 * installed store. The handle generator and the store have to be set before the operations that
 * need them.
 */
#include "am_context.h"

#include "log.h"
#include "ose_result.h"

#include <stdlib.h>
#include <string.h>

static const log_module am_ctx_log = {"AM_CTX", 5, 0, 0xFFFFFFFF};

static am_ctx_desc *am_ctx_list;
static size_t am_ctx_registered;
static am_ctx_id_generator am_ctx_generator;
/* Transient contexts: how many in all, and how many each session holds. */
static size_t am_ctx_transients;
/* Indexed by owner, so AM_CTX_NO_OWNER (0xFF) must be ruled out before each access. Contexts
   without an owner count in the total alone. */
static size_t am_ctx_owned_by[AM_CTX_OWNERS];
/* Copied into each transient descriptor when it is registered; changing it later does not move
   existing contexts. */
static uint8_t am_ctx_owner = AM_CTX_NO_OWNER;

int am_ctx_set_id_generator(am_ctx_id_generator generator)
{
    if (generator == NULL) {
        LOG_ERROR(&am_ctx_log, "NULL pointer");
        return OSE_E_INVALID;
    }
    am_ctx_generator = generator;
    return 0;
}

/* The predecessor is NULL for the head of the list. With an unknown handle it is the last element,
   so callers must test the descriptor first. */
void am_ctx_get_ctx_desc(am_ctx_desc **desc, const uint8_t *handle, am_ctx_desc **predecessor)
{
    LOG_ASSERT(desc != NULL && handle != NULL);
    am_ctx_desc *before = NULL;
    am_ctx_desc *d = am_ctx_list;
    while (d && memcmp(d->handle, handle, AM_CTX_HANDLE_SIZE) != 0) {
        before = d;
        d = d->next;
    }
    *desc = d;
    if (predecessor)
        *predecessor = before;
}

static int am_ctx_register(const uint8_t **handle, void *data, uint32_t size, uint8_t storage_type,
                           uint8_t kind)
{
    if (handle == NULL || data == NULL) {
        LOG_ERROR(&am_ctx_log, "NULL pointer");
        return OSE_E_INVALID;
    }
    if (storage_type > AM_CTX_PERSISTENT) {
        LOG_ERROR(&am_ctx_log, "Storage type is not supported (%u)", storage_type);
        return OSE_E_INVALID;
    }
    if (storage_type == AM_CTX_PERSISTENT && size == 0) {
        LOG_ERROR(&am_ctx_log, "Provided size for the data can only be 0 in case of transient registration");
        return OSE_E_INVALID;
    }
    /* The limits are tested before anything is allocated. With 255 transients one more is
       accepted, with 256 it is refused; persistent descriptors are not limited here. */
    if (storage_type == AM_CTX_TRANSIENT && am_ctx_transients >= AM_CTX_MAX) {
        LOG_ERROR(&am_ctx_log, "Too many registered contexts (%zu, at most %d)", am_ctx_transients, AM_CTX_MAX);
        return OSE_E_NO_MEMORY;
    }
    if (storage_type == AM_CTX_TRANSIENT && am_ctx_owner != AM_CTX_NO_OWNER &&
        am_ctx_owned_by[am_ctx_owner] >= AM_CTX_OWNER_SHARE) {
        LOG_ERROR(&am_ctx_log, "Too many contexts for session %u (%zu, at most %d)", am_ctx_owner,
                  am_ctx_owned_by[am_ctx_owner], AM_CTX_OWNER_SHARE);
        return OSE_E_NO_MEMORY;
    }
    am_ctx_desc *desc = calloc(1, sizeof *desc);
    if (desc == NULL) {
        LOG_ERROR(&am_ctx_log, "Failed to allocate a context descriptor");
        return OSE_E_NO_MEMORY;
    }
    /* A persistent registration may bring its own handle, for an object that already has one. In
       the other cases the handle comes from the generator. */
    if (storage_type == AM_CTX_PERSISTENT && *handle != NULL) {
        memcpy(desc->handle, *handle, AM_CTX_HANDLE_SIZE);
    } else if (am_ctx_generator == NULL) {
        LOG_ERROR(&am_ctx_log, "No mean to generate handles have been provided");
        free(desc);
        return OSE_E_FAILED;
    } else {
        int status = am_ctx_generator(desc->handle, AM_CTX_HANDLE_SIZE);
        if (status != 0) {
            LOG_ERROR(&am_ctx_log, "Failed to generate %zu bytes for the handle (%d)",
                      (size_t)AM_CTX_HANDLE_SIZE, status);
            free(desc);
            return OSE_E_FAILED;
        }
    }
    /* Covers given handles as well as generated ones. A collision is not tried again: the
       descriptor is freed and the caller gets an error. */
    am_ctx_desc *existing;
    am_ctx_get_ctx_desc(&existing, desc->handle, NULL);
    if (existing) {
        LOG_ERROR(&am_ctx_log, "Generated handle already exists");
        free(desc);
        return OSE_E_FAILED;
    }
    desc->storage_type = storage_type;
    desc->kind = kind;
    desc->size = size;
    desc->owner = AM_CTX_NO_OWNER;
    /* From here on nothing can fail, so the counters and the list are changed without a need to
       undo them. */
    if (storage_type == AM_CTX_TRANSIENT) {
        desc->data = data;
        desc->index = AM_CTX_NO_INDEX;
        desc->owner = am_ctx_owner;
        ++am_ctx_transients;
        if (am_ctx_owner != AM_CTX_NO_OWNER)
            ++am_ctx_owned_by[am_ctx_owner];
    } else {
        /* For a persistent registration data points at the 16-bit block index, while size is the
           length of the stored object, not of the index. */
        memcpy(&desc->index, data, sizeof desc->index);
    }
    desc->next = am_ctx_list;
    am_ctx_list = desc;
    ++am_ctx_registered;
    /* The caller's pointer then refers to the descriptor's own bytes and is valid until the
       context is deregistered. */
    if (*handle == NULL)
        *handle = desc->handle;
    return 0;
}

int am_ctx_register_transient(const uint8_t **handle, void *data, uint32_t size, uint8_t kind)
{
    if (handle != NULL && *handle != NULL) {
        LOG_ERROR(&am_ctx_log, "A transient context gets a new handle, none can be given");
        return OSE_E_INVALID;
    }
    return am_ctx_register(handle, data, size, AM_CTX_TRANSIENT, kind);
}

int am_ctx_register_persistent(const uint8_t **handle, const uint16_t *index, uint32_t size)
{
    /* The cast drops const to fit the shared parameter; the persistent path just copies the index
       from it. */
    return am_ctx_register(handle, (void *)index, size, AM_CTX_PERSISTENT, AM_CTX_KIND_NONE);
}

/* Takes the descriptor out of the list and the counts, clears and frees it. */
static void am_ctx_unlink(am_ctx_desc *desc, am_ctx_desc *before)
{
    /* before must be the element directly ahead of desc, or NULL when desc is the head. With A, B,
       C in the list, removing B needs before = A and makes A point to C. */
    if (before)
        before->next = desc->next;
    else
        am_ctx_list = desc->next;
    --am_ctx_registered;
    /* The counters are settled before the descriptor is cleared, because its storage type and
       owner decide which ones go down. */
    if (desc->storage_type == AM_CTX_TRANSIENT) {
        --am_ctx_transients;
        if (desc->owner != AM_CTX_NO_OWNER)
            --am_ctx_owned_by[desc->owner];
    }
    memset(desc, 0, sizeof *desc);
    free(desc);
}

int am_ctx_deregister(const uint8_t *handle)
{
    if (handle == NULL) {
        LOG_ERROR(&am_ctx_log, "NULL pointer (p_handle)");
        return OSE_E_INVALID;
    }
    am_ctx_desc *desc;
    am_ctx_desc *before;
    am_ctx_get_ctx_desc(&desc, handle, &before);
    if (desc == NULL)
        return 0;
    /* handle may point into this very descriptor, so it must not be read after this call. */
    am_ctx_unlink(desc, before);
    return 0;
}

int am_ctx_set_owner(uint8_t owner)
{
    if (owner >= AM_CTX_OWNERS && owner != AM_CTX_NO_OWNER) {
        LOG_ERROR(&am_ctx_log, "Invalid session index (%u)", owner);
        return OSE_E_INVALID;
    }
    am_ctx_owner = owner;
    return 0;
}

size_t am_ctx_release_owner(uint8_t owner, am_ctx_release_fn release)
{
    /* AM_CTX_NO_OWNER ends here too, so contexts without an owner cannot be released in bulk. */
    if (owner >= AM_CTX_OWNERS)
        return 0;
    size_t released = 0;
    am_ctx_desc *before = NULL;
    am_ctx_desc *d = am_ctx_list;
    while (d) {
        /* Taken now because am_ctx_unlink frees d. */
        am_ctx_desc *next = d->next;
        if (d->storage_type == AM_CTX_TRANSIENT && d->owner == owner) {
            /* The callback runs while the descriptor still holds its data pointer. It must not
               register or deregister contexts itself: before and next would no longer match the
               list. */
            if (release)
                release(d->kind, d->data);
            am_ctx_unlink(d, before);
            ++released;
        } else {
            /* Moves on past kept elements alone; after a removal the same predecessor still
               precedes the next element. */
            before = d;
        }
        d = next;
    }
    return released;
}

size_t am_ctx_drop_persistent(void)
{
    size_t dropped = 0;
    am_ctx_desc *before = NULL;
    am_ctx_desc *d = am_ctx_list;
    while (d) {
        am_ctx_desc *next = d->next;
        /* The walk of am_ctx_release_owner with another test. Transient contexts and their
           counters stay as they are, and the store is not called. */
        if (d->storage_type == AM_CTX_PERSISTENT) {
            am_ctx_unlink(d, before);
            ++dropped;
        } else {
            before = d;
        }
        d = next;
    }
    return dropped;
}

size_t am_ctx_owned(uint8_t owner)
{
    return owner < AM_CTX_OWNERS ? am_ctx_owned_by[owner] : 0;
}

int am_ctx_get_transient_ctx_data(const uint8_t *handle, uint8_t kind, void **data, uint32_t *size)
{
    if (handle == NULL || data == NULL || size == NULL) {
        LOG_ERROR(&am_ctx_log, "NULL pointer");
        return OSE_E_INVALID;
    }
    *data = NULL;
    *size = 0;
    am_ctx_desc *desc;
    /* The outputs are already cleared, so a failed lookup leaves the caller with no data and size
       0. */
    am_ctx_get_ctx_desc(&desc, handle, NULL);
    /* Another family's context or a persistent object is answered like an unknown handle. */
    if (desc == NULL || desc->storage_type != AM_CTX_TRANSIENT || desc->kind != kind)
        return OSE_E_FAILED;
    *data = desc->data;
    *size = desc->size;
    return 0;
}

size_t am_ctx_count(void)
{
    return am_ctx_registered;
}

static const am_ctx_store *am_ctx_assets;

void am_ctx_set_store(const am_ctx_store *store)
{
    /* Keeps the pointer, not a copy, so the table of functions must outlive its use. NULL takes
       the store away again. */
    am_ctx_assets = store;
}

static int am_ctx_store_ready(void)
{
    if (am_ctx_assets == NULL) {
        LOG_ERROR(&am_ctx_log, "No asset store has been provided");
        return 0;
    }
    return 1;
}

const am_ctx_desc *am_ctx_get_persistent_desc(const uint8_t *handle)
{
    /* Checked here because the lookup below asserts on a NULL handle. */
    if (handle == NULL)
        return NULL;
    am_ctx_desc *desc;
    am_ctx_get_ctx_desc(&desc, handle, NULL);
    return desc != NULL && desc->storage_type == AM_CTX_PERSISTENT ? desc : NULL;
}

int am_ctx_save_and_register_persistent(const uint8_t **handle, const uint8_t *data, size_t size)
{
    if (handle == NULL || data == NULL) {
        LOG_ERROR(&am_ctx_log, "NULL pointer");
        return OSE_E_INVALID;
    }
    /* The descriptor keeps the size in 32 bits, so a larger object is refused before the
       conversion could cut it. */
    if (size == 0 || size > UINT32_MAX) {
        LOG_ERROR(&am_ctx_log, "Provided size for the data can't be 0 in case of persistent storage");
        return OSE_E_INVALID;
    }
    if (!am_ctx_store_ready())
        return OSE_E_FAILED;
    /* Stays AM_CTX_NO_INDEX until a block exists; the undo at the end reads it to know whether
       there is one to release. */
    uint16_t index = AM_CTX_NO_INDEX;
    /* Works on a copy, so that the caller's *handle is unchanged if a later step fails. */
    const uint8_t *registered = *handle;
    /* Registering first yields the handle that the store saves with the data, and refuses a
       duplicate before a block is written. The index is filled in after the save. */
    int status = am_ctx_register_persistent(&registered, &index, (uint32_t)size);
    if (status != 0) {
        LOG_ERROR(&am_ctx_log, "Failed (%d) to pre-rgister the persistent asset", status);
        return OSE_E_FAILED;
    }
    /* The descriptor's own bytes: a caller's handle may live in a buffer it frees. */
    const am_ctx_desc *desc = am_ctx_get_persistent_desc(registered);
    uint8_t key[AM_CTX_HANDLE_SIZE];
    memcpy(key, desc->handle, sizeof key);
    status = am_ctx_assets->save(&index, data, size, key);
    if (status != 0) {
        LOG_ERROR(&am_ctx_log, "Failed (%d) to save asset data in SSTO", status);
        /* A failed save may have written to index, and there is no block to release. */
        index = AM_CTX_NO_INDEX;
    } else {
        am_ctx_desc *d;
        /* Looked up again by the copied key instead of relying on the pointer from before the call
           into the store. */
        am_ctx_get_ctx_desc(&d, key, NULL);
        if (d == NULL) {
            LOG_ERROR(&am_ctx_log, "No registered context matches provided handle...");
            LOG_ERROR(&am_ctx_log, "Failed (%d) to complete the asset registration", OSE_E_INVALID);
            status = OSE_E_INVALID;
        } else {
            d->index = index;
            if (*handle == NULL)
                *handle = d->handle;
            return 0;
        }
    }
    /* Both undo steps are tried, the second even if the first fails. Their errors are logged and
       the caller gets OSE_E_FAILED either way. */
    if (index != AM_CTX_NO_INDEX && (status = am_ctx_assets->release(index)) != 0)
        LOG_ERROR(&am_ctx_log, "Failed (%d) to release saved block...", status);
    if ((status = am_ctx_deregister(key)) != 0)
        LOG_ERROR(&am_ctx_log, "Failed (%d) to deregister the handle...", status);
    return OSE_E_FAILED;
}

int am_ctx_get_persistent_ctx_data(const uint8_t *handle, uint8_t **buffer, size_t *size)
{
    if (handle == NULL || buffer == NULL || size == NULL) {
        LOG_ERROR(&am_ctx_log, "NULL pointer");
        return OSE_E_INVALID;
    }
    const am_ctx_desc *desc = am_ctx_get_persistent_desc(handle);
    if (desc == NULL)
        return OSE_E_NOT_FOUND;
    if (!am_ctx_store_ready())
        return OSE_E_FAILED;
    uint8_t *out = *buffer;
    /* *size matters just for a buffer the caller supplied; with *buffer NULL its value is ignored. */
    if (out != NULL && *size < desc->size)
        return OSE_E_INVALID;
    if (out == NULL && (out = calloc(1, desc->size)) == NULL) {
        LOG_ERROR(&am_ctx_log, "Failed to allocate %zu bytes", (size_t)desc->size);
        return OSE_E_NO_MEMORY;
    }
    /* Goes in as the number of bytes wanted and comes back as the number read. A different count
       is treated as a failure even if the store reports success. */
    size_t read = desc->size;
    int status = am_ctx_assets->read(desc->index, out, &read, 0);
    if (status != 0)
        LOG_ERROR(&am_ctx_log, "Failed (%d) to read persistent data", status);
    else if (read != desc->size)
        LOG_ERROR(&am_ctx_log, "Inconsistence on the size, probable corruption (read %zu, expected %zu)", read,
                  (size_t)desc->size);
    if (status != 0 || read != desc->size) {
        /* *buffer is written on success alone, so NULL here means that the buffer was allocated
           above and must be freed. A caller's own buffer is left as the read left it. */
        if (*buffer == NULL) {
            memset(out, 0, desc->size);
            free(out);
        }
        return OSE_E_FAILED;
    }
    *buffer = out;
    *size = desc->size;
    return 0;
}

int am_ctx_update_persistent(const uint8_t *handle, const uint8_t *data, size_t size, size_t offset)
{
    if (handle == NULL || data == NULL) {
        LOG_ERROR(&am_ctx_log, "NULL pointer");
        return OSE_E_INVALID;
    }
    const am_ctx_desc *desc = am_ctx_get_persistent_desc(handle);
    if (desc == NULL) {
        LOG_ERROR(&am_ctx_log, "Provided handle does not match any registered persistent element");
        return OSE_E_INVALID;
    }
    /* Subtracting avoids a sum that could wrap. For an object of 100 bytes at offset 90, 10 bytes
       pass and 11 are refused; offset 100 passes with size 0. */
    if (offset > desc->size || size > desc->size - offset) {
        LOG_ERROR(&am_ctx_log, "Update (%zu bytes at %zu) goes beyond the asset (%zu bytes)", size, offset,
                  (size_t)desc->size);
        return OSE_E_INVALID;
    }
    if (!am_ctx_store_ready())
        return OSE_E_FAILED;
    int status = am_ctx_assets->write(desc->index, data, size, offset);
    if (status != 0) {
        LOG_ERROR(&am_ctx_log, "Failed (%d) to update persistent asset data in SSTO", status);
        return OSE_E_FAILED;
    }
    return 0;
}

int am_ctx_release_and_deregister_persistent(const uint8_t *handle)
{
    const am_ctx_desc *desc = am_ctx_get_persistent_desc(handle);
    if (desc == NULL) {
        LOG_ERROR(&am_ctx_log, "Provided handle does not match any registered persistent element");
        return OSE_E_INVALID;
    }
    if (!am_ctx_store_ready())
        return OSE_E_FAILED;
    /* The block goes first: if that fails, the descriptor still holds the index and the call can
       be repeated. */
    int status = am_ctx_assets->release(desc->index);
    if (status != 0) {
        LOG_ERROR(&am_ctx_log, "Failed (%d) to release asset data in SSTO", status);
        return OSE_E_FAILED;
    }
    status = am_ctx_deregister(handle);
    if (status != 0) {
        LOG_ERROR(&am_ctx_log, "Failed (%d) to dergister the persistent asset", status);
        return OSE_E_FAILED;
    }
    return 0;
}
