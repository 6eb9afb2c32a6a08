#include "ssto_client.h"

#include "kernel.h"
#include "ose_result.h"
#include "ree.h"

#include <string.h>

#define SSTO_CLIENT_W_ADDRESS 20
#define SSTO_CLIENT_W_STATUS 20
#define SSTO_CLIENT_W_SIZE 32
#define SSTO_CLIENT_W_FILE 36

/* The working copy of one file for the asset store above; static: its address must travel. */
static uint8_t ssto_client_buffer[SSTO_CLIENT_BUFFER_SIZE];
static ree_name ssto_client_store = {0, "ssto", 0};

/* Resolves securestore (a found endpoint is kept), and checks it and our own endpoint (asked
 * once): 0 or the failure. A failed look-up is never kept: securestore may not have named itself
 * yet when our first request comes, or may be starting again, and would be lost for good. */
static int ssto_client_endpoint(uint64_t *store)
{
    static uint64_t self;
    *store = ree_lookup(&ssto_client_store);
    if (REE_LOOKUP_IS_FAILED(*store))
        ssto_client_store.resolved = 0;
    if (self == 0) {
        int status = kernel_self(&self);
        if (status != 0)
            return status;
    }
    return REE_LOOKUP_IS_FAILED(*store) ? SSTO_CLIENT_NO_STORE : 0;
}

static int ssto_client_wraps(const void *p, size_t size)
{
    return size != 0 && (uintptr_t)p > UINTPTR_MAX - (size - 1);
}

/* One request to store lending [data, data + size) with rights (0 lends nothing); *m is the
 * answer. */
static int ssto_client_send_once(uint64_t store, kernel_message *m, uint32_t rights, const void *data, size_t size)
{
    uint32_t grant = 0;
    if (rights != 0) {
        uint32_t address = 0;
        int status = kernel_address32(data, &address);
        if (status != 0)
            return status;
        status = kernel_grant(store, rights, data, size, &grant);
        if (status != 0)
            return status;
        ree_set_word(m, SSTO_CLIENT_W_ADDRESS, address);
    }
    int status = kernel_sendrec(store, m);
    if (rights != 0)
        (void)kernel_revoke(grant); /* whatever the answer: securestore keeps no access */
    return status;
}

/* The request, and once more when securestore's process has gone: it may have been started
 * again, under the same name and a new endpoint, and the cached one would fail for good. A
 * failed new look-up is not kept, so that a later request looks again. Each of securestore's
 * requests replaces whole files or slots, so a repeated one leaves the same state. */
static int ssto_client_send(uint64_t store, kernel_message *m, uint32_t rights, const void *data, size_t size)
{
    const kernel_message request = *m;
    int status = ssto_client_send_once(store, m, rights, data, size);
    if (status != SSTO_CLIENT_GONE)
        return status;
    uint64_t again = 0;
    ssto_client_store.resolved = 0;
    if (kernel_lookup(ssto_client_store.name, &again) != 0 || again == store)
        return SSTO_CLIENT_NO_STORE;
    ssto_client_store.endpoint = again;
    ssto_client_store.resolved = 1;
    *m = request;
    return ssto_client_send_once(again, m, rights, data, size);
}

static kernel_message ssto_client_message(uint32_t type, uint32_t w20, uint32_t w32, uint32_t w36)
{
    kernel_message m;
    memset(&m, 0, sizeof m);
    m.type = type;
    ree_set_word(&m, SSTO_CLIENT_W_ADDRESS, w20);
    ree_set_word(&m, SSTO_CLIENT_W_SIZE, w32);
    ree_set_word(&m, SSTO_CLIENT_W_FILE, w36);
    return m;
}

