/*
 * Gathers console bytes in one static buffer and hands the logger only a message with the buffer's
 * address, length and grant. The first send that has bytes looks up the logger and makes the
 * grant, which later sends reuse.
 */
#include "console.h"

#include "kernel.h"
#include "log.h"

#include <string.h>

static char console_buffer[CONSOLE_BUFFER_SIZE];
static size_t console_used;
static uint64_t console_logger;
static uint32_t console_grant;
static int console_ready;

/* First use: find the logger and let it read the buffer. Retried on the next write if it fails. */
static int console_open(void)
{
    if (console_ready)
        return 0;
    int status = kernel_lookup(CONSOLE_LOGGER_NAME, &console_logger);
    if (status == 0)
        status = kernel_grant(console_logger, KERNEL_GRANT_READ, console_buffer,
                              sizeof console_buffer, &console_grant);
    console_ready = status == 0;
    return status;
}

static void console_send(void)
{
    size_t length = console_used;
    /* Emptied before any step that can fail: a dropped write then leaves room, where a count left
       at 256 would make the next byte land past the buffer's end. */
    console_used = 0;
    uint32_t address;
    uint64_t self;
    if (length == 0 || console_open() != 0 || kernel_address32(console_buffer, &address) != 0 ||
        kernel_self(&self) != 0)
        return;
    kernel_message m;
    memset(&m, 0, sizeof m);
    m.type = CONSOLE_WRITE_TYPE;
    uint32_t words[4] = {address, (uint32_t)length, console_grant, 0};
    memcpy(m.payload + 4, &self, sizeof self);      /* byte 24 */
    memcpy(m.payload + 12, words, sizeof words);    /* bytes 32, 36, 40, 44 */
    (void)kernel_sendrec(console_logger, &m);       /* dropped on failure */
}

void log_console_write(const char *bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        /* For example, 300 bytes without a line feed send 256 and leave 44 waiting for a line feed
           or a flush. */
        console_buffer[console_used++] = bytes[i];
        if (console_used == sizeof console_buffer || bytes[i] == '\n')
            console_send();
    }
}

void log_console_flush(void) { console_send(); }

uint64_t log_uptime_us(void)
{
    uint64_t uptime = 0;
    return kernel_uptime_us(&uptime) == 0 ? uptime : 0;
}
