/* securelogger: the stand-in for the outside "logger" service. Each console write names a grant
 * on the writer's console buffer; the bytes are copied through it, written to standard output as
 * they are (so that the lines keep their colours and tags) and kept in the log store.
 *
 * Log store: the last LOGGER_RECORDS_MAX writes, numbered from 0. A reader registers by name and
 * is bound to the registering process; it starts at the oldest record held (so that it sees the
 * start-up lines), reads whole records into its buffer (named by address, granted to the logger
 * for writing) and can be set to another position. Records older than the store are lost. */
#include "console.h"
#include "kernel.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define LOGGER_RECORDS_MAX 1024
#define LOGGER_READERS_MAX 8
#define LOGGER_NAME_MAX 44 /* bytes 20 to 63 of the message */
#define LOGGER_RECORD_HEADER 16
#define LOGGER_READ_MAX (64u * 1024u)
#define LOGGER_READ 3u
#define LOGGER_STATE 8u
#define LOGGER_REGISTER 9u
#define LOGGER_INFO 10u
#define LOGGER_SET 11u

typedef struct logger_record {
    uint16_t length;
    char text[CONSOLE_BUFFER_SIZE];
} logger_record;

typedef struct logger_reader {
    char name[LOGGER_NAME_MAX + 1]; /* empty: free */
    uint64_t endpoint;
    uint32_t position; /* number of the next record to read */
} logger_reader;

static logger_record logger_records[LOGGER_RECORDS_MAX];
static uint32_t logger_next; /* number of the next record written */
static logger_reader logger_readers[LOGGER_READERS_MAX];
static uint8_t logger_staging[LOGGER_READ_MAX];

static uint32_t logger_oldest(void)
{
    return logger_next > LOGGER_RECORDS_MAX ? logger_next - LOGGER_RECORDS_MAX : 0;
}

static void logger_keep(const char *text, uint32_t length)
{
    logger_record *r = &logger_records[logger_next % LOGGER_RECORDS_MAX];
    memcpy(r->text, text, length);
    r->length = (uint16_t)length;
    ++logger_next;
}

static void logger_word(kernel_message *m, size_t byte, uint32_t value)
{
    memcpy((uint8_t *)m + byte, &value, sizeof value);
}

static uint32_t logger_get(const kernel_message *m, size_t byte)
{
    uint32_t value;
    memcpy(&value, (const uint8_t *)m + byte, sizeof value);
    return value;
}

static logger_reader *logger_reader_of(uint64_t endpoint)
{
    for (int i = 0; i < LOGGER_READERS_MAX; ++i)
        if (logger_readers[i].name[0] && logger_readers[i].endpoint == endpoint)
            return &logger_readers[i];
    return NULL;
}

static int logger_register(uint64_t endpoint, kernel_message *m)
{
    char name[LOGGER_NAME_MAX + 1] = {0};
    memcpy(name, (uint8_t *)m + 20, LOGGER_NAME_MAX);
    if (!name[0])
        return 22;
    int slot = -1;
    for (int i = 0; i < LOGGER_READERS_MAX; ++i) {
        if (strcmp(logger_readers[i].name, name) == 0) {
            slot = i;
            break;
        }
        if (slot < 0 && !logger_readers[i].name[0])
            slot = i;
    }
    if (slot < 0)
        return 12;
    logger_reader *r = &logger_readers[slot];
    if (!r->name[0]) {
        memcpy(r->name, name, sizeof name);
        r->position = logger_oldest();
    }
    r->endpoint = endpoint; /* a reader registered again by a new process follows it */
    memset((uint8_t *)m + 20, 0, LOGGER_NAME_MAX);
    logger_word(m, 20, (uint32_t)slot);
    return 0;
}

/* Whole records from the reader's position, as many as fit in size bytes, into the reader's
 * buffer; the bytes written at 20 and the records still pending at 32. */
