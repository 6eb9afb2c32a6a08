/* securelogger: the stand-in for the outside "logger" service. Each console write names a grant
 * on the writer's console buffer; the bytes are copied through it and written to standard output
 * as they are, so that the lines keep their colours and tags. */
#include "console.h"
#include "kernel.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
        uint64_t writer = kernel_source_endpoint(m.source);
        uint32_t words[4]; /* address, length, grant, 0 */
        memcpy(words, m.payload + 12, sizeof words);
        int32_t result = 22;
        char text[CONSOLE_BUFFER_SIZE];
        if (m.type == CONSOLE_WRITE_TYPE && words[1] <= sizeof text) {
            result = kernel_copy_from(writer, words[2], 0, text, words[1]);
            if (result == 0) {
                fwrite(text, 1, words[1], stdout);
                fflush(stdout);
            }
        }
        kernel_message answer;
        memset(&answer, 0, sizeof answer);
        memcpy(&answer.type, &result, sizeof result); /* word 16 */
        (void)kernel_send(writer, &answer);
    }
}
