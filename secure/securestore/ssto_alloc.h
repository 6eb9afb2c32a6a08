/* ssto_alloc: securestore's handles and clusters. A block is one handle naming a contiguous run of
 * clusters; the handle table and the header's counters are on the medium (through the cache),
 * the extent list (used and free runs, alternating, covering every cluster), the free-handle
 * stack and the reference counts (file slots naming each handle) are rebuilt in memory at every
 * load. Single thread. Results: 0, 12 no handle or no room, 22, or the medium's error. */
#ifndef SSTO_ALLOC_H
#define SSTO_ALLOC_H

#include "ssto_cache.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ssto_extent {
    uint16_t first;
    uint16_t length;
    uint8_t used;
} ssto_extent;

typedef struct ssto_alloc {
    ssto_cache *cache;
    ssto_extent *extents; /* none until init */
    size_t extent_count;
    size_t extent_capacity;
    uint16_t free_handles[SSTO_HANDLES]; /* a stack: last freed, first out */
    size_t free_handle_count;
    uint8_t references[SSTO_HANDLES];
} ssto_alloc;

/* One free extent over every cluster of the header, no references. */
int ssto_alloc_init(ssto_alloc *alloc, ssto_cache *cache);
/* One more file slot names the handle (at load, from the file table). */
void ssto_alloc_reference(ssto_alloc *alloc, uint16_t handle);
/* The handles up to the highest: referenced ones with clusters mark them used, the rest are free;
 * the header's free-cluster and free-handle counters are set to that recount. */
int ssto_alloc_load_handles(ssto_alloc *alloc);
/* A new handle of clusters contiguous clusters (best fit), written to the handle table. */
int ssto_alloc_allocate(ssto_alloc *alloc, uint16_t clusters, uint16_t *handle);
/* One reference less; the last one frees handle and clusters. Deferred: in memory only, the
 * caller writes the tables. */
int ssto_alloc_release(ssto_alloc *alloc, uint16_t handle, int deferred);
void ssto_alloc_free_all(ssto_alloc *alloc);

#ifdef __cplusplus
}
#endif
#endif
