/* block_device: what securestore needs of its medium: whole sectors read and written, counted
 * from the start of the selected partition. The service's medium is the "mmc" client; the tests
 * back one with a file. Results: 0 or an errno-style number. */
#ifndef BLOCK_DEVICE_H
#define BLOCK_DEVICE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct block_device {
    void *self;
    uint32_t sector_size;
    uint64_t sectors;
    int (*read)(void *self, uint64_t first, uint32_t count, uint8_t *buffer);
    int (*write)(void *self, uint64_t first, uint32_t count, const uint8_t *buffer);
} block_device;

#ifdef __cplusplus
}
#endif
#endif
