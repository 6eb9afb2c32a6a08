/*
 * Packs each request to the "logger" process into a zeroed kernel_message, sends it through
 * logger_call and reads the answer from the same message. Arguments and results sit at fixed byte
 * offsets, and each wrapper passes its own request type. A return of 0 means success, and outputs
 * are written only then. logger_read also lends its buffer to the logger, through a grant made for
 * that one call.
 */
#include "logger.h"

#include "kernel.h"
#include "ree.h"

#define LOGGER_NAME "logger"
/* The name is copied to byte 20 of the message without its NUL, so the longest one ends at byte
   64. */
#define LOGGER_NAME_MAX 44
#define LOGGER_E_NAME_TOO_LONG 75

static ree_name logger_name = {0, LOGGER_NAME, 0};

/* One request; the answer's status (word 16) or the kernel's error. */
static int logger_call(kernel_message *m, uint32_t type)
{
    uint64_t logger = ree_lookup(&logger_name);
    if (REE_LOOKUP_IS_FAILED(logger))
        return 38;
    m->type = type;
    int status = kernel_sendrec(logger, m);
    if (status != 0)
        return status;
    return (int)ree_word(m, 16);
}

/* *size is the room in buffer on entry and the logger's own byte count on success. The count is
   passed on as received: callers bound it before walking records, as reader_log_handle_request
   does. */
int logger_read(void *buffer, uint32_t *size, uint32_t *pending, uint32_t flags)
{
    if (!size)
        return 22;
    uint64_t logger = ree_lookup(&logger_name);
    if (REE_LOOKUP_IS_FAILED(logger))
        return 38;
    uint32_t address, grant;
    uint64_t self;
    int status = kernel_address32(buffer, &address);
    if (status == 0)
        status = kernel_self(&self);
    if (status == 0)
        status = kernel_grant(logger, KERNEL_GRANT_WRITE, buffer, *size, &grant);
    if (status != 0)
        return status;
    kernel_message m;
    memset(&m, 0, sizeof m);
    ree_set_word(&m, 20, flags);
    ree_set_word64(&m, 24, self);
    ree_set_word(&m, 32, address);
    ree_set_word(&m, 36, *size);
    ree_set_word(&m, 44, 0xFFFFFFFF);
    ree_set_word64(&m, 48, ~0ull);
    /* The status is tested only after the revoke, so a failed call ends the logger's access too. */
    status = logger_call(&m, 3);
    (void)kernel_revoke(grant);
    if (status != 0)
        return status;
    *size = ree_word(&m, 20);
    if (pending)
        *pending = ree_word(&m, 32);
    return 0;
}

int logger_get_state(uint32_t *pending, uint32_t *second)
{
    kernel_message m;
    memset(&m, 0, sizeof m);
    int status = logger_call(&m, 8);
    if (status == 0) {
        if (pending)
            *pending = ree_word(&m, 20);
        if (second)
            *second = ree_word(&m, 32);
    }
    return status;
}

int logger_register_reader(const char *name, uint8_t *number)
{
    if (!name || !number)
        return 22;
    size_t length = strlen(name);
    if (length > LOGGER_NAME_MAX)
        return LOGGER_E_NAME_TOO_LONG;
    kernel_message m;
    memset(&m, 0, sizeof m);
    memcpy((uint8_t *)&m + 20, name, length);
    int status = logger_call(&m, 9);
    if (status == 0)
        *number = (uint8_t)ree_word(&m, 20);
    return status;
}

int logger_get_reader_info(uint8_t number, uint32_t *position, uint32_t *word24, uint32_t *word32)
{
    kernel_message m;
    memset(&m, 0, sizeof m);
    ree_set_word(&m, 20, number);
    int status = logger_call(&m, 10);
    if (status == 0) {
        if (word24)
            *word24 = ree_word(&m, 24);
        if (word32)
            *word32 = ree_word(&m, 32);
        if (position)
            *position = ree_word(&m, 36);
    }
    return status;
}

/* Uses the same offsets as logger_get_reader_info, so a position read there can be written back
   here. */
int logger_set_reader(uint8_t number, uint32_t position, uint32_t word24, uint32_t word32)
{
    kernel_message m;
    memset(&m, 0, sizeof m);
    ree_set_word(&m, 20, number);
    ree_set_word(&m, 24, word24);
    ree_set_word(&m, 32, word32);
    ree_set_word(&m, 36, position);
    return logger_call(&m, 11);
}
