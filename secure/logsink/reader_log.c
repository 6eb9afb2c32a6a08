#include "reader_log.h"

#include "log.h"
#include "logger.h"
#include "ree.h"

#define READER_LOG_BUFFER 65536u

static uint8_t reader_log_buffer[READER_LOG_BUFFER];

int reader_log_handle_request(kernel_message *m, void *unused)
{
    (void)unused;
    if (ree_word(m, REE_W_COMMAND) == REE_COMMAND_NOTICE)
        return 0;
    uint64_t offset = ree_word(m, REE_W_OFFSET), size = ree_word(m, REE_W_SIZE);
    if (!ree_lib.window || size == 0 || offset > ree_lib.size || size > ree_lib.size - offset)
        return 0;
    char *out = (char *)ree_lib.window + offset;
    out[0] = '\0';
    uint32_t pending = 0;
    if (logger_get_state(&pending, NULL) != 0 || pending == 0)
        return 0;
    uint64_t room = size, written = 0;
    while (pending) {
        /* The logger moves past every record it hands out: ask only for what the session can
         * still take. A record holds more bytes than its text and NUL, so all of them fit. */
        uint32_t bytes = room < sizeof reader_log_buffer ? (uint32_t)room : sizeof reader_log_buffer;
        if (logger_read(reader_log_buffer, &bytes, &pending, 1) != 0)
            break;
        if (bytes > sizeof reader_log_buffer)
            bytes = sizeof reader_log_buffer;
        /* Only records that lie wholly in what was read, and whose text and NUL fit. A record's
         * padding may reach past the bytes read: the walk ends there, before the count wraps. */
        for (uint32_t at = 0; at <= bytes && bytes - at >= LOGGER_RECORD_HEADER;) {
            uint16_t length;
            memcpy(&length, reader_log_buffer + at + 8, sizeof length);
            if (length > bytes - at - LOGGER_RECORD_HEADER || length >= room)
                return (int)written;
            memcpy(out + written, reader_log_buffer + at + LOGGER_RECORD_HEADER, length);
            written += length;
            out[written] = '\0';
            room -= length;
            at += ((uint32_t)length + 15) / 16 * 16 + LOGGER_RECORD_HEADER;
        }
        if (bytes < LOGGER_RECORD_HEADER)
            break;
    }
    return (int)written;
}

/* A process waiting for a reply gets its message back; anything else is ignored. */
int reader_log_echo(kernel_message *m, void *unused)
{
    (void)unused;
    if ((m->source & KERNEL_SENDREC_BIT) && !(m->source & KERNEL_NOTIFY_BIT))
        (void)kernel_send(kernel_source_endpoint(m->source), m);
    return 0;
}
