/* Debug dump of bytes, a fixed number a line; costs one mask test when debug is not logged. */
#ifndef RADIOD_HEXDUMP_H
#define RADIOD_HEXDUMP_H

#include <stddef.h>

void util_hex_dump(const void *data, size_t size, const char *label, unsigned width);

#endif