static int logger_read(logger_reader *r, kernel_message *m)
{
    uint32_t address = logger_get(m, 32), size = logger_get(m, 36);
    uint64_t owner;
    memcpy(&owner, (uint8_t *)m + 24, sizeof owner);
    if (size > LOGGER_READ_MAX)
        size = LOGGER_READ_MAX;
    if (r->position < logger_oldest())
        r->position = logger_oldest();
    uint32_t used = 0, position = r->position;
    while (position < logger_next) {
        const logger_record *rec = &logger_records[position % LOGGER_RECORDS_MAX];
        uint32_t padded = (rec->length + 15u) / 16u * 16u;
        if (LOGGER_RECORD_HEADER + padded > size - used)
            break;
        uint8_t *at = logger_staging + used;
        memset(at, 0, LOGGER_RECORD_HEADER + padded);
        memcpy(at, &position, sizeof position);
        memcpy(at + 8, &rec->length, sizeof rec->length);
        memcpy(at + LOGGER_RECORD_HEADER, rec->text, rec->length);
        used += LOGGER_RECORD_HEADER + padded;
        ++position;
    }
    if (used) {
        int status = kernel_copy_to(owner, 0, address, logger_staging, used);
        if (status != 0)
            return status;
    }
    r->position = position;
    memset((uint8_t *)m + 20, 0, 44);
    logger_word(m, 20, used);
    logger_word(m, 32, logger_next - position);
    return 0;
}

static int logger_handle(uint64_t client, kernel_message *m)
{
    logger_reader *r;
    switch (m->type) {
    case CONSOLE_WRITE_TYPE: {
        uint32_t length = logger_get(m, 36);
        char text[CONSOLE_BUFFER_SIZE];
        if (length > sizeof text)
            return 22;
        int status = kernel_copy_from(client, logger_get(m, 40), 0, text, length);
        if (status == 0) {
            fwrite(text, 1, length, stdout);
            fflush(stdout);
            logger_keep(text, length);
        }
        return status;
    }
    case LOGGER_REGISTER:
        return logger_register(client, m);
    case LOGGER_READ:
        r = logger_reader_of(client);
        return r ? logger_read(r, m) : 2;
    case LOGGER_STATE:
        r = logger_reader_of(client);
        if (!r)
            return 2;
        logger_word(m, 20, logger_next - (r->position < logger_oldest() ? logger_oldest() : r->position));
        logger_word(m, 32, 0);
        return 0;
    case LOGGER_INFO:
    case LOGGER_SET: {
        uint32_t n = logger_get(m, 20);
        if (n >= LOGGER_READERS_MAX || !logger_readers[n].name[0])
            return 2;
        r = &logger_readers[n];
        if (m->type == LOGGER_SET) {
            uint32_t p = logger_get(m, 36);
            r->position = p < logger_oldest() ? logger_oldest() : p > logger_next ? logger_next : p;
            return 0;
        }
        logger_word(m, 24, logger_oldest());
        logger_word(m, 32, logger_next);
        logger_word(m, 36, r->position);
        return 0;
    }
    default:
        return 22;
    }
}

int main(void)
{
    /* Other programs find the console under this name. */
    setenv("SECURE_PROCESS_NAME", CONSOLE_LOGGER_NAME, 1);
    uint64_t self;
    if (kernel_self(&self) != 0) {
        fprintf(stderr, "securelogger: no kernel\n");
        return 1;
    }
    fprintf(stderr, "securelogger: ready\n");
    for (;;) {
        kernel_message m;
        int status = kernel_receive(KERNEL_ANY, &m, KERNEL_NO_TIMEOUT);
        if (status != 0) {
            fprintf(stderr, "securelogger: receive failed (%d)\n", status);
            return 1;
        }
        if (m.source & KERNEL_NOTIFY_BIT)
            continue;
        uint64_t client = kernel_source_endpoint(m.source);
        int32_t result = logger_handle(client, &m);
        if (result != 0)
            fprintf(stderr, "securelogger: request %u from %#llx failed (%d)\n", m.type,
                    (unsigned long long)client, result);
        memcpy(&m.type, &result, sizeof result); /* word 16 */
        (void)kernel_send(client, &m);
    }
}