int ssto_client_info(uint16_t file, uint8_t **buffer, size_t *size)
{
    uint64_t store;
    int status = ssto_client_endpoint(&store);
    if (buffer == NULL || size == NULL)
        return OSE_E_INVALID;
    if (status != 0)
        return status;
    kernel_message m = ssto_client_message(SSTO_INFO, 0, SSTO_CLIENT_BUFFER_SIZE, file);
    status = ssto_client_send(store, &m, KERNEL_GRANT_WRITE, ssto_client_buffer, sizeof ssto_client_buffer);
    if (status != 0)
        return status;
    status = (int)ree_word(&m, SSTO_CLIENT_W_STATUS);
    if (status == 0) {
        *buffer = ssto_client_buffer;
        *size = ree_word(&m, SSTO_CLIENT_W_SIZE);
    }
    return status;
}

int ssto_client_read(uint16_t file, uint8_t **buffer, size_t *size)
{
    uint64_t store;
    int status = ssto_client_endpoint(&store);
    if (buffer == NULL || size == NULL)
        return OSE_E_INVALID;
    uint8_t *into = *buffer;
    size_t room = *size;
    if (into != NULL && (room == 0 || room > UINT32_MAX || ssto_client_wraps(into, room)))
        return OSE_E_INVALID;
    if (status != 0)
        return status;
    if (into == NULL) {
        into = ssto_client_buffer;
        room = sizeof ssto_client_buffer;
    }
    kernel_message m = ssto_client_message(SSTO_READ, 0, (uint32_t)room, file);
    status = ssto_client_send(store, &m, KERNEL_GRANT_WRITE, into, room);
    if (status != 0)
        return status;
    size_t length = ree_word(&m, SSTO_CLIENT_W_SIZE);
    status = (int)ree_word(&m, SSTO_CLIENT_W_STATUS);
    if (status == 0 && length > room)
        return SSTO_CLIENT_OVERFLOW;
    if (status == 0) {
        *buffer = into;
        *size = length;
    }
    return status;
}

int ssto_client_write(uint16_t file, const uint8_t *data, size_t size)
{
    uint64_t store;
    int status = ssto_client_endpoint(&store);
    if (data == NULL || size == 0 || ssto_client_wraps(data, size))
        return OSE_E_INVALID;
    if (size >= SSTO_CLIENT_WRITE_LIMIT)
        return SSTO_CLIENT_OVERFLOW;
    if (status != 0)
        return status;
    kernel_message m = ssto_client_message(SSTO_WRITE, 0, (uint32_t)size, file);
    status = ssto_client_send(store, &m, KERNEL_GRANT_READ, data, size);
    return status != 0 ? status : (int)ree_word(&m, SSTO_CLIENT_W_STATUS);
}

static int ssto_client_copy(uint32_t type, uint16_t file, uint8_t slot)
{
    uint64_t store;
    int status = ssto_client_endpoint(&store);
    if (status != 0)
        return status;
    kernel_message m = ssto_client_message(type, slot, file, 0);
    status = ssto_client_send(store, &m, 0, NULL, 0);
    return status != 0 ? status : (int)ree_word(&m, SSTO_CLIENT_W_STATUS);
}

int ssto_client_save_slot(uint16_t file, uint8_t slot)
{
    return ssto_client_copy(SSTO_SAVE_SLOT, file, slot);
}

int ssto_client_restore_slot(uint16_t file, uint8_t slot)
{
    return ssto_client_copy(SSTO_RESTORE_SLOT, file, slot);
}

int ssto_client_format(const uint8_t *password, size_t length)
{
    uint64_t store;
    int status = ssto_client_endpoint(&store);
    if (password == NULL || length == 0 || length > UINT32_MAX || ssto_client_wraps(password, length))
        return OSE_E_INVALID;
    if (status != 0)
        return status;
    kernel_message m = ssto_client_message(SSTO_FORMAT, 0, (uint32_t)length, 0);
    status = ssto_client_send(store, &m, KERNEL_GRANT_READ, password, length);
    return status != 0 ? status : (int)ree_word(&m, SSTO_CLIENT_W_STATUS);
}
