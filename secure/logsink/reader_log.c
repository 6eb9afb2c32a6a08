/* logsink: hands what the "logger" collected to the normal world. Registered with the logger as
 * the reader "reader_log"; on each request the records it holds are copied, as one text, into the
 * session's pages. */
#include "kernel.h"
#include "log.h"
#include "logger.h"
#include "ree.h"

#define READER_LOG_SERVICE 0xFF000024u
#define READER_LOG_REGION 18u
#define READER_LOG_BUFFER 65536u

static const log_module reader_log = {"reader_log", 5, 0, 0xFFFFFFFF};
#define READER_ERROR(...) log_print(&reader_log, &log_level_error, "src/reader_log", __func__, __LINE__, __VA_ARGS__)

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
        /* Only records that lie wholly in what was read, and whose text and NUL fit. */
        for (uint32_t at = 0; bytes - at >= LOGGER_RECORD_HEADER;) {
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
static int reader_log_echo(kernel_message *m, void *unused)
{
    (void)unused;
    if ((m->source & KERNEL_SENDREC_BIT) && !(m->source & KERNEL_NOTIFY_BIT))
        (void)kernel_send(kernel_source_endpoint(m->source), m);
    return 0;
}

int main(void)
{
    uint8_t number = 0;
    uint32_t position = 0;
    (void)logger_register_reader("reader_log", &number);
    (void)logger_get_reader_info(number, &position, NULL, NULL);
    (void)logger_set_reader(number, position, 0xFFFFFFFF, 0);
    uint64_t self;
    int status = kernel_self(&self);
    if (status != 0)
        return status;
    ree_name bridge = {0, REE_PROCESS_NAME, 0};
    uint64_t ree = ree_lookup(&bridge);
    if (REE_LOOKUP_IS_FAILED(ree))
        return (int)(uint32_t)(ree >> 16);
    status = ree_map_shared_memory(ree, READER_LOG_REGION);
    if (status != 0)
        return status;
    status = ree_send_register_service(READER_LOG_SERVICE, ree);
    if (status != 0)
        READER_ERROR("%s: Failed to register READER_LOG as a service (%d)\n", "reader_log", status);
    return ree_server_loop(ree, reader_log_handle_request, reader_log_echo, NULL);
}
