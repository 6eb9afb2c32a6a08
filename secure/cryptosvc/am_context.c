#include "am_context.h"

#include "log.h"

#include <stdlib.h>
#include <string.h>

static const log_module am_ctx_log = {"AM_CTX", 5, 0, 0xFFFFFFFF};

static am_ctx_desc *am_ctx_list;
static size_t am_ctx_registered;
static am_ctx_id_generator am_ctx_generator;

int am_ctx_set_id_generator(am_ctx_id_generator generator)
{
    if (generator == NULL) {
        LOG_ERROR(&am_ctx_log, "NULL pointer");
        return 22;
    }
    am_ctx_generator = generator;
    return 0;
}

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
        return 22;
    }
    if (storage_type > AM_CTX_PERSISTENT) {
        LOG_ERROR(&am_ctx_log, "Storage type is not supported (%u)", storage_type);
        return 22;
    }
    if (storage_type == AM_CTX_PERSISTENT && size == 0) {
        LOG_ERROR(&am_ctx_log, "Provided size for the data can only be 0 in case of transient registration");
        return 22;
    }
    if (am_ctx_registered >= AM_CTX_MAX) {
        LOG_ERROR(&am_ctx_log, "Too many registered contexts (%zu, at most %d)", am_ctx_registered, AM_CTX_MAX);
        return 12;
    }
    am_ctx_desc *desc = calloc(1, sizeof *desc);
    if (desc == NULL) {
        LOG_ERROR(&am_ctx_log, "Failed to allocate a context descriptor");
        return 12;
    }
    if (storage_type == AM_CTX_PERSISTENT && *handle != NULL) {
        memcpy(desc->handle, *handle, AM_CTX_HANDLE_SIZE);
    } else if (am_ctx_generator == NULL) {
        LOG_ERROR(&am_ctx_log, "No mean to generate handles have been provided");
        free(desc);
        return 200;
    } else {
        int status = am_ctx_generator(desc->handle, AM_CTX_HANDLE_SIZE);
        if (status != 0) {
            LOG_ERROR(&am_ctx_log, "Failed to generate %zu bytes for the handle (%d)",
                      (size_t)AM_CTX_HANDLE_SIZE, status);
            free(desc);
            return 200;
        }
    }
    am_ctx_desc *existing;
    am_ctx_get_ctx_desc(&existing, desc->handle, NULL);
    if (existing) {
        LOG_ERROR(&am_ctx_log, "Generated handle already exists");
        free(desc);
        return 200;
    }
    desc->storage_type = storage_type;
    desc->kind = kind;
    desc->size = size;
    if (storage_type == AM_CTX_TRANSIENT) {
        desc->data = data;
        desc->index = AM_CTX_NO_INDEX;
    } else {
        memcpy(&desc->index, data, sizeof desc->index);
    }
    desc->next = am_ctx_list;
    am_ctx_list = desc;
    ++am_ctx_registered;
    if (*handle == NULL)
        *handle = desc->handle;
    return 0;
}

int am_ctx_register_transient(const uint8_t **handle, void *data, uint32_t size, uint8_t kind)
{
    if (handle != NULL && *handle != NULL) {
        LOG_ERROR(&am_ctx_log, "A transient context gets a new handle, none can be given");
        return 22;
    }
    return am_ctx_register(handle, data, size, AM_CTX_TRANSIENT, kind);
}

int am_ctx_register_persistent(const uint8_t **handle, const uint16_t *index, uint32_t size)
{
    return am_ctx_register(handle, (void *)index, size, AM_CTX_PERSISTENT, AM_CTX_KIND_NONE);
}

int am_ctx_deregister(const uint8_t *handle)
{
    if (handle == NULL) {
        LOG_ERROR(&am_ctx_log, "NULL pointer (p_handle)");
        return 22;
    }
    am_ctx_desc *desc;
    am_ctx_desc *before;
    am_ctx_get_ctx_desc(&desc, handle, &before);
    if (desc == NULL)
        return 0;
    if (before)
        before->next = desc->next;
    else
        am_ctx_list = desc->next;
    --am_ctx_registered;
    memset(desc, 0, sizeof *desc);
    free(desc);
    return 0;
}

int am_ctx_get_transient_ctx_data(const uint8_t *handle, uint8_t kind, void **data, uint32_t *size)
{
    if (handle == NULL || data == NULL || size == NULL) {
        LOG_ERROR(&am_ctx_log, "NULL pointer");
        return 22;
    }
    *data = NULL;
    *size = 0;
    am_ctx_desc *desc;
    am_ctx_get_ctx_desc(&desc, handle, NULL);
    /* Another family's context or a persistent object is answered like an unknown handle. */
    if (desc == NULL || desc->storage_type != AM_CTX_TRANSIENT || desc->kind != kind)
        return 200;
    *data = desc->data;
    *size = desc->size;
    return 0;
}

size_t am_ctx_count(void)
{
    return am_ctx_registered;
}
