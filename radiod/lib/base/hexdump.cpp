/*
 * Writes a byte range to the debug log, each line showing up to width bytes in hexadecimal beside
 * their printable characters.
 */
#include "hexdump.h"

#include <stdio.h>
#include <stdlib.h>

#include "log.h"

void util_hex_dump(const void *data, size_t size, const char *label, unsigned width)
{
    /* One relaxed load: the dump costs nothing while debug is masked. */
    if (!util_debug_logged() || width == 0 || !data)
        return;
    const unsigned char *bytes = (const unsigned char *)data;
    // Three characters a byte plus the terminator: width 16 needs 49.
    size_t hex_size = (size_t)width * 3 + 1;
    char *hex = (char *)malloc(hex_size);
    char *text = (char *)malloc((size_t)width + 1);
    if (!hex || !text) {
        free(text);
        free(hex);
        return;
    }
    for (size_t offset = 0; offset < size; offset += width) {
        // The last line may be short: 20 bytes at width 16 give 16, then 4.
        size_t n = size - offset < width ? size - offset : width;
        for (size_t i = 0; i < n; i++) {
            unsigned char b = bytes[offset + i];
            snprintf(hex + i * 3, 4, "%.2x ", b);
            text[i] = (b >= 32 && b <= 126) ? (char)b : '.';
        }
        hex[n * 3] = '\0';
        text[n] = '\0';
        // Padding the hexadecimal part to full width keeps the text column aligned on a short last
        // line.
        LOG(LOG_DEBUG, "%10s:  %-*s |%s|", label, (int)(3 * width), hex, text);
    }
    free(text);
    free(hex);
}
